/*
 * Checks FlowFile::write against FlowFile::read: what is written must read back as the same flow,
 * and writing it again must give the same text. The templates exercise this on whole flows, while
 * flows built in memory pin the exact text for single rules on defaults, quoting, line breaks and
 * key order. The writer makes ids, wires and defaults explicit, so the comparisons allow for
 * settings the original left unstated. Numbers that are not finite are the exception to the round
 * trip, since they come back as text.
 */
#include "VelkorFlows/FlowFile.hpp"

#include "VelkorFlows/Templates.hpp"
#include "VelkorFlows/YAMLEmitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace vkl::flows;

namespace {

// A flow of one step of this type with these settings as written.
Flow oneStep(const std::string &type, std::map<std::string, Param> with) {
  Flow flow;
  FlowStep step;
  // The id repeats the type, so the expected texts show the same word on both lines.
  step.id = type;
  step.type = type;
  step.with = std::move(with);
  flow.steps.push_back(std::move(step));
  return flow;
}

// The text of the document after the header line.
std::string body(const std::string &written) {
  const std::string header = std::string(FlowFile::kWrittenHeader) + "\n";
  // This is an EXPECT because the fatal ASSERT macros need a function that returns void.
  EXPECT_TRUE(written.starts_with(header)) << written;
  return written.substr(header.size());
}

TEST(FlowWriterTests, EveryTemplateReadsBackWithTheSameStepsAndEveryWireExplicit) {
  for (const Templates::Entry &entry : Templates::all()) {
    SCOPED_TRACE(entry.name);
    const Flow original = FlowFile::read(entry.yaml);
    const std::string written = FlowFile::write(original);
    const Flow again = FlowFile::read(written);
    EXPECT_TRUE(again.problems.empty());
    EXPECT_EQ(again.title, original.title);
    EXPECT_EQ(again.description, original.description);
    EXPECT_EQ(again.summary, original.summary);
    // Must be fatal on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(again.steps.size(), original.steps.size());
    for (std::size_t i = 0; i < again.steps.size(); ++i) {
      const FlowStep &before = original.steps[i];
      const FlowStep &after = again.steps[i];
      SCOPED_TRACE(before.id);
      EXPECT_EQ(after.id, before.id);
      EXPECT_TRUE(after.named);
      EXPECT_EQ(after.type, before.type);
      // The original's uses already include the wires the reader implied. Writing turns them into
      // stated ones, so the wires stay equal while implied becomes empty.
      EXPECT_EQ(after.uses, before.uses);
      EXPECT_TRUE(after.implied.empty());
      // The step's own settings win over the defaults, which are now all spelled out.
      for (const auto &[name, param] : before.with)
        EXPECT_EQ(after.with.at(name), param) << name;
      // A default the step did not set must now appear among its settings. The definition is
      // dereferenced unchecked, so a template may use known step types only.
      for (const auto &[name, param] : before.def()->defaults) {
        // A null default is left out of the written file, so at() would throw for it.
        if (param.which() != Param::Case::null && !before.with.count(name)) {
          EXPECT_EQ(after.with.at(name), param) << name;
        }
      }
    }
    // Writing what was read back changes nothing more.
    EXPECT_EQ(FlowFile::write(again), written);
  }
}

// A null has no line of its own among a step's settings, whether it comes from the defaults or
// from the step. If nothing remains, the with key goes too, as in the first image case.
TEST(FlowWriterTests, DefaultsAreSpelledOutWithoutNulls) {
  const Flow meeting = FlowFile::read(Templates::find("meeting-notes")->yaml);
  const std::string written = FlowFile::write(meeting);
  EXPECT_NE(written.find("\n  with:\n    names: \"\"\n"), std::string::npos) << written;

  // The image step's file defaults to null, so it is left out, and a set value is written.
  EXPECT_EQ(body(FlowFile::write(oneStep("image", {}))), "flow: 1\nsteps:\n- id: image\n"
                                                         "  type: image\n");
  EXPECT_EQ(body(FlowFile::write(oneStep("image", {{"file", Param("a.png")}}))),
            "flow: 1\nsteps:\n- id: image\n  type: image\n  with:\n    file: a.png\n");
  // A step that sets a default to null loses the setting, so the default applies again.
  const Flow nulled = FlowFile::read(FlowFile::write(oneStep("dorvik", {{"names", Param()}})));
  // Zero also shows that the reader does not copy defaults into with; they are spelled out by the
  // writer.
  EXPECT_EQ(nulled.steps[0].with.count("names"), 0u);
}

TEST(FlowWriterTests, RedactADocumentIsWrittenInFull) {
  const Flow flow = FlowFile::read(Templates::find("redact-a-document")->yaml);
  // The description is wrapped onto an indented second line. YAML folds such a break into one
  // space, so the text still reads back as a single line.
  EXPECT_EQ(FlowFile::write(flow),
            "# A velkor flow. `velkor docs flows` explains the format.\n"
            "flow: 1\n"
            "title: Redact a document\n"
            "description: This flow replaces the names, addresses, emails, phone numbers, and card "
            "numbers in a text\n"
            "  with placeholders, and prints the result. Pass a text file, or pipe the text in.\n"
            "summary: Take the personal data out of a text.\n"
            "steps:\n"
            "- id: text\n"
            "  type: text\n"
            "  with:\n"
            "    text: \"\"\n"
            "- id: blotti\n"
            "  type: blotti\n"
            "  uses:\n"
            "    text: text.text\n"
            "  with:\n"
            "    confidence: 0.6\n"
            "- id: view\n"
            "  type: view\n"
            "  uses:\n"
            "    value: blotti.text\n");
}

// A text is quoted where its plain form would read as another type, for example yes as a Boolean
// or 0x10 as a number. The type custom has no definition, so no defaults mix with the setting
// under test.
TEST(FlowWriterTests, SettingsAreWrittenSoTheyReadBackAsTheyWere) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    Param value;
    std::string line; // the setting's text after "x: " (the step type has no defaults)
    Param readBack;   // what the reader makes of it
  };
  // The readBack value differs in type for the three numbers that are not finite: YAML spells
  // infinity .inf, so the written inf is read as a text. Inside a list the same quoting rule
  // holds, which is why "on" has quotes there, and a null is kept as an item although it would be
  // dropped as a setting.
  const Case cases[] = {
      {"a text yes is quoted", Param("yes"), "\"yes\"", Param("yes")},
      {"a Boolean true is plain", Param(true), "true", Param(true)},
      {"a number text is quoted", Param("0x10"), "\"0x10\"", Param("0x10")},
      {"a null word is quoted", Param("null"), "\"null\"", Param("null")},
      {"an empty text is quoted", Param(""), "\"\"", Param("")},
      {"a timestamp is quoted", Param("2024-01-02"), "\"2024-01-02\"", Param("2024-01-02")},
      {"a merge key is quoted", Param("<<"), "\"<<\"", Param("<<")},
      {"a plain text stays plain", Param("podcast"), "podcast", Param("podcast")},
      {"a whole number", Param(3.0), "3", Param(3.0)},
      {"a negative whole number", Param(-2.0), "-2", Param(-2.0)},
      {"a fraction", Param(0.5), "0.5", Param(0.5)},
      {"a shortest decimal", Param(0.1), "0.1", Param(0.1)},
      {"a large number", Param(1e20), "1e+20", Param(1e20)},
      {"infinity turns into text", Param(inf), "inf", Param("inf")},
      {"minus infinity", Param(-inf), "-inf", Param("-inf")},
      {"not a number", Param(std::nan("")), "nan", Param("nan")},
      {"a list", Param(Param::Array{Param(1), Param("on"), Param()}),
       "\n    - 1\n    - \"on\"\n    - null", Param(Param::Array{Param(1), Param("on"), Param()})},
      {"an empty list", Param(Param::Array{}), "[]", Param(Param::Array{})},
      {"an object with sorted keys", Param(Param::Object{{"b", Param(false)}, {"a", Param("x")}}),
       "\n      a: x\n      b: false",
       Param(Param::Object{{"a", Param("x")}, {"b", Param(false)}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = FlowFile::write(oneStep("custom", {{"x", c.value}}));
    const std::string prefix = "flow: 1\nsteps:\n- id: custom\n  type: custom\n  with:\n    x:";
    const std::string text = body(written);
    // A scalar follows the colon after a space, giving "x: 3". A filled list or object begins with
    // its own line feed, so no space may be added before it.
    const std::string expected = c.line.starts_with("\n") ? c.line : " " + c.line;
    EXPECT_EQ(text, prefix + expected + "\n");
    const Flow read = FlowFile::read(written);
    EXPECT_EQ(read.steps.at(0).with.at("x"), c.readBack);
  }
}

// Texts of several lines become literal blocks: | keeps the final line feed and |- marks that
// there is none. A line that ends in a space is written in double quotes instead, with the break
// as \n, so the trailing space stays visible.
TEST(FlowWriterTests, TextsKeepTheirLinesAndSpaces) {
  struct Case {
    const char *name;
    std::string text;
    std::string expected; // the setting as written, "" when only the round trip is checked
  };
  const Case cases[] = {
      {"lines as a literal block", "# Notes\n\n{{a}}\n", " |\n      # Notes\n\n      {{a}}\n"},
      {"no final line feed", "a\nb", " |-\n      a\n      b\n"},
      {"a line that ends in a space", "a \nb", " \"a \\nb\"\n"},
      {"a leading space", " a", ""},
      {"a colon and blank", "a: b", ""},
      {"non-ASCII as it is", "caf\xC3\xA9 \xE6\x97\xA5", " caf\xC3\xA9 \xE6\x97\xA5\n"},
      // libyaml escapes characters beyond U+FFFF; they still read back.
      {"an emoji", "\xF0\x9F\x98\x80", ""},
      {"a long line",
       std::string("word ") + std::string(30, 'x') + " " + std::string(40, 'y') + " " +
           std::string(40, 'z'),
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = FlowFile::write(oneStep("custom", {{"x", Param(c.text)}}));
    // For the cases with no expected text, the exact style is left open and just the round trip
    // below counts. The long line has 117 characters, so wherever the emitter wraps it, the break
    // must read back as a single space.
    if (!c.expected.empty()) {
      EXPECT_EQ(body(written),
                "flow: 1\nsteps:\n- id: custom\n  type: custom\n  with:\n    x:" + c.expected);
    }
    EXPECT_EQ(FlowFile::read(written).steps.at(0).with.at("x"), Param(c.text));
  }
}

// Ids and titles are quoted by the same rule as settings, so the id on and the title 3 or yes stay
// texts.
TEST(FlowWriterTests, IdsWiresAndTopKeysFollowTheTextRule) {
  Flow flow;
  flow.title = "yes";
  flow.summary = "3";
  // A setting whose name starts with an underscore is not written, so kept is the sole line under
  // with.
  FlowStep first{"on", "custom", true, {{"_hidden", Param(1)}, {"kept", Param(2)}}, {}, {}};
  // The wires are given as z and then a, and written in sorted order. The wire a is marked as
  // implied but is written like a stated one.
  FlowStep second{"b",  "custom", true, {}, {{"z", Wire{"on", "out"}}, {"a", Wire{"on", "x"}}},
                  {"a"}};
  flow.steps = {first, second};
  EXPECT_EQ(body(FlowFile::write(flow)), "flow: 1\n"
                                         "title: \"yes\"\n"
                                         "summary: \"3\"\n"
                                         "steps:\n"
                                         "- id: \"on\"\n"
                                         "  type: custom\n"
                                         "  with:\n"
                                         "    kept: 2\n"
                                         "- id: b\n"
                                         "  type: custom\n"
                                         "  uses:\n"
                                         "    a: on.x\n"
                                         "    z: on.out\n");
  // Empty title, description and summary drop their keys, but steps is written even when empty, as
  // a list in brackets.
  EXPECT_EQ(body(FlowFile::write(Flow{})), "flow: 1\nsteps: []\n");
}

// The byte E9 alone is é in Latin-1, but in UTF-8 it opens a longer sequence that is missing here.
// The writer must throw and not return a partial document.
TEST(FlowWriterTests, AFlowThatCannotBeWrittenIsAnError) {
  // Text that is not UTF-8 has no YAML form; the header line alone would be no flow.
  EXPECT_THROW(FlowFile::write(oneStep("custom", {{"x", Param("caf\xE9")}})), yaml::EmitError);
}

} // namespace
