/*
 * Builds small YAML documents, or parses them, and checks what emit() writes, by its exact text,
 * by parsing it again, or both. Documents are built bottom up: scalars first, then the collections
 * that hold their ids, then the root, after which emit() can run. textStyle() picks a style that
 * keeps a text a text, and with `any` the emitter settles the quoting itself. Comparing through
 * Param shows that a value kept its type as well as its characters.
 */
#include "VelkorFlows/YAMLEmitter.hpp"

#include "VelkorFlows/Param.hpp"
#include "VelkorFlows/YAMLNodes.hpp"
#include "VelkorFlows/YAMLTypes.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace vkl::flows::yaml;

namespace {

// A one-pair mapping `key: text`, the text in the style that keeps it a text.
std::string emitText(const std::string &text) {
  Document document;
  const Pair pair{document.addScalar("key"), document.addScalar(text, textStyle(text))};
  document.setRoot(document.addMapping(std::span(&pair, 1)));
  return emit(document);
}

// getline drops each break, and a final break adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

} // namespace

TEST(YAMLEmitterTests, TextsReadBackAsTheSameText) {
  std::string words;
  while (words.size() < 250)
    words += "word ";
  // Fifty rounds of five characters make exactly 250, so the text ends in a space, which a plain
  // scalar cannot hold there.
  words.resize(250);
  struct Case {
    const char *name;
    std::string text;
    // What the value looks like after "key: ", when the style is fixed.
    std::string written;
  };
  // A literal block has only its header on the first line, so `written` is just the indicator: "|"
  // for one final break, "|-" for none, "|+" for extra ones.
  const Case cases[] = {
      {"a Boolean word", "yes", "\"yes\""},
      {"a number", "3", "\"3\""},
      {"hexadecimal", "0x10", "\"0x10\""},
      {"a leading dot", ".5", "\".5\""},
      {"a null word", "null", "\"null\""},
      {"the empty text", "", "\"\""},
      {"a timestamp", "2024-01-01", "\"2024-01-01\""},
      {"the merge key", "<<", "\"<<\""},
      {"the value key", "=", "\"=\""},
      {"a plain word", "podcast", "podcast"},
      {"a leading space", " x", ""},
      {"a colon and a space", "a: b", ""},
      {"a comment sign", "a #b", ""},
      {"a dash and a space", "- a", ""},
      {"an indicator first", "&anchor", ""},
      {"several lines", "line one\nline two\n", "|"},
      {"several lines without a final break", "one\ntwo", "|-"},
      {"final blank lines", "one\n\n", "|+"},
      {"a line that ends in a space", "one \ntwo", ""},
      {"a leading blank line", "\nx", ""},
      {"non-ASCII text", "Grüße, 東京 ✓", "Grüße, 東京 ✓"},
      {"control character", "bell\a", ""},
      {"250 characters", words, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string yaml = emitText(c.text);
    EXPECT_TRUE(yaml.starts_with("key: ")) << yaml;
    // Where `written` is empty the emitter may choose the quoting, and only the reading back is
    // checked.
    if (!c.written.empty()) {
      EXPECT_EQ(lines(yaml).at(0), "key: " + c.written) << yaml;
    }
    EXPECT_FALSE(yaml.starts_with("---")) << yaml;
    EXPECT_FALSE(yaml.ends_with("...\n")) << yaml;
    const Stream stream = parse(yaml);
    // documents[0] is read below, so a wrong count has to end the test here.
    ASSERT_EQ(stream.documents.size(), 1u) << yaml;
    const Document &document = stream.documents[0];
    ASSERT_EQ(document.pairs(document.root()).size(), 1u) << yaml;
    const NodeId value = document.pairs(document.root())[0].value;
    EXPECT_EQ(document.text(value), c.text) << yaml;
    // text() gives "3" with or without quotes, but a plain 3 reads as an integer. Comparing Params
    // catches a style that kept the characters and lost the type.
    EXPECT_EQ(vkl::flows::Param::from(document, value), vkl::flows::Param(c.text)) << yaml;
  }
}

TEST(YAMLEmitterTests, LongTextsFoldNearTheWidth) {
  std::string words;
  while (words.size() < 250)
    words += "word ";
  // One character short of 250 drops the final space, so this text can stay plain.
  words.resize(249);
  const std::string yaml = emitText(words);
  const auto written = lines(yaml);
  // Two lines of at most 105 bytes hold 210, too few for 249 characters, so at least three are
  // needed.
  EXPECT_GE(written.size(), 3u) << yaml;
  for (const std::string &line : written)
    EXPECT_LE(line.size(), 105u) << line;
  // A text that cannot be plain folds inside its quotes and still reads back whole.
  const std::string quoted = emitText(": " + words);
  EXPECT_GE(lines(quoted).size(), 3u) << quoted;
  const Stream stream = parse(quoted);
  // Folding puts a line break where a space was, and the parser turns a single break back into one
  // space. Equality shows that no space was lost or doubled.
  EXPECT_EQ(
      stream.documents[0].text(stream.documents[0].pairs(stream.documents[0].root())[0].value),
      ": " + words);
}

TEST(YAMLEmitterTests, WritesBlocksWithTheKeysInTheGivenOrder) {
  Document d;
  auto scalar = [&](const char *text, ScalarStyle style = ScalarStyle::any) {
    return d.addScalar(text, style);
  };
  const Pair withPairs[] = {
      {scalar("template"), scalar("a\nb\n", ScalarStyle::literal)},
      {scalar("names"), scalar("", ScalarStyle::doubleQuoted)},
      {scalar("flag"), scalar("true", ScalarStyle::plain)},
      {scalar("nested"),
       d.addSequence(std::vector<NodeId>{scalar("1", ScalarStyle::plain), d.addMapping({})})}};
  // `type` comes before `id`, against the alphabet, so an emitter that sorted its keys would fail
  // here.
  const Pair firstStep[] = {{scalar("type"), scalar("audio")}, {scalar("id"), scalar("audio")}};
  const Pair secondStep[] = {{scalar("id"), scalar("show")},
                             {scalar("with"), d.addMapping(withPairs)}};
  const NodeId steps =
      d.addSequence(std::vector<NodeId>{d.addMapping(firstStep), d.addMapping(secondStep)});
  const Pair top[] = {{scalar("flow"), scalar("1", ScalarStyle::plain)},
                      {scalar("title"), scalar("Ünïcode title")},
                      {scalar("empty"), d.addSequence({})},
                      {scalar("steps"), steps}};
  d.setRoot(d.addMapping(top));
  // A sequence under a key keeps that key's column, while a nested mapping moves in by two. Empty
  // collections appear as [] and {} because block style has no form for them.
  EXPECT_EQ(emit(d), "flow: 1\n"
                     "title: Ünïcode title\n"
                     "empty: []\n"
                     "steps:\n"
                     "- type: audio\n"
                     "  id: audio\n"
                     "- id: show\n"
                     "  with:\n"
                     "    template: |\n"
                     "      a\n"
                     "      b\n"
                     "    names: \"\"\n"
                     "    flag: true\n"
                     "    nested:\n"
                     "    - 1\n"
                     "    - {}\n");
}

TEST(YAMLEmitterTests, TagsAndAliasesAreNotWritten) {
  Document tagged;
  // The tag makes this plain 3 a text, but the output is a bare 3, which reads as an integer. A
  // text that must stay one needs the quotes textStyle() asks for, not a tag.
  const NodeId three = tagged.addScalar("3", ScalarStyle::plain, "tag:yaml.org,2002:str");
  tagged.setRoot(tagged.addSequence(std::vector<NodeId>{three}));
  EXPECT_EQ(emit(tagged), "- 3\n");

  Document aliased;
  const NodeId target = aliased.addScalar("x");
  aliased.setRoot(aliased.addSequence(std::vector<NodeId>{target, aliased.addAlias(target)}));
  // An alias is refused, not expanded into a copy of its target.
  EXPECT_THROW(emit(aliased), EmitError);
  // A document without a root fails as an unknown id does, with std::out_of_range.
  EXPECT_THROW(emit(Document()), std::out_of_range);
  // A root scalar needs no document end marker.
  Document root;
  root.setRoot(root.addScalar("x"));
  EXPECT_EQ(emit(root), "x\n");
}

// A document that is one null (an empty plain scalar) is written as nothing at all, which reads
// back as no document: it keeps its start marker, and reads back as the same null.
TEST(YAMLEmitterTests, ANullRootReadsBackAsOneDocument) {
  // Under `any` the emitter could choose quotes, but a quoted empty scalar is a text and not a
  // null, so both styles must give the same output.
  for (const ScalarStyle style : {ScalarStyle::any, ScalarStyle::plain}) {
    SCOPED_TRACE(static_cast<int>(style));
    Document null;
    null.setRoot(null.addScalar("", style));
    const std::string yaml = emit(null);
    EXPECT_EQ(yaml, "---\n");
    const Stream stream = parse(yaml);
    ASSERT_EQ(stream.documents.size(), 1u) << yaml;
    const Document &document = stream.documents[0];
    EXPECT_EQ(document.kind(document.root()), NodeKind::scalar);
    EXPECT_EQ(document.text(document.root()), "");
    EXPECT_EQ(document.style(document.root()), ScalarStyle::plain);
  }
  // A parsed null root writes back the same way; an empty text in quotes needs no marker.
  for (const char *text : {"---\n", "--- # nothing\n", "~\n", "''\n"}) {
    SCOPED_TRACE(text);
    const Stream first = parse(text);
    ASSERT_EQ(first.documents.size(), 1u);
    const std::string written = emit(first.documents[0]);
    const Stream second = parse(written);
    ASSERT_EQ(second.documents.size(), 1u) << written;
    // The values are compared and not the texts, since the comment in the second input is no part
    // of the tree and cannot be written back.
    EXPECT_EQ(vkl::flows::Param::from(second.documents[0], second.documents[0].root()),
              vkl::flows::Param::from(first.documents[0], first.documents[0].root()))
        << written;
  }
  Document quoted;
  quoted.setRoot(quoted.addScalar("", ScalarStyle::doubleQuoted));
  EXPECT_EQ(emit(quoted), "\"\"\n");
}

TEST(YAMLEmitterTests, ParsedDocumentsWriteBackToTheSameTree) {
  const std::string text = "a: [1, 'two', {three: 3}]\n"
                           "b: |\n"
                           "  text\n"
                           "c:\n"
                           "  d: e\n";
  const Stream first = parse(text);
  const std::string written = emit(first.documents[0]);
  const Stream second = parse(written);
  const auto &d1 = first.documents[0];
  const auto &d2 = second.documents[0];
  EXPECT_EQ(vkl::flows::Param::from(d1, d1.root()), vkl::flows::Param::from(d2, d2.root()))
      << written;
  // Scalars keep their styles, as the single quotes and the literal block show. The flow
  // collections come out as blocks, so the layout may change while the tree does not.
  EXPECT_EQ(written, "a:\n"
                     "- 1\n"
                     "- 'two'\n"
                     "- three: 3\n"
                     "b: |\n"
                     "  text\n"
                     "c:\n"
                     "  d: e\n");
}

TEST(YAMLEmitterTests, TextStyleFollowsTheTypeRules) {
  struct Case {
    const char *text;
    ScalarStyle style;
  };
  // Whatever would match a non-text type when plain is quoted, even an integer too large for a
  // signed 64-bit number. A line break leads to literal, which already keeps "yes\n" a text. "a:
  // b" gets `any`: it matches no type, and the emitter sees for itself that it cannot be plain.
  const Case cases[] = {
      {"yes", ScalarStyle::doubleQuoted},
      {"Off", ScalarStyle::doubleQuoted},
      {"1_000", ScalarStyle::doubleQuoted},
      {"1:30", ScalarStyle::doubleQuoted},
      {"-.inf", ScalarStyle::doubleQuoted},
      {"~", ScalarStyle::doubleQuoted},
      {"12345678901234567890", ScalarStyle::doubleQuoted},
      {"a\nb", ScalarStyle::literal},
      {"yes\n", ScalarStyle::literal},
      {"yEs", ScalarStyle::any},
      {"sayla.words", ScalarStyle::any},
      {"a: b", ScalarStyle::any},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(textStyle(c.text), c.style);
  }
}
