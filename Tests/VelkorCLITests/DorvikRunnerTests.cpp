// The dorvik runner over scripted diarizations of a real recording: settings, documents,
// speaker files on stdout and on disk, and the summary for a person.

#include "AudioFixtures/Media.hpp"
#include "Dorvik/DorvikError.hpp"
#include "DorvikModels/DorvikModels.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorRunners/DorvikRunner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vkl {
namespace {

namespace fs = std::filesystem;
using test::Redirect;

// Stands in for the diarization model: it returns the scripted turns whatever audio arrives, and
// records what the runner passed in. isDownloaded is true from the start, so download only counts
// calls, and a test can check that none was made.
class ScriptedDorvik final : public DorvikRunner::Model {
public:
  // The duration defaults to 46 seconds although the fixture's recording lasts 2. A 46 in a
  // document or report therefore comes from the diarization, not from the audio file.
  explicit ScriptedDorvik(std::vector<dorvik::Turn> turns, double duration = 46)
      : turns_(std::move(turns)), duration_(duration) {}
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override { ++downloads; }
  dorvik::Diarization diarize(const std::vector<float> &samples, double rate) override {
    sampleRate = rate;
    sampleCount = samples.size();
    // The rate and count are stored before this throw, so a test can still check what audio
    // reached the model after a failed run.
    if (fail)
      throw DorvikError::predictionFailed("scripted failure");
    return dorvik::Diarization(turns_, duration_);
  }
  bool fail = false;
  int downloads = 0;
  double sampleRate = 0;
  std::size_t sampleCount = 0;

private:
  std::vector<dorvik::Turn> turns_;
  double duration_;
};

// Runs the body with stdout sent to a pipe or a terminal and returns what was printed. An
// exception that leaves the body skips finish and loses the text, so tests that want both the
// error and the output call runError inside the body.
template <class Body> std::string captured(Redirect::To to, const Body &body) {
  // Spacing is shared state, so it is reset before each capture; otherwise one capture's text
  // could depend on what an earlier one printed.
  Spacing::shared().reset();
  Redirect out(1, to);
  body();
  return out.finish();
}

Output jsonOutput() {
  Output out;
  out.json = true;
  return out;
}

RunArguments options(const std::vector<std::string> &pairs) { return RunArguments(pairs); }

// Gives an empty string for a file that cannot be opened, so a missing file and an empty one look
// alike here. Tests that care about existence ask the filesystem.
std::string readText(const fs::path &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces earlier content. The temporary stream closes at the end of the statement, so the text
// is on disk before the next line runs.
void writeText(const fs::path &path, const std::string &text) { std::ofstream(path) << text; }

// Turns a RunError into its message, and a normal return into "(no error)", so that success and
// failure can be compared as strings. Other exception types pass through and fail the test.
std::string runError(const std::function<void()> &body) {
  try {
    body();
  } catch (const RunError &error) {
    return error.what();
  }
  return "(no error)";
}

const std::vector<dorvik::Turn> kTwoSpeakers{{0, 4.9, 0}, {5, 9, 1}, {9.5, 20, 0}};

// GoogleTest builds a new fixture for each test, so each starts with its own scratch folder,
// recording and cache folder, and file names such as talk-2.rttm cannot come from another test.
class DorvikRunnerTest : public ::testing::Test {
protected:
  void SetUp() override {
    recording = (scratch / "talk.wav").string();
    // Two seconds at 16000 Hz make 32000 samples, the count that the failure test expects the
    // model to receive.
    fixtures::writeTestAudio(recording, 2.0, 16000);
    ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }
  // Returns a shared pointer so that a test can hand the model to a runner, keep its own
  // reference, then change the fail flag or read the counters between runs.
  std::shared_ptr<ScriptedDorvik> model(std::vector<dorvik::Turn> turns = kTwoSpeakers) {
    return std::make_shared<ScriptedDorvik>(std::move(turns));
  }
  modelwriter::ScratchFolder scratch;
  std::string recording;
};

TEST_F(DorvikRunnerTest, RowAndSettingsRefuseBadOptionsBeforeAnyDownload) {
  const DorvikRunner runner(model());
  EXPECT_EQ(runner.id(), "dorvik");
  EXPECT_EQ(runner.emits(), "speakers");
  EXPECT_EQ(runner.accepts(), (std::vector<Intake>{{"transcript", "transcript"}}));
  // An assertion rather than an expectation, because the indexing below would run past the end of
  // a shorter list.
  ASSERT_EQ(runner.options().size(), 7u);
  EXPECT_EQ(runner.options()[0].name, "names");
  EXPECT_EQ(runner.options()[6].name, "force");

  const std::string extension =
      "--output needs an extension that names the format: rttm, json, srt, vtt, or txt.";
  struct Case {
    const char *name;
    std::vector<std::string> options;
    std::string error; // empty: accepted
  };
  // NaN is neither below 0 nor above 1, so a check that only looks for values outside the range
  // would let it through; these rows pin that it is refused. Infinity is refused for min-share but
  // accepted for join, where it means joining across any pause. Format names and extensions match
  // in any case: SRT is reported as srt, while the unknown CSV is echoed as typed. The extension
  // comes from the last path component, so a.rttm/talk has none.
  const Case cases[] = {
      {"min-share above 1", {"min-share=1.5"}, "min-share must be between 0 and 1."},
      {"min-share below 0", {"min-share=-0.1"}, "min-share must be between 0 and 1."},
      {"min-share 1", {"min-share=1"}, ""},
      {"min-share not a number", {"min-share=abc"}, ""},
      {"min-share nan", {"min-share=nan"}, "min-share must be between 0 and 1."},
      {"min-share infinity", {"min-share=inf"}, "min-share must be between 0 and 1."},
      {"negative join", {"join=-1"}, "join must be 0 seconds or more."},
      {"join 0", {"join=0"}, ""},
      {"join nan", {"join=NAN"}, "join must be 0 seconds or more."},
      {"join negative infinity", {"join=-inf"}, "join must be 0 seconds or more."},
      {"join across every pause", {"join=inf"}, ""},
      {"format CSV",
       {"format=CSV"},
       "format must be one of text, json, rttm, srt, vtt, txt, not CSV."},
      {"format SRT without transcript",
       {"format=SRT"},
       "srt is a transcript format. Pass --transcript, or run `velkor sayla --speakers` to "
       "transcribe and label in one go."},
      {"format SRT with transcript", {"format=SRT", "transcript=t.srt"}, ""},
      {"format RTTM", {"format=RTTM"}, ""},
      {"output .text", {"output=talk.text"}, extension},
      {"output without extension", {"output=talk"}, extension},
      {"output in a dotted folder without extension", {"output=a.rttm/talk"}, extension},
      {"output .TXT with transcript", {"output=talk.TXT", "transcript=t.srt"}, ""},
      {"output .vtt without transcript",
       {"output=talk.vtt"},
       "vtt is a transcript format. Pass --transcript, or run `velkor sayla --speakers` to "
       "transcribe and label in one go."},
      {"the first failure wins", {"join=-1", "min-share=2"}, "min-share must be between 0 and 1."},
  };
  // Only validate is called, so the refusals need neither a recording nor a model run. In the last
  // row join is typed first but min-share is reported, so the order of the checks decides, not the
  // order of the options.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runError([&] { runner.validate(options(c.options)); }),
              c.error.empty() ? "(no error)" : c.error);
  }
}

