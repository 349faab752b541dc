// The execution path over fake runners in a registry of the test's own: lookups, refusals
// before any download, batches, the skipped-file note, and pull.

#include "ProcessCapture.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "VelkorCLI/Commands/RunAndPull.hpp"
#include "VelkorCLI/Execution/Execute.hpp"
#include "VelkorCLI/RunError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace vkl::test {
namespace {

namespace fs = std::filesystem;

// A runner whose behaviour is told by its inputs: a path holding "broken" fails with a message
// that names it, one holding "unreadable" with one that does not.
class FakeRunner : public ModelRunner {
public:
  FakeRunner(std::string id, RunInputKind kind) : id_(std::move(id)), kind_(kind) {}
  std::string id() const override { return id_; }
  RunInputKind inputKind() const override { return kind_; }
  // Any value of `bad` trips this, since only its presence is tested. A bare `bad` without `=`
  // never becomes an option, so it passes; `BAD=1` is refused because keys are lower-cased.
  void validate(const RunArguments &arguments) const override {
    if (arguments.has("bad"))
      throw RunError("bad must not be given.");
  }
  bool isDownloaded() const override { return downloaded; }
  // As a text runner answers a blank text: without its model.
  bool needsModel(const std::string &input) const override {
    // The search covers the whole path, and for files that includes the fixture's folder, which
    // carries the test's name. A test with `blank`, `broken` or `unreadable` in its name, in that
    // case, would therefore change how each of its files behaves.
    return input.find("blank") == std::string::npos;
  }
  void download(const RunnerProgress &progress) const override {
    // Counted on entry, so an attempt that fails is counted as well.
    ++downloads;
    progress(0.25);
    progress(1.0);
    // The failure comes after progress has reached 1.0 and before the flag is set, so a failed
    // download leaves the runner not downloaded and a later run would have to try again.
    if (failDownload)
      throw RunError("the hub did not answer.");
    downloaded = true;
  }
  void run(const std::string &input, const RunArguments &, const Output &out) const override {
    // Recorded before the failures below, so `runs` tells which inputs reached the runner, not
    // which ones succeeded. Tests read an empty list as a refusal made before the runner was
    // called.
    runs.push_back(input);
    // The two messages differ on purpose: a batch puts the path in front of the second kind,
    // giving `<path>: the file is unreadable.`, and leaves the first as it is because the path is
    // already in it.
    if (input.find("broken") != std::string::npos)
      throw RunError("could not read " + input + ".");
    if (input.find("unreadable") != std::string::npos)
      throw RunError("the file is unreadable.");
    if (out.json)
      out.emit(nlohmann::json{{"input", input}});
    else
      out.line("ran " + input);
  }

  // These are mutable because the overrides that write them are const. Tests set `downloaded` and
  // `failDownload` directly and read `downloads` and `runs` afterwards.
  mutable bool downloaded = true;
  mutable std::atomic<int> downloads{0};
  mutable std::vector<std::string> runs;
  bool failDownload = false;

private:
  std::string id_;
  RunInputKind kind_;
};

// A runner that can answer about a set of files as a whole. `run` emits the key `one` and `runSet`
// the keys `set` and `batch`, so the printed JSON alone shows which of the two was called.
class SetFake : public SetRunner {
public:
  std::string id() const override { return "photos"; }
  RunInputKind inputKind() const override { return RunInputKind::visual; }
  bool isDownloaded() const override { return true; }
  void download(const RunnerProgress &) const override {}
  void run(const std::string &input, const RunArguments &, const Output &out) const override {
    out.emit(nlohmann::json{{"one", input}});
  }
  // Only the presence of the `has` option decides; its value is not looked at.
  bool asksSetQuestion(const RunArguments &arguments) const override {
    return arguments.has("has");
  }
  void runSet(const std::vector<std::string> &files, bool batch, const RunArguments &,
              const Output &out) const override {
    out.emit(nlohmann::json{{"set", files}, {"batch", batch}});
  }
};

// What one captured call left behind. `error` is empty when the body returned normally, which
// keeps that apart from an error with an empty message.
struct Captured {
  std::string out;
  std::string err;
  std::optional<std::string> error;
};

// Runs `body` with stdout and stderr captured and stdin from `input` (a pipe; /dev/null-like
// when empty), catching the error it ends with.
Captured capture(const std::function<void()> &body, Redirect::To stdoutTo = Redirect::To::pipe,
                 Redirect::To stderrTo = Redirect::To::pipe) {
  // The spacing state is shared by the whole process, while each expected output begins without a
  // blank line. Without the reset, what an earlier capture printed could change how this one
  // starts.
  Spacing::shared().reset();
  Captured captured;
  Redirect out(1, stdoutTo);
  Redirect err(2, stderrTo);
  // The error is caught while both streams are still redirected, so text written before the throw
  // is kept and can be compared along with the message. Only std::exception is caught; anything
  // else leaves this function and fails the test.
  try {
    body();
  } catch (const std::exception &error) {
    captured.error = error.what();
  }
  captured.err = err.finish();
  captured.out = out.finish();
  return captured;
}

class ExecutionTests : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    folder = fs::temp_directory_path() /
             ("vkl-exec-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
    // The fakes are registered by shared pointer, so a flag set through `audio` or `text` is seen
    // by the registry too. `faraway` and `later` have no runner here but are known ids: each leads
    // to its own refusal instead of "no model named".
    registry = RunnerRegistry({text, audio, set}, Runners::excludedReasons(),
                              {{"faraway", "needs a machine we do not have"}}, {"later"});
  }
  void TearDown() override { fs::remove_all(folder); }
  // Makes a one-byte file, with its parent folders, inside the test's folder and returns its path
  // in the form the expected messages and headers use.
  std::string touch(const std::string &name) {
    const fs::path path = folder / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path.string();
  }

