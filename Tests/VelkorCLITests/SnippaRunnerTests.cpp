// The snippa runner over a scripted clip pipeline: the caption options, the progress labels, the
// text and JSON output, the notes, the markers and the stdin transcript; then the program itself
// over the tiny speech and clip-selection models of a local hub.

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "ClipScripts.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "SnippaModels/SnippaModels.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/FirstLoad.hpp"
#include "VelkorRunners/ModelRunners.hpp"
#include "VelkorRunners/SnippaRunner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vkl {
namespace snippa_runner_tests {
namespace {

namespace fs = std::filesystem;
using test::Redirect;

const char *const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Turns success and failure into one string, so a table row can compare either with a single
// EXPECT_EQ. Exceptions not derived from std::exception pass through and fail the test.
std::string runError(const std::function<void()> &body) {
  try {
    body();
  } catch (const std::exception &error) {
    return error.what();
  }
  return "(no error)";
}

// Returns what body wrote to file descriptor 1. The shared Spacing is reset first, so state left
// by an earlier run in this process does not carry over. If body throws, finish is not reached; a
// test that expects an error and still wants the text puts runError inside the body.
template <class Body> std::string captured(Redirect::To to, const Body &body) {
  Spacing::shared().reset();
  Redirect out(1, to);
  body();
  return out.finish();
}

// nlohmann::json keeps object keys in a sorted map, so the names come back in alphabetical order
// whatever order the report was filled in. Expected lists must be sorted the same way.
std::vector<std::string> keys(const nlohmann::json &object) {
  std::vector<std::string> names;
  for (const auto &item : object.items())
    names.push_back(item.key());
  return names;
}

// Colour is off so that whole lines can be compared without escape sequences in them.
Output plainOutput() {
  Output out;
  out.noColor = true;
  return out;
}

Output jsonOutput() {
  Output out;
  out.json = true;
  return out;
}

// Reads in binary mode, so line endings reach the assertions unchanged. A file that cannot be
// opened gives an empty string, not an error.
std::string readText(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A 9-second talk.mp4 in a scratch folder with its own temporary folder and cache, and a
// runner over scripted pipeline parts.
class SnippaRunnerTest : public ::testing::Test {
protected:
  // TMPDIR already names the tmp folder when this runs, since members are built before SetUp, but
  // the folder itself still has to be created. The nine seconds reappear in the closing note that
  // TextLinesForAPerson expects.
  void SetUp() override {
    fs::create_directories(scratch / "tmp");
    fixtures::VideoFixture video;
    video.seconds = 9;
    fixtures::writeTestVideo(talk.string(), video);
  }

  // Each call replaces selector, so asked and limits describe the newest runner, while speech
  // keeps counting across all runners of one test. The runner's transcriber part captures this, so
  // it must not be run after the fixture is gone.
  SnippaRunner runner(std::vector<Clip> clips = test::twoClips(),
                      std::vector<TimedWord> words = test::eightSentences()) {
    selector = std::make_shared<test::ScriptedSelector>(std::move(clips));
    ClipPipeline::Parts parts;
    // Every transcriber made is counted, which lets a test show that no transcription began by
    // checking that speech.made is 0.
    parts.transcriber = [this, words] {
      ++speech.made;
      return std::make_unique<test::ScriptedTranscriber>(speech, words);
    };
    // Writes a short text file where the burned clip would go and returns its path, so burn mode
    // runs without drawing a frame. Parts not set here keep their defaults.
    parts.burner = [](const std::string &, const std::vector<TimeRange> &, const ClipBurn &,
                      const CaptionFrame &, const std::string &output, ExistingOutput) {
      std::ofstream(output) << "burned";
      return output;
    };
    // A clock that moves half a second per reading: 50.0, 50.5, 51.0 and so on. The counter sits
    // behind a shared_ptr so that copies of the lambda advance the same clock, which makes printed
    // durations repeatable.
    auto ticks = std::make_shared<int>(0);
    return SnippaRunner(ClipPipeline(selector, parts), [ticks] { return 50.0 + 0.5 * (*ticks)++; });
  }

  // Parsing throws if standard output holds anything besides one JSON document, so each use also
  // checks that no stray text is mixed into the report.
  nlohmann::json json(const SnippaRunner &snippa, const std::vector<std::string> &options,
                      const fs::path &media) {
    return nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
      snippa.run(media.string(), RunArguments(options), jsonOutput());
    }));
  }