TEST_F(DorvikRunnerTest, MissingRecordingAndFailuresName) {
  const std::string missing = (scratch / "x.wav").string();
  auto scripted = model();
  // Both the path and join=-1 are wrong here, and the missing file is the one reported.
  EXPECT_EQ(runError([&] { DorvikRunner(scripted).run(missing, options({"join=-1"}), Output()); }),
            "no file at " + missing + ".");
  EXPECT_EQ(scripted->downloads, 0);

  const std::string noise = (scratch / "noise.wav").string();
  // The file exists and has an audio extension, so it gets past the existence check and fails only
  // when its content is read as audio.
  writeText(noise, "this is no recording");
  EXPECT_EQ(runError([&] { DorvikRunner(scripted).run(noise, RunArguments(), jsonOutput()); }),
            "could not read the audio in " + noise + ".");

  scripted->fail = true;
  EXPECT_EQ(runError([&] { DorvikRunner(scripted).run(recording, RunArguments(), jsonOutput()); }),
            "could not label the speakers in " + recording + ": " +
                DorvikError::predictionFailed("scripted failure").what());
  // These values were recorded by the run that failed just above. The tolerance of 400 samples is
  // 25 ms at 16000 Hz.
  EXPECT_EQ(scripted->sampleRate, 16000);
  EXPECT_NEAR(static_cast<double>(scripted->sampleCount), 32000, 400);
}