  fs::path folder;
  // GoogleTest builds a new fixture for each test, so the counters and flags of these fakes start
  // fresh in every test but carry over between the cases of one table.
  std::shared_ptr<FakeRunner> text = std::make_shared<FakeRunner>("echo", RunInputKind::text);
  std::shared_ptr<FakeRunner> audio = std::make_shared<FakeRunner>("hear", RunInputKind::file);
  std::shared_ptr<SetFake> set = std::make_shared<SetFake>();
  RunnerRegistry registry;
  // Colour is part of what some tests compare, so a NO_COLOR inherited from the shell must not
  // reach them.
  ScopedEnvironment noColor{"NO_COLOR", std::nullopt};
};

TEST_F(ExecutionTests, RefusesBeforeAnyDownload) {
  // With neither model downloaded, a refusal that came too late would show up as a download count
  // above zero at the end of the test.
  audio->downloaded = false;
  text->downloaded = false;
  const std::string a = touch("a.wav"), b = touch("b.wav");
  struct Case {
    const char *name;
    std::function<void()> call;
    std::string message;
  };
  const Output out;
  // The message repeats the id as it was typed: `FarAway` is found under the key `faraway`, yet
  // the refusal says `FarAway`. The file and text checks depend on the runner's input kind, and an
  // empty file list for a text model is refused just like a full one.
  const Case cases[] = {
      {"unknown id", [&] { Execute::run("XYZ", std::string("hi"), {}, out, registry); },
       "no model named XYZ. Try `velkor models`."},
      {"catalog model without a runner",
       [&] { Execute::run("kurvo", std::string("x"), {}, out, registry); },
       "kurvo has no runner on this platform. `velkor info kurvo` shows where it runs."},
      {"unavailable here", [&] { Execute::run("FarAway", std::string("x"), {}, out, registry); },
       "FarAway does not run on Linux yet. It runs on macOS."},
      {"runner not built yet", [&] { Execute::run("later", std::string("x"), {}, out, registry); },
       "later cannot run yet: this build of velkor has no runner for it."},
      {"file model without a path", [&] { Execute::run("hear", std::nullopt, {}, out, registry); },
       "hear needs a file path."},
      {"text model given files",
       [&] { Execute::run("echo", std::vector<std::string>{a}, false, {}, out, registry); },
       "echo takes text, not files. Pass the text as --input, or pipe it in."},
      {"text model given no files",
       [&] { Execute::run("echo", std::vector<std::string>{}, false, {}, out, registry); },
       "echo takes text, not files. Pass the text as --input, or pipe it in."},
      {"option error",
       [&] { Execute::run("echo", std::string("hi"), RunArguments({"bad=1"}), out, registry); },
       "bad must not be given."},
      {"several with output",
       [&] {
         // One output name cannot serve two results, so the run stops here instead of letting the
         // second input compete with the first for `x.wav`.
         Execute::run("hear", {a, b}, false, RunArguments({"output=x.wav"}), out, registry);
       },
       "--output names one file. Run one input at a time, or let each output land beside its "
       "input."},
      {"several with transcript",
       [&] {
         // The key is given in capitals and the message shows it in lower case, because option
         // keys are folded before they are checked.
         Execute::run("hear", {a, b}, false, RunArguments({"TRANSCRIPT=t.srt"}), out, registry);
       },
       "--transcript belongs to one recording. Run one input at a time."},
      {"folder with format",
       [&] {
         // A folder counts as several inputs even though it is a single argument. This one holds
         // a.wav and b.wav.
         Execute::run("hear", {folder.string()}, false, RunArguments({"format=json"}), out,
                      registry);
       },
       "--format writes one document to stdout. Pass --json for one array, or run one input at a "
       "time."},
      {"several with a bad option",
       [&] {
         // Options are validated once, ahead of the batch. The error is therefore the runner's own
         // message and not "2 of 2 files failed".
         Execute::run("hear", {a, b}, false, RunArguments({"bad=1"}), out, registry);
       },
       "bad must not be given."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Captured result = capture(c.call);
    // The optional is compared with a plain string, so a call that ends without any error fails
    // here as well.
    EXPECT_EQ(result.error, c.message);
    EXPECT_EQ(result.out, "") << "stdout stays empty before the first result";
  }
  // The counters add up over the whole table, so one check after the loop covers all of the cases.
  EXPECT_EQ(audio->downloads, 0);
  EXPECT_EQ(text->downloads, 0);
  EXPECT_TRUE(audio->runs.empty());
}

TEST_F(ExecutionTests, TextComesFromTheArgumentOrPipedStdin) {
  // `ran` holds the exact text the runner must receive; when it is empty the call must be refused
  // without reaching the runner.
  struct Case {
    const char *name;
    std::optional<std::string> argument;
    std::string stdinText;
    std::optional<std::string> ran;
  };
  // An argument wins over stdin even when it is empty: `""` runs as an empty text and `ignored` is
  // not read in its place. Piped text loses the white space around it, so `"  pay my bills\n"`
  // runs as `pay my bills`. The UTF-16 row gives its length of 6 because a plain C string would
  // end at the first zero byte.
  const Case cases[] = {
      {"argument", "hello", "ignored", "hello"},
      {"empty argument is used", "", "ignored", ""},
      {"piped", std::nullopt, "  pay my bills\n", "pay my bills"},
      {"blank lines", std::nullopt, "\n\n", std::nullopt},
      {"unicode white space around", std::nullopt, "\u00a0\u3000pay my bills\u2028\u0085\n",
       "pay my bills"},
      {"only unicode white space", std::nullopt, "\u00a0\u2003\r\n", std::nullopt},
      {"nothing", std::nullopt, "", std::nullopt},
      // Bytes that are not UTF-8 are no text, as nothing piped is.
      {"one bad byte", std::nullopt, "bad \xff", std::nullopt},
      {"Latin-1", std::nullopt, "caf\xe9 cr\xe8me\n", std::nullopt},
      {"UTF-16 with its byte order mark", std::nullopt, std::string("\xff\xfeh\0i\0", 6),
       std::nullopt},
      {"only bad bytes", std::nullopt, "\xc0", std::nullopt},
      {"an argument that is not UTF-8 is the runner's to read", "caf\xe9", "ignored", "caf\xe9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // All the cases share one fake, so the inputs of the previous case must go before the exact
    // comparison below.
    text->runs.clear();
    // This has to stay alive until the capture has returned, since the run reads stdin inside it.
    StdinFrom stdinText(c.stdinText);
    const Captured result =
        capture([&] { Execute::run("ECHO", c.argument, {}, Output(), registry); });
    if (c.ran) {
      EXPECT_EQ(result.error, std::nullopt);
      EXPECT_EQ(text->runs, std::vector<std::string>{*c.ran});
      EXPECT_EQ(result.out, "ran " + *c.ran + "\n");
    } else {
      // The refusal names the model as typed, `ECHO`, although the lookup found `echo`.
      EXPECT_EQ(result.error, "ECHO needs text. Pass it as an argument or pipe it in.");
      EXPECT_TRUE(text->runs.empty());
    }
  }
}

TEST_F(ExecutionTests, AnInputThatNeedsNoModelIsNotDownloadedFor) {
  // Being undownloaded is what makes this test tell: `blank` must run with no download, and
  // `words` must then cause exactly one.
  text->downloaded = false;
  const Captured blank = capture([&] { Execute::run("echo", "blank", {}, Output(), registry); });
  EXPECT_EQ(blank.error, std::nullopt);
  EXPECT_EQ(blank.out, "ran blank\n");
  EXPECT_EQ(text->downloads, 0);
  const Captured full = capture([&] { Execute::run("echo", "words", {}, Output(), registry); });
  EXPECT_EQ(full.out, "ran words\n");
  EXPECT_EQ(text->downloads, 1);
}

TEST_F(ExecutionTests, UnderJSONANameThatIsNotUTF8IsRefusedBeforeItRuns) {
  // The byte 0xff cannot occur in UTF-8 but is allowed in a Linux file name.
  const std::string good = touch("good.wav"), bad = touch("bad\xff.wav");
  Output json;
  json.json = true;
  const std::string refusal =
      " has a name that is not UTF-8, which JSON cannot hold. Rename it, or run without --json.";
  audio->downloaded = false;
  const Captured one = capture([&] { Execute::run("hear", {bad}, false, {}, json, registry); });
  // The name is printed in escaped form, so the message itself is valid text even though the path
  // is not.
  EXPECT_EQ(one.error, escapedUTF8(bad) + refusal);
  EXPECT_EQ(one.out, "");
  EXPECT_TRUE(audio->runs.empty());
  EXPECT_EQ(audio->downloads, 0) << "refused before the download";

  // In a batch that input fails with the refusal alone, and the others still run.
  const Captured batch =
      capture([&] { Execute::run("hear", {folder.string()}, false, {}, json, registry); });
  EXPECT_EQ(batch.error, "1 of 2 files failed. The messages are above.");
  // The refusal already begins with the file's name, so the batch adds no second prefix. It goes
  // to stderr, and stdout still holds a complete array with the one good result.
  EXPECT_EQ(batch.err, escapedUTF8(bad) + refusal + "\n");
  EXPECT_EQ(nlohmann::json::parse(batch.out), nlohmann::json::array({{{"input", good}}}));
  // The earlier refusal left `runs` empty, so this also shows that the bad file was not handed to
  // the runner during the batch.
  EXPECT_EQ(audio->runs, std::vector<std::string>{good});

  // Option values are held to the same rule as file names: the input is good here, and the output
  // name alone brings the refusal.
  audio->runs.clear();
  const Captured option = capture([&] {
    Execute::run("hear", {good}, false, RunArguments({"output=out\xe9.srt"}), json, registry);
  });
  EXPECT_EQ(option.error,
            "--output out\\xE9.srt is not UTF-8, which JSON cannot hold. Run without --json.");
  EXPECT_TRUE(audio->runs.empty());

  // Without --json the name is no problem: nothing has to hold it.
  const Captured plain =
      capture([&] { Execute::run("hear", {bad}, false, {}, Output(), registry); });
  EXPECT_EQ(plain.error, std::nullopt);
  EXPECT_EQ(audio->runs, std::vector<std::string>{bad});
}

TEST_F(ExecutionTests, BatchesReportFailuresAndStillRunTheRest) {
  const std::string a = touch("a.wav"), bad = touch("unreadable.wav"), broken = touch("broken.wav");
  // A title-setting sequence and an eight-bit CSI in the name.
  const std::string titled = touch("broken\x1b]0;T\x07\xc2\x9b"
                                   "2J.wav");
  Output json;
  json.json = true;
  struct Case {
    const char *name;
    std::vector<std::string> inputs;
    Output out;
    std::string stdoutText;
    std::string stderrText;
    std::optional<std::string> error;
  };
  // A failing input keeps its place in the count and its header, as in `1/2` followed directly by
  // the blank line before `2/2`. Under --json it adds nothing to the array. In the last row ESC,
  // BEL and U+009B each become one U+FFFD, while printable characters such as `]0;T` stay.
  const Case cases[] = {
      {"one of two fails under --json",
       {a, bad},
       json,
       "[\n  {\n    \"input\" : \"" + a + "\"\n  }\n]\n",
       bad + ": the file is unreadable.\n",
       "1 of 2 files failed. The messages are above."},
      {"a message that names its path is not prefixed",
       {broken, a},
       Output(),
       broken + "  1/2\n\n" + a + "  2/2\n  ran " + a + "\n",
       "could not read " + broken + ".\n",
       "1 of 2 files failed. The messages are above."},
      {"text with headers",
       {a, a},
       Output(),
       a + "  1/2\n  ran " + a + "\n\n" + a + "  2/2\n  ran " + a + "\n",
       "",
       std::nullopt},
      {"a message whose name holds control characters",
       {titled, a},
       json,
       "[\n  {\n    \"input\" : \"" + a + "\"\n  }\n]\n",
       "could not read " + (folder / "broken\uFFFD]0;T\uFFFD\uFFFD2J.wav").string() + ".\n",
       "1 of 2 files failed. The messages are above."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Captured result =
        capture([&] { Execute::run("hear", c.inputs, false, {}, c.out, registry); });
    EXPECT_EQ(result.out, c.stdoutText);
    EXPECT_EQ(result.err, c.stderrText);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST_F(ExecutionTests, HeadersAreBoldAndDimWithColour) {
  const std::string a = touch("a.wav");
  // The dim colour depends on the theme, so it is fixed here: 87;96;106 is the value expected for
  // `light`. The path is bold, and the result line stays plain.
  ScopedEnvironment theme("VELKOR_THEME", "light");
  const Captured result =
      capture([&] { Execute::run("hear", {folder.string()}, false, {}, Output(), registry); },
              Redirect::To::terminal);
  EXPECT_EQ(result.out,
            "\x1b[1m" + a + "\x1b[0m  \x1b[38;2;87;96;106m1/1\x1b[0m\n  ran " + a + "\n")
      << "a folder of one file is a batch of one";
}

TEST_F(ExecutionTests, SkippedFilesAreNotedOnStderrUnlessQuiet) {
  touch("a.wav");
  for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt"})
    touch(name);
  Output json;
  json.json = true;
  Output quiet;
  quiet.quiet = true;
  // Five names are listed and the rest counted: seven skipped files give five names and "2 more".
  const std::string note = "Skipped 7 files, not audio or video: a.txt, b.txt, c.txt, d.txt, "
                           "e.txt, and 2 more.\n";
  EXPECT_EQ(
      capture([&] { Execute::run("hear", {folder.string()}, false, {}, json, registry); }).err,
      note);
  const Captured silent =
      capture([&] { Execute::run("hear", {folder.string()}, false, {}, quiet, registry); });
  // Quiet drops the note but not the headers, which belong to the result on stdout.
  EXPECT_EQ(silent.err, "");
  EXPECT_NE(silent.out.find("  1/1\n"), std::string::npos) << "headers still print under --quiet";

  struct Case {
    std::vector<std::string> skipped;
    RunInputKind kind;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {{}, RunInputKind::file, std::nullopt},
      {{"x.txt"}, RunInputKind::image, "Skipped x.txt, not an image."},
      {{"x.txt", "sub/y.doc"},
       RunInputKind::visual,
       "Skipped 2 files, not an image or video: x.txt, sub/y.doc."},
  };
  for (const Case &c : cases) {
    // The note is built from the `skipped` list and the kind alone, so nothing else is filled in.
    // One file is named without a count, two get a count and a list, and none gives no note. The
    // returned text has no line end.
    Inputs::Expanded expanded;
    expanded.skipped = c.skipped;
    EXPECT_EQ(Execute::skippedNote(expanded, c.kind), c.note);
  }
}

TEST_F(ExecutionTests, SetQuestionsTakeTheSetRoad) {
  const std::string a = touch("a.jpg");
  Output json;
  json.json = true;
  // With `has` given, a single file still goes to `runSet`, with `batch` false, and its answer is
  // a bare object, not an array. The keys come out sorted, so `batch` precedes `set`.
  const Captured asked = capture(
      [&] { Execute::run("photos", {a}, false, RunArguments({"has=dog"}), json, registry); });
  EXPECT_EQ(asked.out, "{\n  \"batch\" : false,\n  \"set\" : [\n    \"" + a + "\"\n  ]\n}\n");
  // The same file without the option goes through the ordinary `run`.
  const Captured single = capture([&] { Execute::run("photos", {a}, false, {}, json, registry); });
  EXPECT_EQ(single.out, "{\n  \"one\" : \"" + a + "\"\n}\n");
}

TEST_F(ExecutionTests, DownloadsOnceWithAProgressLineOnATerminal) {
  audio->downloaded = false;
  const std::string a = touch("a.wav");
  // The progress line is looked for on stderr as a terminal; stdout stays a pipe and carries only
  // the result.
  const Captured first = capture([&] { Execute::run("hear", {a}, false, {}, Output(), registry); },
                                 Redirect::To::pipe, Redirect::To::terminal);
  EXPECT_EQ(audio->downloads, 1);
  EXPECT_NE(first.err.find("downloading hear"), std::string::npos) << first.err;
  // The last five bytes are a carriage return and ESC [2K, which erases the line, so the result
  // does not land behind leftover progress text.
  EXPECT_EQ(first.err.substr(first.err.size() - 5), "\r\x1b[2K") << "cleared after the download";
  // The first run set the fake's `downloaded` flag, so this one neither downloads nor writes
  // anything to stderr.
  const Captured second = capture([&] { Execute::run("hear", {a}, false, {}, Output(), registry); },
                                  Redirect::To::pipe, Redirect::To::terminal);
  EXPECT_EQ(audio->downloads, 1);
  EXPECT_EQ(second.err, "");

  audio->downloaded = false;
  audio->failDownload = true;
  const Captured failed =
      capture([&] { Execute::run("hear", {a}, false, {}, Output(), registry); });
  // The runner's own message arrives unchanged, and the run does not go on to print a result.
  EXPECT_EQ(failed.error, "the hub did not answer.");
  EXPECT_EQ(failed.out, "");
}

TEST_F(ExecutionTests, PullReportsWhetherItDownloaded) {
  audio->downloaded = false;
  GlobalOptions plain;
  GlobalOptions json;
  json.json = true;
  struct Case {
    const char *name;
    Pull pull;
    std::string out;
    int downloads;
  };
  // The cases build on one another, and `downloads` is a running total: the first pull raises it
  // to 1 and the other two must leave it there. The JSON `downloaded` is true although the last
  // case fetched nothing, so it tells the state after the pull. The output shows the runner's own
  // id, `hear`, however it was typed.
  const Case cases[] = {
      {"first pull", {"Hear", plain}, "ready  hear is downloaded.\n", 1},
      {"second pull", {"hear", plain}, "ready  hear was already downloaded.\n", 1},
      {"json", {"HEAR", json}, "{\n  \"downloaded\" : true,\n  \"model\" : \"hear\"\n}\n", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Captured result = capture([&] { c.pull.run(registry); });
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(audio->downloads, c.downloads);
  }
  // Cleared so that the next pull downloads again. The colour of `ready` differs between the two
  // outcomes: 173;180;156 after a download and 154;165;161 when the model was already there.
  audio->downloaded = false;
  ScopedEnvironment theme("VELKOR_THEME", "dark");
  const Captured painted = capture(
      [&] {
        Pull{"hear", plain}.run(registry);
      },
      Redirect::To::terminal);
  EXPECT_EQ(painted.out, "\x1b[38;2;173;180;156mready\x1b[0m  hear is downloaded.\n");
  const Captured again = capture(
      [&] {
        Pull{"hear", plain}.run(registry);
      },
      Redirect::To::terminal);
  EXPECT_EQ(again.out, "\x1b[38;2;154;165;161mready\x1b[0m  hear was already downloaded.\n");
  const Captured unknown = capture([&] { Pull{"nope", plain}.run(registry); });
  EXPECT_EQ(unknown.error, "no model named nope. Try `velkor models`.");
  EXPECT_EQ(unknown.out, "");
}

TEST_F(ExecutionTests, RunTakesFilesOrInputAndOptions) {
  const std::string a = touch("a.wav");
  struct Case {
    const char *name;
    vkl::Run run;
    std::optional<std::string> error;
  };
  // The rows are filled by position: id, --input text, files, a flag, options, global options. A
  // file given to a text model is refused even when --input is there too. `bad` without `=` is
  // dropped as an option, so that run succeeds, while `BAD=1` reaches the runner's check.
  const Case cases[] = {
      {"file model without input or file",
       {"hear", std::nullopt, {}, false, {}, {}},
       "hear needs a file path."},
      {"text model with a file",
       {"echo", std::string("hi"), {a}, false, {}, {}},
       "echo takes text, not files. Pass the text as --input, or pipe it in."},
      {"id any case", {"Echo", std::string("hi"), {}, false, {"bad"}, {}}, std::nullopt},
      {"option", {"echo", std::string("hi"), {}, false, {"BAD=1"}, {}}, "bad must not be given."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capture([&] { c.run.run(registry); }).error, c.error);
  }
}

} // namespace
} // namespace vkl::test