  // Cue i runs from i.2 to i.8 seconds; for i = 4 it is number 5, 00:00:04,200 --> 00:00:04,800,
  // with the text "Word4 end4.". The seconds field has one variable digit, so sentences must not
  // exceed 10. Each call overwrites the same talk.srt.
  fs::path writeTranscript(int sentences) {
    std::string srt;
    for (int i = 0; i < sentences; ++i) {
      char cue[128];
      std::snprintf(cue, sizeof cue, "%d\n00:00:0%d,200 --> 00:00:0%d,800\nWord%d end%d.\n\n",
                    i + 1, i, i, i, i);
      srt += cue;
    }
    const fs::path path = scratch / "talk.srt";
    std::ofstream(path) << srt;
    return path;
  }

  // Declared first because the initialisers below build their paths from it. Members are destroyed
  // in reverse order, so this object also outlives both environment overrides.
  modelwriter::ScratchFolder scratch;
  test::ScopedEnvironment tmpdir{"TMPDIR", (scratch / "tmp").string()};
  test::ScopedEnvironment caches{"XDG_CACHE_HOME", (scratch / "cache").string()};
  fs::path talk = scratch / "talk.mp4";
  // Null until runner() has been called.
  std::shared_ptr<test::ScriptedSelector> selector;
  test::SpeechLog speech;
};

// Calls validate and captions directly, with no recording involved. The srt and off rows show that
// a font which cannot be found is accepted when nothing will be drawn with it, while an unknown
// mode is refused by name.
TEST_F(SnippaRunnerTest, CaptionOptionsAreCheckedBeforeAnyDownload) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    std::string error; // empty: accepted
    // Compared only for accepted rows; a refused row has no mode to check.
    CaptionMode mode;
  };
  const Case cases[] = {
      {"no option", {}, "", CaptionMode::off},
      {"srt", {"captions=srt"}, "", CaptionMode::srt},
      {"none", {"captions=none"}, "captions is burn, srt, or off, not none.", CaptionMode::off},
      {"a mode in capitals is lower-cased in the message",
       {"captions=Subtitles"},
       "captions is burn, srt, or off, not subtitles.",
       CaptionMode::off},
      {"srt with a font nobody has",
       {"captions=srt", "caption-font=No Such Family Anywhere"},
       "",
       CaptionMode::srt},
      {"off with a font file that is not there",
       {"caption-font=/nowhere/at/all.ttf"},
       "",
       CaptionMode::off},
  };
  const SnippaRunner snippa = runner();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const RunArguments arguments(c.options);
    EXPECT_EQ(runError([&] { snippa.validate(arguments); }),
              c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty()) {
      EXPECT_EQ(SnippaRunner::captions(arguments).first, c.mode);
    }
  }
  // Burning resolves the font, so one that is not there fails validation.
  EXPECT_NE(runError([&] {
              snippa.validate(RunArguments({"captions=burn", "caption-font=/nowhere/at/all.ttf"}));
            }),
            "(no error)");
  // A bad style option fails in every mode.
  EXPECT_NE(runError([&] { snippa.validate(RunArguments({"caption-position=sideways"})); }),
            "(no error)");
  // None of the validations above got as far as asking for clips.
  EXPECT_TRUE(selector->asked.empty());
  if (fs::exists(kDejaVu)) {
    // The mode is matched without regard to case, so BURN gives CaptionMode::burn. A font given as
    // an existing file is kept as that path.
    const auto [mode, style] = SnippaRunner::captions(RunArguments(
        {"captions=BURN", std::string("caption-font=") + kDejaVu, "caption-color=yellow"}));
    EXPECT_EQ(mode, CaptionMode::burn);
    EXPECT_EQ(style.font, kDejaVu);
    EXPECT_EQ(style.color, *CaptionStyle::RGBA::parse("yellow"));
  }
}