TEST_F(DorvikRunnerTest, JsonDocumentWithAndWithoutATranscript) {
  // Parsing the whole capture also checks that stdout holds the JSON document and nothing else,
  // since any stray text would make parse throw.
  const auto document = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    DorvikRunner(model()).run(recording, options({"names=Host,Guest"}), jsonOutput());
  }));
  std::vector<std::string> keys;
  for (const auto &item : document.items())
    keys.push_back(item.key());
  // nlohmann::json keeps object keys sorted, so this list is alphabetical whatever order the
  // runner wrote them in. It also shows that "lines" is absent without a transcript.
  EXPECT_EQ(keys, (std::vector<std::string>{"durationSec", "files", "input", "loadSec",
                                            "processingSec", "speakerCount", "speakers", "turns"}));
  EXPECT_EQ(document["input"], recording);
  EXPECT_EQ(document["durationSec"], 46);
  EXPECT_EQ(document["speakerCount"], 2);
  EXPECT_EQ(document["files"], nlohmann::json::object());
  // The share is 15.4 / 46 = 0.3348, rounded to three places. The name is the first entry of the
  // names option, matched to speaker 0 by position.
  EXPECT_EQ(
      document["speakers"][0],
      nlohmann::json(
          {{"speaker", 0}, {"name", "Host"}, {"seconds", 15.4}, {"share", 0.335}, {"turns", 2}}));
  // The turn of speaker 1 between them keeps speaker 0's two turns apart.
  EXPECT_EQ(document["turns"], nlohmann::json::parse(R"([{"start":0,"end":4.9,"speaker":0},
                                                         {"start":5,"end":9,"speaker":1},
                                                         {"start":9.5,"end":20,"speaker":0}])"));

  // A cue far from every turn takes the previous line's speaker; the first such cue speaker 0.
  const fs::path transcript = scratch / "talk.srt";
  // The last turn ends at 20 seconds, so the cues at 30 and 40 touch no turn, while the cue at 6
  // lies inside speaker 1's turn from 5 to 9. The cues are deliberately out of time order.
  writeText(transcript, "1\n00:00:30,000 --> 00:00:31,000\nFar away.\n\n"
                        "2\n00:00:06,000 --> 00:00:07,000\nGuest talks.\n\n"
                        "3\n00:00:40,000 --> 00:00:41,000\nStill far.\n");
  const auto labelled = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    DorvikRunner(model()).run(recording, options({"transcript=" + transcript.string()}),
                              jsonOutput());
  }));
  ASSERT_TRUE(labelled.contains("lines"));
  // The lines keep the order of the file and are not sorted by time. The cue at 40 takes speaker 1
  // from the line before it in the file; the cue at 30 has no line before it and falls back to
  // speaker 0.
  EXPECT_EQ(labelled["lines"], nlohmann::json::parse(R"([
      {"start":30,"end":31,"speaker":0,"text":"Far away."},
      {"start":6,"end":7,"speaker":1,"text":"Guest talks."},
      {"start":40,"end":41,"speaker":1,"text":"Still far."}])"));

  // An SRT transcript without cues fails with the transcript's own message.
  const fs::path empty = scratch / "empty.srt";
  writeText(empty, "");
  const std::string error = runError([&] {
    DorvikRunner(model()).run(recording, options({"transcript=" + empty.string()}), jsonOutput());
  });
  // The message carries only the file name, although the option held the full path.
  EXPECT_EQ(error, "no timed lines in empty.srt");
}

TEST_F(DorvikRunnerTest, WordTimesFromAJsonTranscriptMakeTheLines) {
  const fs::path transcript = scratch / "talk.json";
  // The single sentence runs from 0 to 9 and spans both speakers, so it could not be labelled
  // correctly as a whole. The word times allow the split: the first two words fall in the turn
  // from 0 to 4.9, and "Yes." in the turn from 5 to 9.
  writeText(transcript, R"({"sentences":[{"start":0,"end":9,"text":"Hi there. Yes."}],
      "words":[{"start":0,"end":1,"text":"Hi"},{"start":1,"end":2,"text":"there."},
               {"start":6,"end":7,"text":"Yes."}]})");
  const auto labelled = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    DorvikRunner(model()).run(recording, options({"transcript=" + transcript.string()}),
                              jsonOutput());
  }));
  // A line's times come from its first and last word, so the first ends at 2 and not at the
  // sentence's 9.
  EXPECT_EQ(labelled["lines"], nlohmann::json::parse(R"([
      {"start":0,"end":2,"speaker":0,"text":"Hi there."},
      {"start":6,"end":7,"speaker":1,"text":"Yes."}])"));
  const std::string text = captured(Redirect::To::pipe, [&] {
    DorvikRunner(model()).run(
        recording, options({"transcript=" + transcript.string(), "format=txt", "names=A,B"}),
        Output());
  });
  // In txt a blank line separates the speakers' paragraphs, and the file's text goes to stdout
  // when no output is given.
  EXPECT_EQ(text, "A: Hi there.\n\nB: Yes.\n");
}

