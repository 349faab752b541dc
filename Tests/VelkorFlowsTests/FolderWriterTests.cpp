/*
 * Checks how values become files, from the naming rules up to the output steps. The first tests
 * call functions that work on strings and values alone (extension, file name, folder, CSV text).
 * The next ones let FolderWriter::write save into a temporary folder and read the result back,
 * comparing the returned paths as well as the bytes on disk. The last ones run the table, view and
 * folder steps against a FlowRun, which collects the shown values and written paths that the
 * assertions read. Several tests save into one folder repeatedly, so their statements depend on
 * the files left by earlier ones.
 */
#include "VelkorFlows/Engine.hpp"
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/FolderWriter.hpp"
#include "VelkorFlows/OutputSteps.hpp"

#include "TestFolder.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vkl::flows;
using vkl::flows::testing::ScopedVariable;
using vkl::flows::testing::TestFolder;
using vkl::flows::testing::whileACopyIsMade;
namespace fs = std::filesystem;

namespace folder_writer_tests {
namespace {

// Reads in binary so that line ends compare byte for byte. A file that cannot be opened gives an
// empty string, so comparing with "" alone does not prove that the file exists.
std::string contents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Drops the folders but keeps the order, so a comparison also pins the order in which the files
// were reported.
std::vector<std::string> names(const std::vector<std::string> &paths) {
  std::vector<std::string> out;
  for (const std::string &path : paths)
    out.push_back(fs::path(path).filename().string());
  return out;
}

// The near misses mark the limits of each rule. Blank lines before WEBVTT are skipped, a subtitle
// number must be followed by a full timing line, a heading has one to six hashes, and "3.5" is not
// a list item although " 3. third" is. One Markdown sign anywhere in the text is enough, as in
// "intro\n* item".
TEST(FolderWriterNames, TextExtensionFollowsTheContent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n\n  WEBVTT\n\n00:00.000 --> 00:01.000\nhi", "vtt"},
      {"1\n00:00:01,000 --> 00:00:03,500\nHello", "srt"},
      {"12\n00:00:01,000 -->x", "txt"},
      {"# Notes\nbody", "md"},
      {"text\n###### deep", "md"},
      {"####### seven is no heading", "txt"},
      {"intro\n  - item", "md"},
      {"intro\n* item", "md"},
      {"intro\n 3. third", "md"},
      {"> quoted", "md"},
      {"some **bold** words", "md"},
      {"a ** b ** c", "md"},
      {"**** empty", "txt"},
      {"plain text, nothing more.", "txt"},
      {"3.5 is a number", "txt"},
  };
  for (const auto &[text, extension] : cases) {
    // Names the text in a failure message, since the loop reports the same source line for all
    // cases.
    SCOPED_TRACE(text);
    EXPECT_EQ(FolderWriter::textExtension(text), extension);
  }
}

// The second argument fills {{a}} and the third, a path, fills {{name}} with its file name less
// the extension.
TEST(FolderWriterNames, FileNameFillsAndCleans) {
  EXPECT_EQ(FolderWriter::fileName("{{name}}_notes", std::nullopt, "/rec/standup.m4a"),
            "standup_notes");
  // With no source path, {{name}} falls back to "result", so the pattern still gives a usable
  // name.
  EXPECT_EQ(FolderWriter::fileName("{{name}}", std::nullopt, std::nullopt), "result");
  // The colon and the slash each become a hyphen, because a slash left in the name would be taken
  // as a folder: "1/2" turns into "1-2".
  EXPECT_EQ(FolderWriter::fileName("{{a}}", Value::text("Intro: part 1/2"), std::nullopt),
            "Intro- part 1-2");
  // A missing value fills in as nothing and the blanks around it are trimmed, which leaves an
  // empty name. The folder step saves nothing in that case, as its "a without an a input" case
  // shows.
  EXPECT_EQ(FolderWriter::fileName("  {{a}} \n", std::nullopt, std::nullopt), "");
  // A placeholder that is not known stays as written instead of vanishing.
  EXPECT_EQ(FolderWriter::fileName("{{other}}", std::nullopt, std::nullopt), "{{other}}");
}

TEST(FolderWriterNames, ResolveAgainstTheRoot) {
  // Fixes the home folder, so the expansion of ~ does not depend on who runs the test.
  ScopedVariable home("HOME", "/home/ann");
  EXPECT_EQ(FolderWriter::resolve("", "/out"), "/out");
  // A setting of blanks alone counts as empty and means the root itself.
  EXPECT_EQ(FolderWriter::resolve(" \t", "/out"), "/out");
  EXPECT_EQ(FolderWriter::resolve("Receipts", "/out"), "/out/Receipts");
  // Blanks are trimmed before the ~ is looked at; otherwise " ~/out " would count as a relative
  // path below /x.
  EXPECT_EQ(FolderWriter::resolve(" ~/out ", "/x"), "/home/ann/out");
  EXPECT_EQ(FolderWriter::resolve("/abs", "/x"), "/abs");
}

TEST(CSVText, QuotesAndHeaders) {
  const Value first = Value::record({{"a", Value::number(1)}, {"b", Value::text("x,y")}});
  const Value second = Value::record({{"b", Value::text("say \"hi\"")}});
  // Columns are the keys in order of first appearance, here a then b. The second record has no a,
  // so its row starts with a comma, and its inner quotes are doubled inside a quoted cell.
  EXPECT_EQ(CSV::text({first, second}), "a,b\n1,\"x,y\"\n,\"say \"\"hi\"\"\"\n");
  // No values still give a header line, which is empty apart from its line break.
  EXPECT_EQ(CSV::text({}), "\n");
  // A value that is not a record keeps its place as a row of empty cells: two columns leave a
  // single comma. An image is written as its path.
  EXPECT_EQ(CSV::text({Value::record({{"n", Value::number(0.125)}, {"p", Value::image("/a.jpg")}}),
                       Value::text("not a record")}),
            "n,p\n0.125,/a.jpg\n,\n");
  // Header cells follow the same quoting rule as data cells, so a line break in a key does not
  // split the header row.
  EXPECT_EQ(CSV::text({Value::record({{"line\nbreak", Value::boolean(true)}})}),
            "\"line\nbreak\"\ntrue\n");
}

// The empty name passed to write leaves the choice to the value: content made here is called
// "result" with an extension that suits it, while files keep their own names.
TEST(FolderWriterWrite, ValuesBecomeFilesByKind) {
  TestFolder folder;
  const std::string a = folder.write("src/a.jpg", "A");
  const std::string b = folder.write("src/b.jpg", "B");
  // The field first holds the expected content of the first written file only; further files are
  // checked by name.
  struct Case {
    const char *name;
    Value value;
    std::vector<std::string> files;
    std::string first;
  };
  // The kind of the items decides the format of a list. Texts are joined by line breaks and gaps
  // are skipped, so "one", a gap and "two" give "one\ntwo"; numbers become a JSON array, records a
  // CSV table, and file values are copied one by one. An empty list still produces a file, with no
  // content.
  const std::vector<Case> cases = {
      {"text", Value::text("hello"), {"result.txt"}, "hello"},
      {"markdown", Value::text("# Title\n"), {"result.md"}, "# Title\n"},
      {"number", Value::number(3), {"result.txt"}, "3"},
      {"record", Value::record({{"k", Value::number(1)}}), {"result.json"}, "{\n  \"k\" : 1\n}"},
      {"texts with a gap",
       Value::list({Value::text("one"), std::nullopt, Value::text("two")}),
       {"result.txt"},
       "one\ntwo"},
      {"numbers",
       Value::list({Value::number(1), Value::number(2)}),
       {"result.json"},
       "[\n  1,\n  2\n]"},
      {"empty list", Value::list({}), {"result.txt"}, ""},
      {"records",
       Value::stream(
           {Value::record({{"t", Value::text("x")}}), Value::record({{"t", Value::text("y")}})}),
       {"result.csv"},
       "t\nx\ny\n"},
      {"two files", Value::list({Value::image(a), Value::image(b)}), {"a.jpg", "b.jpg"}, "A"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder; in a shared one the second result.txt would be saved as
    // result-2.txt and the expected names would fail.
    const std::string target = folder / (std::string("out-") + c.name);
    const std::vector<std::string> written = FolderWriter::write(c.value, target, "", false, {});
    EXPECT_EQ(names(written), c.files);
    // Stops here on an empty result, because front() on an empty vector is undefined.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(contents(written.front()), c.first);
  }
}

// The three saves build on each other: the first takes result.txt, the second finds it taken and
// starts numbering at 2, and the forced third goes back to the plain name.
TEST(FolderWriterWrite, TakenNamesStepAsideUnlessForced) {
  TestFolder folder;
  const std::string out = folder / "out";
  EXPECT_EQ(names(FolderWriter::write(Value::text("1"), out, "result", false, {})),
            std::vector<std::string>{"result.txt"});
  EXPECT_EQ(names(FolderWriter::write(Value::text("2"), out, "result", false, {})),
            std::vector<std::string>{"result-2.txt"});
  const auto forced = FolderWriter::write(Value::text("3"), out, "result", true, {});
  EXPECT_EQ(names(forced), std::vector<std::string>{"result.txt"});
  EXPECT_EQ(contents(out + "/result.txt"), "3");
  // The forced save replaced only the name it asked for, so the numbered file keeps its text.
  EXPECT_EQ(contents(out + "/result-2.txt"), "2");
}

// Another run saves under the name this one chose while its copy is made: the copy steps aside
// to the next free name of the one it wanted, and the other file stays as it is.
TEST(FolderWriterWrite, ANameTakenWhileTheCopyIsMadeStepsAsideFromTheNameWanted) {
  TestFolder folder;
  const std::string out = folder / "out";
  folder.write("out/clip.wav", "first");
  // The first function does the save and the second acts as the other run during the copy. At the
  // start clip.wav is taken, so the save aims for clip-2.wav; once that is taken too, counting
  // goes on from clip and gives clip-3.wav, not clip-2-2.wav.
  const std::vector<std::string> saved = whileACopyIsMade<std::vector<std::string>>(
      folder / "clip.wav", out,
      [&] { return FolderWriter::write(Value::file(folder / "clip.wav"), out, "", false, {}); },
      [&] { folder.write("out/clip-2.wav", "theirs"); });
  EXPECT_EQ(names(saved), std::vector<std::string>{"clip-3.wav"});
  EXPECT_EQ(contents(out + "/clip-3.wav"), "data");
  // Guards against a finished copy being moved over a file that appeared after its name was
  // chosen.
  EXPECT_EQ(contents(out + "/clip-2.wav"), "theirs");
  EXPECT_EQ(contents(out + "/clip.wav"), "first");
}

// All parts save into the same folder, so the numbers expected further down depend on the files
// left by the parts above.
TEST(FolderWriterWrite, ForceNeverTakesAnInputAFolderOrALinksTarget) {
  TestFolder folder;
  const std::string out = folder / "out";
  // The run's own input under --force steps aside.
  const std::string input = folder.write("out/result.txt", "the input");
  // The last argument lists the paths the run reads from. A match there outweighs the force flag,
  // since replacing that file would destroy the input.
  EXPECT_EQ(names(FolderWriter::write(Value::text("new"), out, "result", true, {input})),
            std::vector<std::string>{"result-2.txt"});
  EXPECT_EQ(contents(input), "the input");
  // Also when the input is named through another spelling of its path; the stepped-aside name
  // is the first at which nothing stands.
  EXPECT_EQ(names(FolderWriter::write(Value::text("newer"), out, "result", true,
                                      {folder.path() + "/./out/result.txt"})),
            std::vector<std::string>{"result-3.txt"});
  EXPECT_EQ(contents(input), "the input");
  // A folder at the target is kept; a free name is taken.
  fs::create_directories(out + "/notes.txt/inner");
  // With force set, the name is still refused because a folder cannot be replaced by a file
  // without losing what is inside it.
  EXPECT_EQ(names(FolderWriter::write(Value::text("x"), out, "notes", true, {})),
            std::vector<std::string>{"notes-2.txt"});
  EXPECT_TRUE(fs::is_directory(out + "/notes.txt/inner"));
  // A symbolic link is replaced itself; the file it pointed to stays.
  const std::string elsewhere = folder.write("elsewhere.txt", "keep me");
  fs::create_symlink(elsewhere, out + "/linked.txt");
  EXPECT_EQ(names(FolderWriter::write(Value::text("over"), out, "linked", true, {})),
            std::vector<std::string>{"linked.txt"});
  // is_symlink looks at the entry itself without following it, so this shows that a regular file
  // now stands where the link was.
  EXPECT_FALSE(fs::is_symlink(out + "/linked.txt"));
  EXPECT_EQ(contents(out + "/linked.txt"), "over");
  // Opening the link for writing would have put "over" into this file instead.
  EXPECT_EQ(contents(elsewhere), "keep me");
  // Without --force a dangling link is a taken name too.
  fs::create_symlink(folder / "missing", out + "/dangling.txt");
  // A check that follows links would report this name as free, because the target does not exist.
  EXPECT_EQ(names(FolderWriter::write(Value::text("d"), out, "dangling", false, {})),
            std::vector<std::string>{"dangling-2.txt"});
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(folder / "missing"));
}

TEST(FolderWriterWrite, CopiesKeepModeAndTimeAndSkipFilesInPlace) {
  TestFolder folder;
  const std::string one = folder.write("x/report.pdf", "first");
  const std::string two = folder.write("y/report.pdf", "second");
  ::chmod(one.c_str(), 0640);
  // Two days back is far enough that a kept time cannot be mistaken for the moment of the copy.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(one, old);
  const std::string out = folder / "out";
  // Force is set and no inputs are listed, yet the second report.pdf steps aside: a save does not
  // replace a file it has just written itself, or the list would lose its first item.
  const auto written =
      FolderWriter::write(Value::list({Value::file(one), Value::file(two)}), out, "", true, {});
  EXPECT_EQ(names(written), (std::vector<std::string>{"report.pdf", "report-2.pdf"}));
  EXPECT_EQ(contents(out + "/report.pdf"), "first");
  EXPECT_EQ(contents(out + "/report-2.pdf"), "second");
  struct stat st {};
  // The mode below is only meaningful if stat filled the structure, so a failure ends the test
  // here.
  ASSERT_EQ(::stat((out + "/report.pdf").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions with the set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(fs::last_write_time(out + "/report.pdf"), old);
  // A file already in the folder is neither copied nor listed.
  EXPECT_TRUE(FolderWriter::write(Value::file(one), folder / "x", "", false, {}).empty());
  // No temporary file is left behind.
  int entries = 0;
  // The iterator also returns names starting with a dot, so a hidden temporary file would be
  // counted.
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(out))
    ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(FolderWriterWrite, FailuresNameThePath) {
  TestFolder folder;
  folder.write("file", "x");
  try {
    // The target lies below a regular file, so the folder cannot be created and the save has to
    // throw.
    FolderWriter::write(Value::text("t"), folder / "file/sub", "result", false, {});
    FAIL() << "a file stands where the folder should be";
  } catch (const StepError &error) {
    // Only the presence of the path is required here; the rest of the message may depend on the
    // system's own wording.
    EXPECT_NE(std::string(error.what()).find(folder / "file/sub"), std::string::npos);
  }
  // Every numbered name taken: nothing is replaced.
  const std::string out = folder / "full";
  folder.write("full/r.txt", "0");
  // Together with r.txt this fills the names up to r-9999.txt, the last one the writer is expected
  // to try. If its limit were raised, the save would succeed and this loop would have to grow with
  // it.
  for (int n = 2; n <= 9999; ++n)
    std::ofstream(out + "/r-" + std::to_string(n) + ".txt") << n;
  try {
    FolderWriter::write(Value::text("new"), out, "r", false, {});
    FAIL() << "every name is taken";
  } catch (const StepError &error) {
    // The message names the file that was wanted, r.txt, not the last number tried.
    EXPECT_EQ(std::string(error.what()),
              "could not save " + out + "/r.txt: every numbered name is taken.");
  }
  EXPECT_EQ(contents(out + "/r.txt"), "0");
}

// --- the view, table and folder steps, through the engine ---

std::shared_ptr<FlowRun> runOf(const std::string &yaml, std::optional<Binding> binding,
                               FlowOptions options = {}) {
  // The binding stands for what the command line supplies; without one, input steps use their own
  // settings. Each call makes a new run, so shown values and written paths start empty.
  return std::make_shared<FlowRun>(FlowFile::read(yaml), std::move(binding), std::move(options),
                                   std::make_shared<FlowModels>(),
                                   std::make_unique<vkl::Progress>(vkl::Palette{}, true));
}

// Joins the lines of all shown values in order, so the result no longer tells where one value ends
// and the next begins.
std::vector<std::string> shownLines(const FlowRun &run) {
  std::vector<std::string> lines;
  for (const ShownValue &shown : run.shownValues())
    lines.insert(lines.end(), shown.text.begin(), shown.text.end());
  return lines;
}

TEST(OutputLines, LinesStandForValues) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(OutputSteps::lines(Value::number(3)), Lines{"3"});
  // Empty lines inside the text are kept, while the line breaks at its end add no lines.
  EXPECT_EQ(OutputSteps::lines(Value::text("one\n\ntwo\n\n")), (Lines{"one", "", "two"}));
  // In a list each item takes exactly one line, so that lines and items stay in step: a line break
  // inside a text becomes a space, a gap becomes an empty line and a record is written as compact
  // JSON.
  EXPECT_EQ(
      OutputSteps::lines(Value::list({Value::text("a\nb"), std::nullopt, Value::image("/p.jpg"),
                                      Value::record({{"k", Value::number(1)}})})),
      (Lines{"a b", "", "/p.jpg", "{\"k\":1}"}));
  // A record on its own has no such limit and is spread over several lines.
  EXPECT_EQ(OutputSteps::lines(Value::record({{"k", Value::text("v")}})),
            (Lines{"{", "  \"k\" : \"v\"", "}"}));
  EXPECT_EQ(OutputSteps::lines(Value::audio("/a.m4a")), Lines{"/a.m4a"});
}

// Calls the table step directly with made-up inputs. The YAML only supplies a valid run and step
// for the context to refer to.
TEST(OutputSteps, TableLayouts) {
  const StepDef &def = *Steps::find("table");
  TestFolder folder;
  auto run = runOf("flow: 1\nsteps:\n  - type: text\n  - type: table\n", Binding::text("x"));
  // Refers into the flow held by run, so run has to outlive the contexts built on it.
  const FlowStep &step = run->flow().steps.back();
  struct Case {
    const char *name;
    std::map<std::string, Value> inputs;
    std::string columns;
    std::vector<std::string> lines;
  };
  // Cells are padded to the widest entry of their column with two spaces between columns, and
  // blanks at the end of a line are dropped, so the short column b leaves just "z". Records add
  // columns as new keys appear: start, text, then speaker. In "Time, ,Word" the blank second name
  // keeps the heading b and the third has no column to rename.
  const std::vector<Case> cases = {
      {"columns",
       {{"a", Value::list({Value::text("x"), Value::text("y"), Value::text("z")})},
        {"b", Value::list({Value::number(1), Value::number(2)})}},
       "",
       {"a  b", "x  1", "y  2", "z"}},
      {"records",
       {{"a",
         Value::list(
             {Value::record({{"start", Value::number(1)}, {"text", Value::text("hi")}}),
              Value::record({{"start", Value::number(2)}, {"speaker", Value::text("Ann")}})})}},
       "",
       {"start  text  speaker", "1      hi", "2            Ann"}},
      {"renamed",
       {{"a", Value::list({Value::text("0:01")})}, {"b", Value::list({Value::text("hi")})}},
       "Time, ,Word",
       {"Time  b", "0:01  hi"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each case, because shown values add up within a run and shownLines would
    // return those of earlier cases too.
    auto fresh = runOf("flow: 1\nsteps:\n  - type: text\n  - type: table\n", Binding::text("x"));
    // The number is the position of the step counted from one, here the second of two.
    StepContext context(*fresh, fresh->flow().steps.back(), 2);
    std::map<std::string, Param> params{{"columns", Param(c.columns)}};
    def.run(StepRun{c.inputs, params, &context});
    EXPECT_EQ(shownLines(*fresh), c.lines);
  }
  // Only gaps: nothing to show.
  StepContext context(*run, step, 2);
  def.run(StepRun{{{"a", Value::list({std::nullopt, std::nullopt})}}, {}, &context});
  EXPECT_TRUE(run->shownValues().empty());
  // The step ends normally and explains the missing output through its remark instead of failing.
  EXPECT_EQ(context.remark(), "nothing to show");
}

// The printed table leaves out blanks at line ends, so this test looks at the value behind it
// instead.
TEST(OutputSteps, TableRowsAreRecordsWithEmptyCells) {
  auto run = runOf("flow: 1\nsteps:\n  - type: text\n  - type: table\n", Binding::text("x"));
  StepContext context(*run, run->flow().steps.back(), 2);
  Steps::find("table")->run(StepRun{{{"a", Value::list({Value::text("x"), Value::text("y")})},
                                     {"b", Value::list({Value::number(1)})}},
                                    {},
                                    &context});
  ASSERT_EQ(run->shownValues().size(), 1u);
  // Column b has one item for two rows. The second record still carries the key, with an empty
  // text, so every row has the same columns.
  EXPECT_EQ(run->shownValues().front().value.json(false), R"([{"a":"x","b":1},{"a":"y","b":""}])");
}

// Scratch files belong to the run, so view moves or copies them to the output folder; a file from
// elsewhere is shown where it already is.
TEST(OutputSteps, ViewKeepsScratchFilesOnly) {
  TestFolder folder;
  const std::string outside = folder.write("outside.txt", "o");
  auto run = runOf("flow: 1\nsteps:\n  - type: text\n  - type: view\n", Binding::text("x"),
                   FlowOptions{folder.path(), std::nullopt, false, false, {}});
  StepContext context(*run, run->flow().steps.back(), 2);
  // Provides only a path in the run's scratch space; the next line creates the file there.
  const std::string made = context.scratch("made.txt");
  std::ofstream(made) << "made";
  Steps::find("view")->run(
      StepRun{{{"value", Value::list({Value::file(made), Value::file(outside)})}}, {}, &context});
  const std::string saved = folder / "made.txt";
  // The scratch file is shown under its saved path, so the line still points to something the user
  // can open.
  EXPECT_EQ(shownLines(*run), (std::vector<std::string>{saved, outside}));
  // The outside file is shown but not counted as written.
  EXPECT_EQ(run->written(), std::vector<std::string>{saved});
  EXPECT_EQ(contents(saved), "made");
}

TEST(OutputSteps, FolderStepThroughTheEngine) {
  TestFolder folder;
  const std::string recording = folder.write("standup.m4a", "not really audio");
  struct Case {
    const char *name;
    std::string with;
    std::vector<std::string> files;
  };
  // Files are relative to the output folder, and an empty list means that nothing is saved. The
  // auto setting is switched off by false, 0 or "no" and read without regard to case, as "YES"
  // shows. The text starts with a heading, hence the .md extension throughout.
  const std::vector<Case> cases = {
      {"named after the input", "name: \"{{name}}_notes\"", {"standup_notes.md"}},
      {"auto false", "auto: false", {}},
      {"auto 0", "auto: 0", {}},
      {"auto no", "auto: \"no\"", {}},
      {"auto YES", "auto: \"YES\"", {"result.md"}},
      {"a without an a input", "name: \"{{a}}\"", {}},
      {"a subfolder", "folder: Receipts", {"Receipts/result.md"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A separate output folder per case keeps result.md free, so no case is pushed to a numbered
    // name.
    TestFolder out;
    // The case's setting is placed at the indentation of the last step's with block, so it has to
    // be a single "key: value" line.
    const std::string yaml = "flow: 1\nsteps:\n  - type: audio\n  - id: notes\n    type: template\n"
                             "    with:\n      template: \"# Notes\"\n  - type: folder\n"
                             "    uses:\n      value: notes.text\n    with:\n      " +
                             c.with + "\n";
    // The recording is bound as the run's input, and its name standup is what {{name}} turns into
    // in the first case.
    auto run = runOf(yaml, Binding::paths({recording}),
                     FlowOptions{out.path(), std::nullopt, false, false, {}});
    // The template step may not be built here: feed the folder step directly.
    StepContext context(*run, run->flow().steps.back(), 3);
    std::map<std::string, Param> params;
    // Copies only the settings written in the YAML; defaults of the step are not added, so the
    // cases also show how it acts when a setting is absent.
    for (const auto &[key, value] : run->flow().steps.back().with)
      params.insert_or_assign(key, value);
    Steps::find("folder")->run(
        StepRun{{{"value", Value::text("# Notes\n- one")}}, params, &context});
    std::vector<std::string> expected;
    for (const std::string &file : c.files)
      expected.push_back(out / file);
    // Compares whole paths, which also proves that the Receipts subfolder lies inside the output
    // folder.
    EXPECT_EQ(run->written(), expected);
  }
}

TEST(OutputSteps, TheEngineProtectsFilesAnInputStepBroughtIn) {
  TestFolder folder;
  // Both files come from the step's own settings, not from the command line.
  const std::string input = folder.write("out/result.txt", "from the settings");
  const std::string other = folder.write("other/result.txt", "the other one");
  const std::string yaml = "flow: 1\nsteps:\n  - type: files\n    with:\n      files: [\"" + input +
                           "\", \"" + other +
                           "\"]\n  - type: folder\n    uses:\n      value: files.files\n";
  // No binding is given and force is on, so the protection has to come from what the files step
  // puts out while the engine runs.
  auto run = runOf(yaml, std::nullopt, FlowOptions{folder / "out", std::nullopt, true, false, {}});
  const FlowReport report = Engine::run(*run, "protect");
  // The next check reads the second report entry, so the size has to be certain first.
  ASSERT_EQ(report.steps.size(), 2u);
  EXPECT_EQ(report.steps[1].status, FlowReport::Status::done);
  // The first is already in place; the second, under --force, steps aside instead of
  // replacing an input of the run.
  EXPECT_EQ(run->written(), std::vector<std::string>{folder / "out/result-2.txt"});
  // Force would otherwise have replaced this file with the second input of the same name.
  EXPECT_EQ(contents(input), "from the settings");
  EXPECT_EQ(contents(folder / "out/result-2.txt"), "the other one");
}

} // namespace
} // namespace folder_writer_tests