// The table fixes both halves of a progress line. For Cutting the fraction is done over total,
// while the label counts the clip being worked on: 1 of 3 done gives 1/3 and "2 of 3". The label
// stops at the total, so 3 of 3 done does not read "4 of 3", and a total of zero gives 0.0 instead
// of a division by zero. Burn mode says captioning; the srt and off rows say cutting.
TEST_F(SnippaRunnerTest, ProgressLabels) {
  using Line = std::pair<std::optional<double>, std::string>;
  // A line without a fraction, as for loading and selecting, means that the amount of work left is
  // not known.
  struct Case {
    const char *name;
    ClipPhase phase;
    CaptionMode mode;
    Line line;
  };
  const Case cases[] = {
      {"downloading",
       {ClipPhase::Downloading{"sayla", 0.25}},
       CaptionMode::off,
       {0.25, "downloading sayla, first run only"}},
      {"loading the first time",
       {ClipPhase::Loading{"snippa"}},
       CaptionMode::off,
       {std::nullopt, "loading snippa, slower the first time on this machine"}},
      {"transcribing", {ClipPhase::Transcribing{0.5}}, CaptionMode::off, {0.5, "transcribing"}},
      {"selecting", {ClipPhase::Selecting{}}, CaptionMode::off, {std::nullopt, "selecting"}},
      {"captioning the first",
       {ClipPhase::Cutting{0, 3}},
       CaptionMode::burn,
       {0.0, "captioning 1 of 3"}},
      {"captioning the second",
       {ClipPhase::Cutting{1, 3}},
       CaptionMode::burn,
       {1.0 / 3, "captioning 2 of 3"}},
      {"captioning the third",
       {ClipPhase::Cutting{2, 3}},
       CaptionMode::burn,
       {2.0 / 3, "captioning 3 of 3"}},
      {"all captioned still reads 3 of 3",
       {ClipPhase::Cutting{3, 3}},
       CaptionMode::burn,
       {1.0, "captioning 3 of 3"}},
      {"cutting with srt captions",
       {ClipPhase::Cutting{1, 5}},
       CaptionMode::srt,
       {0.2, "cutting 2 of 5"}},
      {"cutting without captions",
       {ClipPhase::Cutting{0, 3}},
       CaptionMode::off,
       {0.0, "cutting 1 of 3"}},
      {"one of one done", {ClipPhase::Cutting{1, 1}}, CaptionMode::off, {1.0, "cutting 1 of 1"}},
      {"nothing to cut", {ClipPhase::Cutting{0, 0}}, CaptionMode::off, {0.0, "cutting 0 of 0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Line line = SnippaRunner::progressLine(c.phase, c.mode);
    EXPECT_EQ(line.second, c.line.second);
    // An ASSERT, because the next step dereferences both optionals; a mismatch ends the test here.
    ASSERT_EQ(line.first.has_value(), c.line.first.has_value());
    if (c.line.first) {
      EXPECT_DOUBLE_EQ(*line.first, *c.line.first);
    }
  }
  // Comes after the table because its loading row expects the longer first-time label, which
  // disappears once the model has been remembered.
  FirstLoad::remember("snippa");
  EXPECT_EQ(SnippaRunner::progressLine({ClipPhase::Loading{"snippa"}}, CaptionMode::off).second,
            "loading snippa");
}

TEST_F(SnippaRunnerTest, TextLinesForAPerson) {
  // Builds six-byte words such as "word0 " until the text reaches 204 bytes, then trims it to 200.
  // Spaces therefore sit at offsets 5, 11, 17 and so on, which gives the shortening below known
  // places to cut.
  const std::string longText = [] {
    std::string text;
    while (text.size() < 200)
      text += "word" + std::to_string(text.size() % 10) + " ";
    return text.substr(0, 200);
  }();
  ASSERT_EQ(longText.size(), 200u);
  const SnippaRunner snippa =
      runner({test::clip(0, {1, 2}, longText, 0.9), test::clip(1, {4}, "Word4 end4.", 0.5)});
  // A pipe, not a terminal, so the closing note is absent and the line count below covers the
  // clips alone.
  const std::string printed = captured(Redirect::To::pipe, [&] {
    snippa.run(talk.string(), RunArguments({"captions=srt"}), plainOutput());
  });
  std::vector<std::string> lines;
  std::istringstream split(printed);
  for (std::string line; std::getline(split, line);)
    lines.push_back(line);
  // Two clips of four lines each: heading, text, video file and caption file. Printed ids count
  // from 1, so the clip built with 0 is shown as 1.
  ASSERT_EQ(lines.size(), 8u) << printed;
  EXPECT_EQ(lines[0], " 1  0:01 to 0:03  1.8s");
  // Four spaces and at most 88 characters ending in the ellipsis, cut at a space.
  const std::string shown = lines[1].substr(4);
  EXPECT_EQ(lines[1].substr(0, 4), "    ");
  EXPECT_EQ(shown.substr(shown.size() - 3), "\u2026");
  // The ellipsis takes three bytes in UTF-8 but is one character, and the rest is ASCII, so size -
  // 3 + 1 is the character count. With spaces at 83 and 89, the longest cut that fits keeps 83
  // bytes of text.
  EXPECT_LE(shown.size() - 3 + 1, 88u);
  EXPECT_EQ(longText.compare(0, shown.size() - 3, shown, 0, shown.size() - 3), 0);
  // The first character left out is a space, which shows that no word was split.
  EXPECT_EQ(longText[shown.size() - 3], ' ');
  EXPECT_EQ(lines[2], "    " + (scratch / "talk_clip-1.mp4").string());
  EXPECT_EQ(lines[3], "    " + (scratch / "talk_clip-1.srt").string());
  EXPECT_EQ(lines[4], " 2  0:04 to 0:05  0.9s");
  EXPECT_EQ(lines[5], "    Word4 end4.");
  EXPECT_EQ(lines[7], "    " + (scratch / "talk_clip-2.srt").string());

  // Select-only: no file lines; at a terminal the closing note follows.
  const std::string atTerminal = captured(Redirect::To::terminal, [&] {
    snippa.run(talk.string(), RunArguments({"select-only=true"}), plainOutput());
  });
  EXPECT_EQ(atTerminal.find(scratch.path().string()), std::string::npos) << atTerminal;
  // The 0.5s is one step of the scripted clock, and the 9 seconds are the length of the fixture
  // video.
  EXPECT_NE(atTerminal.find("    Word4 end4.\n\n2 clips from 9 seconds in 0.5s.\n"),
            std::string::npos)
      << atTerminal;

  // In colour: the id in sage, the stamps in dark teal, the length and the files in grey.
  const test::ScopedEnvironment noColor("NO_COLOR", std::nullopt);
  // The theme is fixed so that the result does not depend on the terminal the tests run in; the
  // palette below has to match it.
  const test::ScopedEnvironment theme("VELKOR_THEME", "light");
  // The first run already wrote talk_clip-2.mp4. With force=true the same name is used again,
  // where the program test further down shows an unforced second run choosing a name such as
  // talk_clip-1-2.mp4.
  const std::string coloured = captured(Redirect::To::terminal, [&] {
    snippa.run(talk.string(), RunArguments({"force=true"}), Output());
  });
  // The expected strings go through the same Palette as the output, so this checks which colour
  // lands on which part, not the escape codes themselves.
  const Palette palette{true, Theme::light};
  const Color grey = Color::hex("#57606A");
  EXPECT_NE(coloured.find(palette.paint(Color::sage, " 2") + "  " +
                          palette.paint(Color::darkTeal, "0:04") + " to " +
                          palette.paint(Color::darkTeal, "0:05") + "  " +
                          palette.paint(grey, "0.9s") + "\n"),
            std::string::npos)
      << coloured;
  EXPECT_NE(coloured.find("    " + palette.paint(grey, (scratch / "talk_clip-2.mp4").string())),
            std::string::npos)
      << coloured;
}

// An empty selection is a normal result, not an error. Output goes to a terminal here because that
// is where a closing note would appear.
TEST_F(SnippaRunnerTest, NoClipIsOneLineWithoutANote) {
  const SnippaRunner snippa = runner({});
  EXPECT_EQ(captured(Redirect::To::terminal,
                     [&] { snippa.run(talk.string(), RunArguments(), plainOutput()); }),
            "No clip stood out in 8 sentences.\n");
  const nlohmann::json report = json(snippa, {}, talk);
  EXPECT_EQ(report["clips"], nlohmann::json::array());
  // Two readings of the scripted clock differ by at least 0.5, so an exact 0 means that no cutting
  // time was measured.
  EXPECT_EQ(report["cutSec"], 0);
}

TEST_F(SnippaRunnerTest, ReportKeysByMode) {
  if (!fs::exists(kDejaVu))
    GTEST_SKIP() << "no DejaVu Sans on this machine";
  // Burning resolves the font whatever the recording turns out to be.
  const std::string font = std::string("caption-font=") + kDejaVu;
  const fs::path audio = scratch / "talk.m4a";
  fixtures::writeTestAudio(audio.string(), 9);
  const fs::path transcript = writeTranscript(8);
  using Keys = std::vector<std::string>;
  // Written in alphabetical order to match what keys() returns.
  const Keys reportKeys = {"clips",     "cutSec",    "input",        "materialSec",
                           "selectSec", "sentences", "transcribeSec"};
  // Sorts after appending, so the additions land where keys() will report them: pickKeys with file
  // and captions starts with captions, then durationSec.
  const auto with = [](Keys keys, const std::vector<std::string> &more) {
    keys.insert(keys.end(), more.begin(), more.end());
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  const Keys pickKeys = {"durationSec", "end", "id", "score", "start", "text"};
  struct Case {
    const char *name;
    std::vector<std::string> options;
    fs::path media;
    Keys report;
    Keys pick;
  };
  // Each row adds only the keys its mode earns. Select-only has neither file nor captions, even
  // with burn requested. A sound file cannot be burned, so it gains notes and still has captions,
  // now as .srt files. The transcript row has no captions key because captions stay off by
  // default.
  const Case cases[] = {
      {"select-only", {"select-only=true", "captions=burn", font}, talk, reportKeys, pickKeys},
      {"srt",
       {"captions=srt", "force=true"},
       talk,
       reportKeys,
       with(pickKeys, {"file", "captions"})},
      {"burn on a sound file",
       {"captions=burn", "force=true", font},
       audio,
       with(reportKeys, {"notes"}),
       with(pickKeys, {"file", "captions"})},
      {"transcript",
       {"transcript=" + transcript.string(), "force=true"},
       talk,
       with(reportKeys, {"transcript"}),
       with(pickKeys, {"file"})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const SnippaRunner snippa = runner();
    nlohmann::json report;
    // The sound-file row writes a note to standard error. It is collected and dropped here; the
    // next test checks its wording.
    Redirect errors(2, Redirect::To::pipe);
    report = json(snippa, c.options, c.media);
    errors.finish();
    EXPECT_EQ(keys(report), c.report);
    // Has to hold before clips[1] is read: on a non-const json array, operator[] past the end
    // grows the array with nulls instead of failing.
    ASSERT_EQ(report["clips"].size(), 2u);
    EXPECT_EQ(keys(report["clips"][1]), c.pick);
    // Checked apart from the value because json compares 2 and 2.0 as equal, so the EXPECT_EQ
    // below would accept a floating-point id.
    EXPECT_TRUE(report["clips"][1]["id"].is_number_integer());
    EXPECT_TRUE(report["sentences"].is_number_integer());
    EXPECT_EQ(report["clips"][1]["id"], 2);
  }
}

TEST_F(SnippaRunnerTest, NotesGoToStandardErrorEvenUnderJsonAndQuiet) {
  if (!fs::exists(kDejaVu))
    GTEST_SKIP() << "no DejaVu Sans on this machine";
  const fs::path audio = scratch / "talk.m4a";
  fixtures::writeTestAudio(audio.string(), 9);
  const SnippaRunner snippa = runner();
  Output out = jsonOutput();
  // Quiet and JSON together are the strictest setting, and the note must still get through.
  out.quiet = true;
  // Opened outside captured, so standard error and standard output are collected separately during
  // the same run.
  Redirect errors(2, Redirect::To::pipe);
  const std::string printed = captured(Redirect::To::pipe, [&] {
    snippa.run(audio.string(),
               RunArguments({"captions=burn", std::string("caption-font=") + kDejaVu}), out);
  });
  const std::string written = errors.finish();
  // Compares the whole stream, so the note appears once and no progress text accompanies it.
  EXPECT_EQ(written,
            "talk.m4a has no picture, so the captions are written as .srt files beside the "
            "clips.\n");
  const nlohmann::json report = nlohmann::json::parse(printed);
  // The same run also records its note in the JSON report.
  EXPECT_EQ(report["notes"].size(), 1u);
}

// A transcript given as "-" is kept in a file under TMPDIR while the run lasts. The fixture points
// TMPDIR at its own empty folder, so anything left behind is visible.
TEST_F(SnippaRunnerTest, TheStdinTranscriptIsRemovedOnEveryPath) {
  const fs::path temporary = scratch / "tmp";
  struct Case {
    const char *name;
    int sentences;
    bool fails;
  };
  // Two sentences fall below the model's minimum of three, which makes the second run fail after
  // its transcript has been read.
  const Case cases[] = {{"a successful run", 8, false}, {"a failed run", 2, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string srt = readText(writeTranscript(c.sentences));
    const SnippaRunner snippa = runner();
    const test::StdinFrom stdin(srt);
    std::string error;
    const std::string printed = captured(Redirect::To::pipe, [&] {
      // runError sits inside captured so that the failing run still returns normally to finish the
      // redirect.
      error = runError([&] {
        snippa.run(talk.string(), RunArguments({"transcript=-", "select-only=true"}), jsonOutput());
      });
    });
    EXPECT_EQ(error,
              c.fails ? "only 2 sentences; the snippa model needs at least three." : "(no error)");
    if (!c.fails) {
      const nlohmann::json report = nlohmann::json::parse(printed);
      EXPECT_EQ(report["sentences"], 8);
      // The reported path lies in the temporary folder, which proves that the file existed there
      // and that the emptiness check below is not met by chance.
      EXPECT_EQ(fs::path(report["transcript"].get<std::string>()).parent_path(), temporary);
    }
    EXPECT_TRUE(fs::is_empty(temporary));
    // The supplied transcript takes the place of transcription on both paths.
    EXPECT_EQ(speech.made, 0);
  }
}

TEST_F(SnippaRunnerTest, BothMarkersAfterARunWithATranscript) {
  const SnippaRunner snippa = runner();
  const fs::path transcript = writeTranscript(8);
  // Confirms the starting state; otherwise a marker left from elsewhere would satisfy the checks
  // at the end.
  EXPECT_FALSE(fs::exists(FirstLoad::marker("sayla")));
  // A failed run writes none.
  EXPECT_EQ(runError([&] {
              snippa.run(talk.string(), RunArguments({"captions=sideways"}), jsonOutput());
            }),
            "captions is burn, srt, or off, not sideways.");
  EXPECT_FALSE(fs::exists(FirstLoad::marker("snippa")));
  // The sayla marker appears although no transcriber was made, so it records a completed snippa
  // run and not that the speech model was loaded.
  json(snippa, {"transcript=" + transcript.string(), "select-only=true"}, talk);
  EXPECT_EQ(speech.made, 0);
  EXPECT_TRUE(fs::exists(FirstLoad::marker("sayla"))) << FirstLoad::marker("sayla");
  EXPECT_TRUE(fs::exists(FirstLoad::marker("snippa")));
}

TEST_F(SnippaRunnerTest, TheRequestComesFromTheOptions) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    std::optional<std::int64_t> limit;
    bool filesWritten;
  };
  // At this level a count that does not parse becomes no limit instead of an error, and
  // select-only is recognised only as the exact text "true". The snippa command is stricter about
  // --count, as the program test shows.
  const Case cases[] = {
      {"a count", {"count=3"}, 3, true},
      {"a count that is no number lets the model choose", {"count=three"}, std::nullopt, true},
      {"select-only in capitals is no switch",
       {"select-only=TRUE", "force=true"},
       std::nullopt,
       true},
      {"select-only", {"select-only=true"}, std::nullopt, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One folder per row, so clips written by an earlier row cannot satisfy the existence check.
    // The test does not create it; the run has to.
    const fs::path folder = scratch / "out" / c.name;
    std::vector<std::string> options = c.options;
    options.push_back("output-dir=" + folder.string());
    const SnippaRunner snippa = runner();
    const nlohmann::json report = json(snippa, options, talk);
    // runner() made a fresh selector for this row, so exactly one request is expected.
    ASSERT_EQ(selector->limits.size(), 1u);
    EXPECT_EQ(selector->limits[0], c.limit);
    EXPECT_EQ(fs::exists(folder / "talk_clip-1.mp4"), c.filesWritten);
    EXPECT_EQ(report["clips"][0].contains("file"), c.filesWritten);
  }
}

// The path is checked before any model work: neither a transcriber nor a selection is asked for.
TEST_F(SnippaRunnerTest, AMissingInputRunsNothing) {
  const SnippaRunner snippa = runner();
  const std::string missing = (scratch / "gone.mp4").string();
  EXPECT_EQ(runError([&] { snippa.run(missing, RunArguments(), jsonOutput()); }),
            "no file at " + missing + ".");
  EXPECT_EQ(speech.made, 0);
  EXPECT_TRUE(selector->asked.empty());
}

// Looks the runner up through the registry and needs no media, hence no fixture.
TEST(SnippaRunnerRegistryTests, TheRunnerIsRegisteredWithItsRow) {
  const RunnerRegistry registry = Runners::registry(modelRunners());
  const ModelRunner *runner = registry.find("snippa");
  ASSERT_NE(runner, nullptr);
  EXPECT_FALSE(registry.isPending("snippa"));
  EXPECT_EQ(runner->inputKind(), RunInputKind::file);
  EXPECT_EQ(runner->emits(), "clips");
  EXPECT_EQ(runner->accepts(), (std::vector<Intake>{{"transcript", "transcript"}}));
  const std::vector<RunOption> options = runner->options();
  // The count, the first and last names and index 5 fix the order of the options as well as their
  // presence, so adding or moving one means updating these lines.
  ASSERT_EQ(options.size(), 16u);
  EXPECT_EQ(options.front().name, "count");
  EXPECT_EQ(options.back().name, "quality");
  EXPECT_EQ(options[5].help, "burn draws captions into each clip, srt writes <clip>.srt beside "
                             "each clip, and off writes none. Default off.");
}

// The program over the tiny speech model, whose bursts each decode to the sentence "tone.", and
// the tiny clip-selection model, both served by the local hub.
TEST(SnippaProgramTests, CutsClipsWithSrtCaptions) {
  modelwriter::ScratchFolder scratch;
  speechmodels::SpeechModelOptions speech;
  // U+2581 marks the start of a word in SentencePiece vocabularies, so the first two pieces join
  // into "hot.", the text looked for in the captions below.
  speech.vocabulary = {"\u2581ho", "t.", "\u2581tick", "s"};
  speechmodels::writeSpeechModel(scratch / "speech", speech);
  testsupport::writeTinySnippa(scratch / "snippa");
  test::LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/sayla", "v0.4.0", (scratch / "speech").string());
  hub.addFolder("velkor-labs/snippa", "v0.1.0", (scratch / "snippa").string());

  // Four bursts, which give the four sentences the report is expected to count.
  const std::vector<float> samples =
      speechmodels::toneBursts({0.5, 2.0, 3.5, 5.0}, 0.6, 7.0, 16000, 440);
  const fs::path recording = scratch / "talk.mp4";
  fixtures::writeVideoWithAudio(recording.string(), samples, 16000);

  // Every call shares one cache folder, so later runs find the models that the first one
  // downloaded.
  const auto run = [&](const std::vector<std::string> &arguments) {
    return test::runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                            {{"XDG_CACHE_HOME", (scratch / "cache").string()},
                             {"VKL_TEST_HUB_BASE", hub.url()},
                             {"NO_COLOR", "1"}});
  };
  const test::ProcessResult first =
      run({"snippa", recording.string(), "--captions", "srt", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const nlohmann::json report = nlohmann::json::parse(first.out);
  EXPECT_EQ(report["input"], recording.string());
  EXPECT_EQ(report["sentences"], 4);
  // No notes, because this recording has a picture, and no transcript key, because none was passed
  // in.
  EXPECT_FALSE(report.contains("notes"));
  EXPECT_FALSE(report.contains("transcript"));
  EXPECT_GT(report["transcribeSec"].get<double>(), 0);
  ASSERT_FALSE(report["clips"].empty()) << first.out;
  const nlohmann::json &pick = report["clips"][0];
  EXPECT_EQ(pick["id"], 1);
  EXPECT_EQ(pick["file"], (scratch / "talk_clip-1.mp4").string());
  EXPECT_EQ(pick["captions"], (scratch / "talk_clip-1.srt").string());
  const std::string srt = readText(scratch / "talk_clip-1.srt");
  EXPECT_EQ(srt.substr(0, 2), "1\n") << srt;
  EXPECT_NE(srt.find("hot."), std::string::npos) << srt;

  // The clip is a video with sound, as long as its ranges, by ffprobe's account.
  const std::string clipFile = pick["file"].get<std::string>();
  const std::optional<FFmpeg::Tools> &tools = FFmpeg::tools();
  ASSERT_TRUE(tools.has_value()) << "ffprobe is not on PATH";
  const test::ProcessResult probed = test::runProgram(
      tools->ffprobe, {"-v", "error", "-show_entries", "stream=codec_type:format=duration", "-of",
                       "default=noprint_wrappers=1", clipFile});
  ASSERT_EQ(probed.status, 0) << probed.err;
  EXPECT_NE(probed.out.find("codec_type=video\n"), std::string::npos) << probed.out;
  EXPECT_NE(probed.out.find("codec_type=audio\n"), std::string::npos) << probed.out;
  // The text after "duration=" starts nine characters on, and std::stod stops at the end of that
  // line. The tolerance allows for media files holding whole frames and audio packets.
  const std::size_t duration = probed.out.find("duration=");
  ASSERT_NE(duration, std::string::npos) << probed.out;
  EXPECT_NEAR(std::stod(probed.out.substr(duration + 9)), pick["durationSec"].get<double>(), 0.1);

  // The markers were written by the child process. Pointing this process at the same cache makes
  // FirstLoad::marker name those files.
  const test::ScopedEnvironment caches("XDG_CACHE_HOME", (scratch / "cache").string());
  EXPECT_TRUE(fs::exists(FirstLoad::marker("sayla")));
  EXPECT_TRUE(fs::exists(FirstLoad::marker("snippa")));

  // Again through `run`, from the cache: the clips step aside.
  hub.clearRequests();
  // The generic run command hands count=x to the runner, which treats it as no limit, so this run
  // succeeds.
  const test::ProcessResult again = run({"run", "snippa", "--file", recording.string(), "--option",
                                         "captions=srt", "--option", "count=x", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  // With the request log cleared beforehand, zero shows that both models came from the cache.
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_EQ(nlohmann::json::parse(again.out)["clips"][0]["file"],
            (scratch / "talk_clip-1-2.mp4").string());

  // Bad input ends before anything runs.
  const test::ProcessResult none = run({"snippa", recording.string(), "--captions", "none"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: captions is burn, srt, or off, not none.\n");
  const test::ProcessResult words = run({"snippa", recording.string(), "--count", "three"});
  // Status 64 is the conventional EX_USAGE: the value is refused while the command line is read,
  // whereas errors raised later exit with 1.
  EXPECT_EQ(words.status, 64) << words.err;
  const test::ProcessResult two = run({"snippa", recording.string(), recording.string(),
                                       "--transcript", (scratch / "talk_clip-1.srt").string()});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "Error: --transcript belongs to one recording. Run one input at a time.\n");
  const std::string missing = (scratch / "x.mp4").string();
  const test::ProcessResult gone = run({"snippa", missing});
  EXPECT_NE(gone.status, 0);
  EXPECT_NE(gone.err.find("no file at " + missing + "."), std::string::npos) << gone.err;
}

// The speech model is fetched as each recording is cut, inside a batch: a hostile listing of it
// is quoted in each recording's line on stderr, and no control character of it reaches the
// terminal there.
TEST(SnippaProgramTests, AHostileListingInABatchReachesStderrWithoutControlCharacters) {
  modelwriter::ScratchFolder scratch;
  speechmodels::writeSpeechModel(scratch / "speech");
  testsupport::writeTinySnippa(scratch / "snippa");
  test::LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/sayla", "v0.4.0", (scratch / "speech").string());
  hub.addFolder("velkor-labs/snippa", "v0.1.0", (scratch / "snippa").string());
  const std::map<std::string, std::optional<std::string>> environment = {
      {"XDG_CACHE_HOME", (scratch / "cache").string()},
      {"VKL_TEST_HUB_BASE", hub.url()},
      {"NO_COLOR", "1"}};
  const std::string program = std::string(VKL_BINARY_DIR) + "/test-bin/velkor";
  // Pulled while the hub's listings are still intact, so the replaced listing below concerns the
  // speech model alone.
  ASSERT_EQ(test::runProgram(program, {"pull", "snippa"}, environment).status, 0);
  // Cut short inside a path holding an eight-bit control sequence introducer (U+009B) and DEL,
  // which JSON strings may hold: the decoder's message quotes what it read.
  const std::string tree = test::LocalHub::treePath("velkor-labs/sayla", "v0.4.0");
  // The literal is split after \x9b because a hex escape takes every hex digit that follows and
  // would swallow the 2. The JSON ends inside a string, which makes the decoder fail and quote it.
  hub.replaceBody(tree, std::string(R"([{"type":"file","size":1,"path":"x)") + "\xc2\x9b" +
                            "2J\x7f");
  const std::vector<float> samples = speechmodels::toneBursts({0.5, 2.0}, 0.6, 3.0);
  for (const char *name : {"a.mp4", "b.mp4"})
    fixtures::writeVideoWithAudio((scratch / name).string(), samples, 16000);

  const test::ProcessResult batch = test::runProgram(
      program, {"snippa", (scratch / "a.mp4").string(), (scratch / "b.mp4").string()},
      environment);
  EXPECT_EQ(batch.status, 1);
  std::istringstream lines(batch.err);
  // Counts the lines that carry both the listing's address and the quoted path, with U+009B and
  // DEL each shown as U+FFFD. Two matches mean that the first failure did not stop the batch.
  std::size_t quoting = 0;
  for (std::string line; std::getline(lines, line);)
    quoting += line.find(": tree " + hub.url() + tree) != std::string::npos &&
               line.find("x\uFFFD2J\uFFFD") != std::string::npos;
  EXPECT_EQ(quoting, 2u) << "one line per recording" << batch.err;
  for (const char byte : batch.err) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and less than 0x20.
    // Those bytes are allowed here since U+FFFD itself needs them in UTF-8.
    const auto u = static_cast<unsigned char>(byte);
    EXPECT_FALSE((u < 0x20 && byte != '\n') || u == 0x7F) << "byte " << int(u) << batch.err;
  }
  // U+009B is two bytes that each pass the loop above, so it needs a search of its own.
  EXPECT_EQ(batch.err.find("\xc2\x9b"), std::string::npos) << batch.err;
}

} // namespace
} // namespace snippa_runner_tests
} // namespace vkl