TEST_F(DorvikRunnerTest, OutputFileStepsAsideUnlessForced) {
  const std::string target = (scratch / "talk.rttm").string();
  // Runs with the same target each time and returns the parsed document, so successive calls
  // differ only in the extra options and in the files already on disk.
  const auto run = [&](std::vector<std::string> extra) {
    extra.push_back("output=" + target);
    return nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
      DorvikRunner(model()).run(recording, options(extra), jsonOutput());
    }));
  };
  // RTTM holds a start and a length, not an end: the turn from 9.5 to 20 becomes 9.500 10.500.
  // Default speaker names count from 1, so speaker 0 is Speaker_1.
  const std::string rttm = "SPEAKER talk 1 0.000 4.900 <NA> <NA> Speaker_1 <NA> <NA>\n"
                           "SPEAKER talk 1 5.000 4.000 <NA> <NA> Speaker_2 <NA> <NA>\n"
                           "SPEAKER talk 1 9.500 10.500 <NA> <NA> Speaker_1 <NA> <NA>\n";
  EXPECT_EQ(run({})["files"], nlohmann::json({{"rttm", target}}));
  EXPECT_EQ(readText(target), rttm);
  const std::string second = (scratch / "talk-2.rttm").string();
  EXPECT_EQ(run({})["files"], nlohmann::json({{"rttm", second}}));
  EXPECT_EQ(readText(second), rttm);
  // The marker text proves that the forced run really rewrites the file, as the earlier runs had
  // already left the same RTTM there.
  writeText(target, "old");
  EXPECT_EQ(run({"force=true"})["files"], nlohmann::json({{"rttm", target}}));
  EXPECT_EQ(readText(target), rttm);
  // Both talk.rttm and talk-2.rttm exist by now, so a forced run that still stepped aside would
  // have created this file.
  EXPECT_FALSE(fs::exists(scratch / "talk-3.rttm"));

  // A JSON file holds an empty files map, while stdout names the file.
  const std::string jsonTarget = (scratch / "out.json").string();
  const auto printed = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    DorvikRunner(model()).run(recording, options({"output=" + jsonTarget}), jsonOutput());
  }));
  EXPECT_EQ(printed["files"], nlohmann::json({{"json", jsonTarget}}));
  const auto written = nlohmann::json::parse(readText(jsonTarget));
  EXPECT_EQ(written["files"], nlohmann::json::object());
  EXPECT_EQ(written["turns"], printed["turns"]);
}

TEST_F(DorvikRunnerTest, OutputPathsAreReportedAbsoluteAsTypedOrStepped) {
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. The results are collected first and
  // compared after it is restored.
  fs::current_path(scratch.path());
  std::vector<nlohmann::json> files;
  // The first run creates the file and the other two find it taken. "./talk.rttm" names the same
  // target, so it steps to talk-3, and the reported path no longer contains the "./".
  for (const char *typed : {"talk.rttm", "talk.rttm", "./talk.rttm"})
    files.push_back(nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
      DorvikRunner(model()).run(recording, options({std::string("output=") + typed}), jsonOutput());
    }))["files"]);
  fs::current_path(previous);
  EXPECT_EQ(files[0], nlohmann::json({{"rttm", (scratch / "talk.rttm").string()}}));
  EXPECT_EQ(files[1], nlohmann::json({{"rttm", (scratch / "talk-2.rttm").string()}}));
  EXPECT_EQ(files[2], nlohmann::json({{"rttm", (scratch / "talk-3.rttm").string()}}));
}

