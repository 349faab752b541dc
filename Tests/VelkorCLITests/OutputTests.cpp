// The output layer: JSON documents byte for byte, batches, and the spacing, notes and hints
// that a person sees at a terminal but a pipe never does.

#include "ProcessCapture.hpp"

#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl::test {
namespace {

// Gives the tests a record to pass to emit in place of ready-made JSON. A score of NaN turns it
// into a document that cannot be encoded, which the batch test relies on.
struct Document {
  std::string path;
  double score = 0;
};
// nlohmann::json finds this function by argument-dependent lookup, so it must stay in the same
// namespace as Document; moved elsewhere, the conversions below would stop compiling.
void to_json(nlohmann::json &json, const Document &document) {
  json = {{"path", document.path}, {"score", document.score}};
}

// A fresh spacing state per test, as in a new process.
class OutputTests : public ::testing::Test {
protected:
  // Spacing::shared() is one state for the whole process. Without the reset, what an earlier test
  // printed would decide whether this test's first block gets a blank line before it.
  void SetUp() override { Spacing::shared().reset(); }
  void TearDown() override { Spacing::shared().reset(); }
  // These three fix the surroundings that the expected texts depend on: colours on, the dark
  // palette, and no width taken from the shell that runs the tests. A test overrides one by
  // declaring its own ScopedEnvironment in a narrower scope.
  ScopedEnvironment noColor{"NO_COLOR", std::nullopt};
  ScopedEnvironment theme{"VELKOR_THEME", "dark"};
  ScopedEnvironment columns{"COLUMNS", std::nullopt};
};

TEST_F(OutputTests, EmitsOnePrettyDocumentWithSortedKeysAndPlainSlashes) {
  struct Case {
    const char *name;
    nlohmann::json document;
    std::string text;
  };
  // The expected texts differ from what nlohmann's own dump gives: there is a space before each
  // colon, and a whole double such as 2.0 prints as 2. Keys sort by their UTF-8 bytes, so "Z"
  // (0x5A) comes before "a" (0x61), and "é" (first byte 0xC3) comes last.
  const Case cases[] = {
      {"nested arrays and empty containers",
       nlohmann::json::parse(R"({"z":[1,[2,[]],{}],"a":{"y":true,"b":null}})"),
       "{\n"
       "  \"a\" : {\n"
       "    \"b\" : null,\n"
       "    \"y\" : true\n"
       "  },\n"
       "  \"z\" : [\n"
       "    1,\n"
       "    [\n"
       "      2,\n"
       "      []\n"
       "    ],\n"
       "    {}\n"
       "  ]\n"
       "}\n"},
      {"unicode and slashes", nlohmann::json{{"path", "/tmp/caf\u00e9/\U0001F600.m4a"}},
       "{\n  \"path\" : \"/tmp/caf\u00e9/\U0001F600.m4a\"\n}\n"},
      {"escapes", nlohmann::json{{"text", "a\"b\\c\nd\x01"}},
       "{\n  \"text\" : \"a\\\"b\\\\c\\nd\\u0001\"\n}\n"},
      {"keys by code point", nlohmann::json{{"\u00e9", 1}, {"Z", 2}, {"a", 3}},
       "{\n  \"Z\" : 2,\n  \"a\" : 3,\n  \"\u00e9\" : 1\n}\n"},
      {"numbers", nlohmann::json{{"half", 0.5}, {"whole", 2.0}, {"int", -7}, {"tenth", 0.1}},
       "{\n  \"half\" : 0.5,\n  \"int\" : -7,\n  \"tenth\" : 0.1,\n  \"whole\" : 2\n}\n"},
      {"empty array", nlohmann::json::array(), "[]\n"},
      {"empty object", nlohmann::json::object(), "{}\n"},
      {"record", nlohmann::json(Document{"a/b.wav", 0.25}),
       "{\n  \"path\" : \"a/b.wav\",\n  \"score\" : 0.25\n}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Redirect out(1, Redirect::To::terminal);
    Output context;
    context.json = true;
    context.emit(c.document);
    EXPECT_EQ(out.finish(), c.text);
  }
}

TEST_F(OutputTests, AnUnencodableResultWritesNothingAndFails) {
  struct Case {
    const char *name;
    nlohmann::json document;
  };
  // In the second case the infinity follows a valid 1, so output written piece by piece would
  // already have sent "[" and "1" before failing. In the third, the space after \xff ends the hex
  // escape, and the byte 0xFF can occur nowhere in UTF-8.
  const Case cases[] = {
      {"not a number", nlohmann::json{{"score", std::nan("")}}},
      {"infinity", nlohmann::json::array({1, std::numeric_limits<double>::infinity()})},
      {"invalid UTF-8", nlohmann::json{{"text", std::string("bad \xff byte")}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Redirect out(1, Redirect::To::pipe);
    Output context;
    try {
      context.emit(c.document);
      // ADD_FAILURE does not leave the test, so the capture is still finished and the remaining
      // cases still run.
      ADD_FAILURE() << "emit did not fail";
    } catch (const RunError &error) {
      EXPECT_STREQ(error.what(), "could not encode the result");
    }
    // Checked after the catch, because the point is that the failed emit left no partial text
    // behind.
    EXPECT_EQ(out.finish(), "");
  }
}

TEST_F(OutputTests, BatchCollectsDocumentsIntoOneArrayInAppendOrder) {
  auto batch = std::make_shared<Batch>();
  Output outer;
  outer.json = true;
  // Both contexts ask for JSON, but only the copy gets the batch. An emit through perFile
  // therefore collects, while an emit through outer still prints.
  Output perFile = outer;
  perFile.batch = batch;
  perFile.indent = "  ";

  Redirect out(1, Redirect::To::pipe);
  perFile.emit(Document{"b.wav", 1});
  // The NaN is refused at its own emit, not later when the array is printed, so one bad file costs
  // only its own entry and the next one is still collected.
  EXPECT_THROW(perFile.emit(Document{"bad.wav", std::nan("")}), RunError);
  perFile.emit(Document{"a.wav", 0.5});
  EXPECT_EQ(out.finish(), "") << "nothing printed while collecting";
  ASSERT_EQ(batch->items().size(), 2u) << "the unencodable document is not kept";

  Redirect array(1, Redirect::To::pipe);
  outer.emit(batch->items());
  // The order is that of the emit calls, b.wav before a.wav, not that of the names. The array has
  // only JSON's own two-space steps; the indent set on perFile does not show in it.
  EXPECT_EQ(array.finish(), "[\n  {\n    \"path\" : \"b.wav\",\n    \"score\" : 1\n  },\n"
                            "  {\n    \"path\" : \"a.wav\",\n    \"score\" : 0.5\n  }\n]\n");

  // A batch inside a batch lands as one element.
  auto outerBatch = std::make_shared<Batch>();
  Output nested = outer;
  nested.batch = outerBatch;
  nested.emit(batch->items());
  ASSERT_EQ(outerBatch->items().size(), 1u);
  // dump shows the stored values, where the score is still the double 1.0; the shorter 1 in the
  // printed array comes from emit's own number format.
  EXPECT_EQ(nlohmann::json(outerBatch->items()).dump(),
            R"([[{"path":"b.wav","score":1.0},{"path":"a.wav","score":0.5}]])");

  // A batch that collected nothing still has to print a valid document, so a reader of the pipe
  // gets an empty array and not empty output.
  Redirect empty(1, Redirect::To::pipe);
  outer.emit(std::make_shared<Batch>()->items());
  EXPECT_EQ(empty.finish(), "[]\n");
}

TEST_F(OutputTests, SpacingPutsOneBlankLineBetweenBlocks) {
  struct Step {
    // The enum is unscoped inside Step, so the cases can write Step::line; the member kind picks
    // which Output method the loop calls.
    enum Kind { line, text, note } kind;
    std::string words;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::string terminal;
    std::string pipe;
  };
  // An empty line only asks for a gap, which is printed once something follows it: two requests
  // before "two" give one blank line, and one before any output gives none. A note after a line
  // brings its own gap, but a second note does not. Text gains a newline only if it lacks one, and
  // a note that is nothing but line breaks prints nothing.
  const Case cases[] = {
      {"two gaps give one blank line",
       {{Step::line, "one"}, {Step::line, ""}, {Step::line, ""}, {Step::line, "two"}},
       "one\n\ntwo\n",
       "one\n\ntwo\n"},
      {"a gap before anything prints nothing",
       {{Step::line, ""}, {Step::line, "first"}},
       "first\n",
       "first\n"},
      {"same kind without a gap", {{Step::line, "a"}, {Step::line, "b"}}, "a\nb\n", "a\nb\n"},
      {"a note after a line",
       {{Step::line, "result"}, {Step::note, "took 2s"}, {Step::note, "next"}},
       "result\n\n\x1b[38;2;154;165;161mtook 2s\x1b[0m\n\x1b[38;2;154;165;161mnext\x1b[0m\n",
       "result\n"},
      {"text with and without its newline",
       {{Step::text, "block\n"}, {Step::line, ""}, {Step::text, "block"}, {Step::text, ""}},
       "block\n\nblock\n",
       "block\n\nblock\n"},
      {"note trims line breaks",
       {{Step::note, "\n\r\nhello\n"}, {Step::note, "\n"}, {Step::note, "\u2028\u0085"}},
       "\x1b[38;2;154;165;161mhello\x1b[0m\n",
       ""},
      {"note trims unicode line breaks",
       {{Step::note, "\u2029\u0085hello\u2028"}},
       "\x1b[38;2;154;165;161mhello\x1b[0m\n",
       ""},
  };
  for (const Case &c : cases) {
    for (Redirect::To to : {Redirect::To::terminal, Redirect::To::pipe}) {
      SCOPED_TRACE(std::string(c.name) +
                   (to == Redirect::To::terminal ? " (terminal)" : " (pipe)"));
      // SetUp runs once per test, not once per pass of this loop, so each pass has to clear the
      // spacing left by the one before.
      Spacing::shared().reset();
      Redirect out(1, to);
      Output context;
      for (const Step &step : c.steps) {
        if (step.kind == Step::line)
          context.line(step.words);
        else if (step.kind == Step::text)
          context.text(step.words);
        else
          context.note(step.words);
      }
      EXPECT_EQ(out.finish(), to == Redirect::To::terminal ? c.terminal : c.pipe);
    }
  }
}

TEST_F(OutputTests, FlagsSilenceWhatTheyShould) {
  struct Case {
    const char *name;
    bool json;
    bool quiet;
    bool noColor;
    std::string expected;
  };
  // The hint line starts with four spaces: two from context.indent and two that hints puts before
  // its command. Quiet drops the note and the hints but keeps the row, while json drops all three,
  // since a stray line would spoil the JSON document.
  const Case cases[] = {
      {"plain", false, false, false,
       "  row\n\n  \x1b[38;2;154;165;161mnote\x1b[0m\n\n"
       "    \x1b[38;2;154;165;161mvelkor pull sayla\x1b[0m  \x1b[38;2;110;121;117mdownload "
       "it\x1b[0m\n"},
      {"no color", false, false, true, "  row\n\n  note\n\n    velkor pull sayla  download it\n"},
      {"quiet keeps lines", false, true, false, "  row\n"},
      {"json prints nothing", true, false, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Spacing::shared().reset();
    Redirect out(1, Redirect::To::terminal);
    Output context;
    context.json = c.json;
    context.quiet = c.quiet;
    context.noColor = c.noColor;
    context.indent = "  ";
    context.line("row");
    context.note("note");
    context.hints({{"pull sayla", "download it"}});
    EXPECT_EQ(out.finish(), c.expected);
  }
  {
    // The inner scope sets the variable to an empty string, which differs from leaving it unset:
    // its mere presence turns colours off. The fixture's own setting is back when the block ends.
    ScopedEnvironment empty("NO_COLOR", "");
    Spacing::shared().reset();
    Redirect out(1, Redirect::To::terminal);
    Output context;
    context.note("note");
    EXPECT_EQ(out.finish(), "note\n") << "NO_COLOR, even empty, removes only the escapes";
  }
}

TEST_F(OutputTests, HintsAlignTheirColumnsAndWrapDescriptions) {
  // Replaces the fixture's dark theme for this test. Only the second half shows it, because the
  // first half turns colour off to compare plain text.
  ScopedEnvironment light("VELKOR_THEME", "light");
  Redirect out(1, Redirect::To::terminal); // 80 columns
  Output context;
  context.noColor = true;
  const std::string longText =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
  // Each command is padded to 27 columns. With the two-space margin and the two-space gap,
  // descriptions start after 31 columns, and wrapped lines are indented by the same 31. The words
  // up to "ten" take 48 of the 49 columns; " eleven" would make it 55 and so moves down. An empty
  // description still leaves its padding behind the command.
  context.hints({{"pull sayla", "downloads the speech model"},
                 {"x", ""},
                 {"run pikto --input hi", longText}});
  // W = 27 ("velkor run pikto --input hi"), D = max(24, 80 - 0 - 27 - 4) = 49.
  EXPECT_EQ(out.finish(),
            "  velkor pull sayla            downloads the speech model\n"
            "  velkor x                     \n"
            "  velkor run pikto --input hi  one two three four five six seven eight nine ten\n"
            "                               eleven twelve thirteen fourteen\n");

  // Clears what the first block of hints left in the shared spacing state, so the second capture
  // starts like a new process.
  Spacing::shared().reset();
  Redirect colored(1, Redirect::To::terminal);
  Output painted;
  // The light palette gives the command 87;96;106 and the description 154;161;165, where the dark
  // one in the flags test uses 154;165;161 and 110;121;117.
  painted.hints({{"a", "b"}});
  EXPECT_EQ(colored.finish(),
            "  \x1b[38;2;87;96;106mvelkor a\x1b[0m  \x1b[38;2;154;161;165mb\x1b[0m\n");
}

TEST_F(OutputTests, HintDescriptionsKeepAMinimumWidth) {
  ScopedEnvironment narrow("COLUMNS", "10");
  Redirect out(1, Redirect::To::pipe);
  // In a pipe nothing prints at all.
  Output context;
  context.hints({{"a", "b"}});
  EXPECT_EQ(out.finish(), "");
}

TEST_F(OutputTests, BrandHeaderIsABlockOfItsOwnWhenColourIsOn) {
  Redirect out(1, Redirect::To::terminal);
  Output context;
  // No empty line is requested on either side of the header, so both blank lines in the expected
  // text come from the header being a block of its own.
  context.line("before");
  Brand::header(context);
  context.line("after");
  EXPECT_EQ(
      out.finish(),
      "before\n\n\x1b[1;38;2;251;250;244;48;2;14;17;19m \u2731 \x1b[0m \x1b[1m\x1b[38;2;251;250;"
      "244mVelkor Labs\x1b[0m\x1b[0m  \x1b[38;2;154;165;161m" +
          std::string(Brand::slogan) + "\x1b[0m\n\nafter\n");

  // Either flag alone removes the whole header, even at a terminal: without colour it is left out,
  // not printed plain.
  for (auto [quiet, noColor] : {std::pair{true, false}, std::pair{false, true}}) {
    Spacing::shared().reset();
    Redirect silent(1, Redirect::To::terminal);
    Output plain;
    plain.quiet = quiet;
    plain.noColor = noColor;
    Brand::header(plain);
    EXPECT_EQ(silent.finish(), "");
  }
}

} // namespace
} // namespace vkl::test