TEST_F(DorvikRunnerTest, OutputNamingTheRecordingIsRefusedAndNothingWritten) {
  // The folder must exist for the path through sub/.. below to resolve to the recording on disk.
  fs::create_directory(scratch / "sub");
  // The recording under a name whose extension is a format, so that only the same-file
  // check can refuse it.
  fs::copy_file(recording, scratch / "talk.json");
  const std::string asJson = (scratch / "talk.json").string();
  fs::create_symlink(asJson, scratch / "link.json");
  // A hard link has a path of its own that resolves to nothing else, so comparing resolved paths
  // would miss it; only the identity of the file reveals it. The symbolic link, by contrast, can
  // be found by resolving.
  fs::create_hard_link(asJson, scratch / "hard.json");
  const std::string copy = readText(asJson);
  for (const std::string &output :
       {asJson, (scratch / "sub" / ".." / "talk.json").string(), (scratch / "link.json").string(),
        (scratch / "hard.json").string()}) {
    SCOPED_TRACE(output);
    const std::string printed = captured(Redirect::To::pipe, [&] {
      // The error is caught inside the capture, so the text printed before the refusal can be
      // checked as well.
      EXPECT_EQ(runError([&] {
                  DorvikRunner(model()).run(asJson, options({"output=" + output}), jsonOutput());
                }),
                "the output would replace the input. Choose another --output.");
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(readText(asJson), copy);
    // The target exists, so without the refusal the usual stepping aside would pick a numbered
    // name. The refusal has to come before that.
    EXPECT_FALSE(fs::exists(scratch / "talk-2.json"));
  }
}

TEST_F(DorvikRunnerTest, StdoutFormatsAndTheTextReport) {
  const std::string rttm = captured(Redirect::To::pipe, [&] {
    Output quiet;
    quiet.quiet = true;
    DorvikRunner(model()).run(recording, options({"format=rttm"}), quiet);
  });
  // One line per joined turn; --quiet leaves the file's text on stdout.
  EXPECT_EQ(rttm, "SPEAKER talk 1 0.000 4.900 <NA> <NA> Speaker_1 <NA> <NA>\n"
                  "SPEAKER talk 1 5.000 4.000 <NA> <NA> Speaker_2 <NA> <NA>\n"
                  "SPEAKER talk 1 9.500 10.500 <NA> <NA> Speaker_1 <NA> <NA>\n");

  const std::string report = captured(Redirect::To::pipe, [&] {
    Output quiet;
    quiet.quiet = true;
    // The shares are 41 / 46 = 89.1% and 4.9 / 46 = 10.7%. The summary puts the longest speaker
    // first, while the turn list below it stays in time order. Clock times round to whole seconds,
    // so 4.9 shows as 0:05, but the length keeps its decimal.
    DorvikRunner(model({{0, 4.9, 0}, {5, 46, 1}})).run(recording, options({"join=0"}), quiet);
  });
  EXPECT_EQ(report, "2 speakers in 46 seconds\n"
                    "Speaker 2      41s   89%\n"
                    "Speaker 1     4.9s   11%\n"
                    "\n"
                    "0:00 to 0:05  Speaker 1  4.9s\n"
                    "0:05 to 0:46  Speaker 2  41s\n");

  // With no turns the text report is one sentence, without a summary of zero speakers. The JSON
  // document below keeps its shape instead, with empty arrays.
  const std::string none = captured(Redirect::To::pipe, [&] {
    DorvikRunner(model({})).run(recording, RunArguments(), Output());
  });
  EXPECT_EQ(none, "no speech to label\n");
  const auto empty = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    DorvikRunner(model({})).run(recording, RunArguments(), jsonOutput());
  }));
  EXPECT_EQ(empty["speakerCount"], 0);
  EXPECT_EQ(empty["speakers"], nlohmann::json::array());
  EXPECT_EQ(empty["turns"], nlohmann::json::array());

  // On a terminal: colour, the closing note.
  const std::string terminal = captured(Redirect::To::terminal, [&] {
    DorvikRunner(model({{0, 4.9, 0}})).run(recording, RunArguments(), Output());
  });
  EXPECT_NE(terminal.find("\x1b[1m1 speaker\x1b[0m"), std::string::npos) << terminal;
  // The measured processing time follows this text and differs between runs, so only the fixed
  // beginning is searched for.
  EXPECT_NE(terminal.find("Dorvik labeled 46 seconds in "), std::string::npos) << terminal;
}

TEST_F(DorvikRunnerTest, TextReportColoursOnATerminal) {
  // By convention NO_COLOR switches colour off, and the exact codes expected below depend on the
  // theme, so neither may come from the environment of whoever runs the tests.
  const test::ScopedEnvironment noColor("NO_COLOR", std::nullopt);
  const test::ScopedEnvironment theme("VELKOR_THEME", "dark");
  const std::string terminal = captured(Redirect::To::terminal, [&] {
    DorvikRunner(model({{0, 4.9, 0}})).run(recording, RunArguments(), Output());
  });
  const std::string muted = "\x1b[38;2;154;165;161m";
  // Column widths count visible characters only: the padding before 4.9s is the same as in the
  // plain report, although escape codes surround the name.
  const std::string report =
      "\x1b[1m1 speaker\x1b[0m" + muted + " in 46 seconds\x1b[0m\n" +
      "\x1b[1m\x1b[38;2;195;211;206mSpeaker 1\x1b[0m\x1b[0m     4.9s  " + muted + " 11%\x1b[0m\n" +
      "\n" + "\x1b[38;2;28;82;93m0:00 to 0:05\x1b[0m  Speaker 1  " + muted + "4.9s\x1b[0m\n";
  // Only the beginning is compared exactly, because the closing note after it contains a measured
  // time.
  EXPECT_EQ(terminal.substr(0, report.size()), report) << terminal;
  EXPECT_NE(terminal.find("Dorvik labeled 46 seconds in "), std::string::npos) << terminal;
}

TEST(SpeakerPrintingTests, ScriptWrapsToTheTerminalAfterAPaddedStamp) {
  const std::vector<SpokenLine> lines{{1, 2, 0, "one two three four five six seven eight"},
                                      {600, 601, 0, "x"}};
  struct Case {
    const char *name;
    const char *columns;
    std::string out;
  };
  // The widest stamp, 10:00, takes 5 columns and 2 spaces follow, so text starts at column 7 and
  // 31 columns leave 24 for it. "one two three four five" is 23 characters, and " six" would make
  // 27, so it wraps there. With 10 columns only 3 would remain, so the minimum of 24 gives the
  // same result.
  const Case cases[] = {
      {"24 columns of text", "31",
       "Speaker 1\n0:01   one two three four five\n       six seven eight\n10:00  x\n"},
      {"never below 24", "10",
       "Speaker 1\n0:01   one two three four five\n       six seven eight\n10:00  x\n"},
      {"a wide terminal", "200",
       "Speaker 1\n0:01   one two three four five six seven eight\n10:00  x\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScopedEnvironment columns("COLUMNS", c.columns);
    // Both lines belong to speaker 0, so one header covers them despite the gap of almost ten
    // minutes.
    EXPECT_EQ(captured(Redirect::To::pipe, [&] { Output().script(lines, {}); }), c.out);
  }
  EXPECT_EQ(captured(Redirect::To::pipe, [&] { Output().script({}, {}); }), "");
  // In JSON mode the script prints nothing, so stdout stays free for the document.
  EXPECT_EQ(captured(Redirect::To::pipe, [&] { jsonOutput().script(lines, {}); }), "");
}

TEST(SpeakerPrintingTests, SummaryPadsNamesAndRightAlignsTheTimes) {
  // The name column is as wide as the longest name, here 9 characters. Times are right-aligned in
  // 7 columns and percentages in 4, which leaves room for 100%.
  const std::vector<SpeakerSummary> two{{0, "Host", 28, 0.62, 1}, {1, "Speaker 2", 3.5, 0.05, 2}};
  EXPECT_EQ(captured(Redirect::To::pipe, [&] { Output().speakerSummary(two, 46); }),
            std::string("2 speakers in 46 seconds\n") + "Host     " + "  " + "    28s" + "  " +
                " 62%\n" + "Speaker 2" + "  " + "   3.5s" + "  " + "  5%\n");
  EXPECT_EQ(captured(Redirect::To::pipe,
                     [&] {
                       // 61 seconds appear as "1m 1s" in the row but as "1 minute" in the heading,
                       // which drops the odd second.
                       Output().speakerSummary({{0, "A", 61, 1, 1}}, 61);
                     }),
            "1 speaker in 1 minute\nA" + std::string("  ") + "  1m 1s  100%\n");
  EXPECT_EQ(captured(Redirect::To::pipe, [&] { Output().speakerSummary({}, 0); }),
            "0 speakers in 0 seconds\n");
}

TEST_F(DorvikRunnerTest, ScriptPrintsOneHeaderPerSpeakerChange) {
  const fs::path transcript = scratch / "talk.srt";
  writeText(transcript, "1\n00:00:01,000 --> 00:00:02,000\nHello.\n\n"
                        "2\n00:00:02,000 --> 00:00:03,000\nWelcome.\n\n"
                        "3\n00:00:06,000 --> 00:00:07,000\nThanks.\n");
  const std::string script = captured(Redirect::To::pipe, [&] {
    DorvikRunner(model()).run(
        recording, options({"transcript=" + transcript.string(), "names=Host,Guest"}), Output());
  });
  // 15.4 / 46 is 33.48%, which would round to 33; the 34% comes from the share already rounded to
  // 0.335. The first two cues fall in speaker 0's turn and share one header, and a blank line
  // comes before the next speaker.
  EXPECT_EQ(script, "2 speakers in 46 seconds\n"
                    "Host       15s   34%\n"
                    "Guest     4.0s    9%\n"
                    "\n"
                    "Host\n"
                    "0:01  Hello.\n"
                    "0:02  Welcome.\n"
                    "\n"
                    "Guest\n"
                    "0:06  Thanks.\n");
}

TEST_F(DorvikRunnerTest, TranscriptFromStdinIsRemovedOnEveryPath) {
  const fs::path temporary = scratch / "tmp";
  fs::create_directory(temporary);
  // Temporary files go to a new, empty folder, so anything a run leaves behind can be seen by
  // checking that the folder is empty.
  const test::ScopedEnvironment tmpdir("TMPDIR", temporary.string());
  const std::string srt = "1\n00:00:06,000 --> 00:00:07,000\nGuest talks.\n";
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed run" : "successful run");
    auto scripted = model();
    scripted->fail = fail;
    // Made anew for each pass, since the first run reads stdin to its end.
    const test::StdinFrom stdin(srt);
    std::string error;
    const std::string printed = captured(Redirect::To::pipe, [&] {
      error = runError([&] {
        DorvikRunner(scripted).run(recording, options({"transcript=-", "format=txt"}), Output());
      });
    });
    EXPECT_EQ(printed, fail ? "" : "Speaker 2: Guest talks.\n");
    EXPECT_EQ(error != "(no error)", fail);
    EXPECT_TRUE(fs::is_empty(temporary));
  }
}

// The program itself over the tiny diarization model of a local hub: the first run downloads
// it, the second finds it in the cache and asks the hub nothing.
TEST(DorvikProgramTests, LabelsARecordingDownloadingOnce) {
  modelwriter::ScratchFolder scratch;
  dorvikmodels::writeTinyDorvik(scratch / "model");
  test::LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/dorvik", "v0.3.1", (scratch / "model").string());
  const std::string recording = (scratch / "rec.wav").string();
  fixtures::writeTestAudio(recording, 2.0, 16000);
  // Each call starts a separate process, so the cache folder on disk is all that carries a
  // downloaded model from the first run to the second.
  const auto run = [&] {
    return test::runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor",
                            {"dorvik", recording, "--json"},
                            {{"XDG_CACHE_HOME", (scratch / "cache").string()},
                             {"VKL_TEST_HUB_BASE", hub.url()},
                             {"NO_COLOR", "1"}});
  };
  const test::ProcessResult first = run();
  ASSERT_EQ(first.status, 0) << first.err;
  // Without this check, the count of zero after the second run would prove little: it would also
  // hold if the program never contacted this hub.
  EXPECT_GT(hub.requestCount(), 0u);
  const nlohmann::json document = nlohmann::json::parse(first.out);
  EXPECT_EQ(document["input"], recording);
  EXPECT_EQ(document["files"], nlohmann::json::object());
  EXPECT_FALSE(document.contains("lines"));
  // The number of speakers the tiny model finds is left open; only the agreement between the count
  // and the list is checked.
  EXPECT_EQ(document["speakerCount"], document["speakers"].size());
  EXPECT_NEAR(document["durationSec"].get<double>(), 2.0, 0.05);

  // Clears the first run's requests, so the count below covers the second run alone.
  hub.clearRequests();
  const test::ProcessResult second = run();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(hub.requestCount(), 0u);
  // The cached model must give the same turns for the same recording as the freshly downloaded
  // one.
  EXPECT_EQ(nlohmann::json::parse(second.out)["turns"], document["turns"]);
}

} // namespace
} // namespace vkl
