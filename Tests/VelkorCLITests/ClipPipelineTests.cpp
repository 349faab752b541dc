// The clip pipeline over a scripted selection model, a scripted speech adapter and a scripted
// burner, on real fixture recordings cut by the media cutter: the phases of a run, where the
// sentences come from, the files and names it writes, the captions and the report.

#include "AudioFixtures/Media.hpp"
#include "ClipScripts.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"

#include "VelkorCLI/RunError.hpp"
#include "VelkorClipping/TranscriptFile.hpp"
#include "VelkorMedia/MediaCutter.hpp"
#include "VelkorRunners/ClipPipeline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vkl {
namespace {

namespace fs = std::filesystem;
using namespace test;

// One call of the scripted burner.
struct Burn {
  std::string source;
  // Padded sentence ranges on the recording's time line: sentence 4, spoken from 4.2 to 4.8,
  // arrives as 4.05–4.95.
  std::vector<TimeRange> ranges;
  // The cue times in here count from the start of the clip, unlike the ranges above.
  ClipBurn captions;
  CaptionFrame frame;
  std::string output;
  ExistingOutput existing;
};

// Binary mode keeps line ends as written, so a comparison is byte for byte. A file that cannot be
// opened reads as an empty string and so shows up as a mismatch in the caller's expectation.
std::string readText(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Turns a phase into a short text, so that a whole run can be compared with a plain list of
// strings. Fractions are cut to three characters, not rounded: 0.5 prints as "0.500000" and
// becomes "0.5", while 0.25 would become "0.2".
std::string describe(const ClipPhase &phase) {
  return std::visit(
      [](const auto &p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // The branches must be chosen at compile time, because each one reads members that the
        // other phase types need not have. A phase type not named here falls through to
        // "selecting".
        if constexpr (std::is_same_v<P, ClipPhase::Downloading>)
          return "downloading " + p.model + " " + std::to_string(p.fraction).substr(0, 3);
        else if constexpr (std::is_same_v<P, ClipPhase::Loading>)
          return "loading " + p.model;
        else if constexpr (std::is_same_v<P, ClipPhase::Transcribing>)
          return "transcribing " + std::to_string(p.fraction).substr(0, 3);
        else if constexpr (std::is_same_v<P, ClipPhase::Cutting>)
          return "cutting " + std::to_string(p.done) + "/" + std::to_string(p.of);
        else
          return "selecting";
      },
      phase.value);
}

// Directory iteration has no fixed order, so the names are sorted before a test compares them.
// Subfolders are listed by name but not entered.
std::vector<std::string> sortedFiles(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives the message of a failure, or a fixed text when the body returns normally, so one
// comparison covers both outcomes. A fatal assertion inside the body leaves only the body, not the
// test that called this.
std::string runError(const std::function<void()> &body) {
  try {
    body();
  } catch (const std::exception &error) {
    return error.what();
  }
  return "(no error)";
}

const char *const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A 9-second video talk.mp4 (and its sound as talk.m4a) in a scratch folder, and a pipeline over
// scripted parts whose clock advances 0.25 s per reading.
class ClipPipelineTest : public ::testing::Test {
protected:
  // Nine seconds leave room after the last scripted word, which ends at 7.8, so its 0.15 s of
  // padding fits unless a test moves that word.
  void SetUp() override {
    fixtures::VideoFixture video;
    video.seconds = 9;
    video.keyframeInterval = 5;
    fixtures::writeTestVideo(talk, video);
  }

  // Builds a pipeline around a new scripted selector. The speech log and the burns belong to the
  // fixture and keep growing over several pipelines in one test, so a test that counts them per
  // pipeline resets them itself. The pipeline's parts point back at the fixture and must not
  // outlive it.
  ClipPipeline pipeline(std::vector<Clip> clips = twoClips(),
                        std::vector<TimedWord> words = eightSentences()) {
    // Kept in the fixture as well as in the pipeline, so a test can read what the model was asked
    // after the run. The next call to this method puts another selector in its place.
    selector = std::make_shared<ScriptedSelector>(std::move(clips));
    ClipPipeline::Parts parts;
    // The words are captured by copy because the parameter is gone by the time the pipeline calls
    // this factory. Counting the calls shows whether a speech adapter was made at all, even if it
    // was never used.
    parts.transcriber = [this, words] {
      ++speech.made;
      return std::make_unique<ScriptedTranscriber>(speech, words);
    };
    // Records the call instead of drawing anything, then writes a small file so that the output
    // exists. It hands back the requested path unchanged, so stepping aside is not played out
    // here; only the wish for it is recorded.
    parts.burner = [this](const std::string &source, const std::vector<TimeRange> &ranges,
                          const ClipBurn &captions, const CaptionFrame &frame,
                          const std::string &output, ExistingOutput existing) {
      burns.push_back({source, ranges, captions, frame, output, existing});
      std::ofstream(output) << "burned";
      return output;
    };
    // The counter is shared by pointer, so copies of the clock function go on counting together
    // instead of each starting again.
    auto ticks = std::make_shared<int>(0);
    // Readings run 100.0, 100.25, 100.5 and so on. A step timed between two readings therefore
    // lasts at least 0.25 s, which lets the tests tell a timed step (above 0) from a skipped one
    // (exactly 0) without waiting.
    parts.clock = [ticks] { return 100.0 + 0.25 * (*ticks)++; };
    return ClipPipeline(selector, parts);
  }

  // Clears the phases first, so the list holds this run alone. If the run throws, the phases
  // reported up to then stay readable.
  ClipReport run(const ClipPipeline &clips, const ClipPipeline::Request &request) {
    phases.clear();
    return clips.run(request,
                     [this](const ClipPhase &phase) { phases.push_back(describe(phase)); });
  }

  ClipPipeline::Request request(const fs::path &media) {
    ClipPipeline::Request r;
    r.media = media.string();
    return r;
  }

  // The eight sentences as an SRT transcript (no word times).
  fs::path transcriptFile() {
    std::string srt;
    for (int i = 0; i < 8; ++i) {
      char cue[128];
      // For i = 3 this gives cue 4, from 00:00:03,200 to 00:00:03,800, with the text "Word3
      // end3.", the same times as the scripted words. The seconds have one digit after a fixed
      // zero, so i must stay below 10.
      std::snprintf(cue, sizeof cue, "%d\n00:00:0%d,200 --> 00:00:0%d,800\nWord%d end%d.\n\n",
                    i + 1, i, i, i, i);
      srt += cue;
    }
    const fs::path path = scratch / "talk.srt";
    std::ofstream(path) << srt;
    return path;
  }

  // Must be declared before the path below, whose initial value is built from it.
  modelwriter::ScratchFolder scratch;
  fs::path talk = scratch / "talk.mp4";
  std::shared_ptr<ScriptedSelector> selector;
  // The scripted transcribers hold a reference to this log. Assigning a fresh value to it resets
  // the counts without breaking that reference.
  SpeechLog speech;
  std::vector<Burn> burns;
  std::vector<std::string> phases;
};

TEST_F(ClipPipelineTest, PhasesBySourceOfTheSentences) {
  const fs::path srt = transcriptFile();
  // Two clips give three reports: one before the first cut and one after each clip.
  const std::vector<std::string> cuts = {"cutting 0/2", "cutting 1/2", "cutting 2/2"};
  // Takes the first list by value, so the joined result is a copy and the shared list of cuts
  // stays as it is.
  const auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char *name;
    // Concerns the speech model only. The scripted selector always says it is downloaded, so no
    // case expects a download of snippa.
    bool downloaded;
    bool transcript;
    bool words;
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {"transcribed, model missing", false, false, false,
       join({"downloading sayla 0.5", "downloading sayla 1.0", "loading sayla", "transcribing 0.5",
             "transcribing 1.0", "loading snippa", "selecting"},
            cuts)},
      {"transcribed, model cached", true, false, false,
       join(
           {"loading sayla", "transcribing 0.5", "transcribing 1.0", "loading snippa", "selecting"},
           cuts)},
      {"transcript file", true, true, false, join({"loading snippa", "selecting"}, cuts)},
      {"given words", true, false, true, join({"loading snippa", "selecting"}, cuts)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the log of the case before has to go. The reset also sets
    // the model back to downloaded, which is why the case's own value is assigned after it.
    speech = {};
    speech.downloaded = c.downloaded;
    const ClipPipeline clips = pipeline();
    ClipPipeline::Request r = request(talk);
    // All cases cut the same recording into the same folder. Force lets a later case replace the
    // clips of an earlier one instead of piling up new names.
    r.force = true;
    r.count = 4;
    if (c.transcript)
      r.transcript = srt.string();
    if (c.words)
      r.words = eightSentences();
    const ClipReport report = run(clips, r);
    EXPECT_EQ(phases, c.phases);
    const bool transcribed = !c.transcript && !c.words;
    // With a transcript or given words the factory itself must not be called, which is stricter
    // than making an adapter and leaving it idle.
    EXPECT_EQ(speech.made, transcribed ? 1 : 0);
    EXPECT_EQ(speech.transcribed,
              transcribed ? std::vector<std::string>{talk.string()} : std::vector<std::string>{});
    // Every source gives the same sentences to the model, with the count as its limit.
    ASSERT_EQ(selector->asked.size(), 1u);
    ASSERT_EQ(selector->asked[0].size(), 8u);
    // The two words "Word3" and " end3." are joined into one sentence. The list counts from zero,
    // as the sentence numbers in the scripted clips do.
    EXPECT_EQ(selector->asked[0][3], "Word3 end3.");
    // The limit is only passed on. The scripted model ignores it and returns its two clips, which
    // is why the phases count to 2 and not to 4.
    EXPECT_EQ(selector->limits[0], std::optional<std::int64_t>(4));
    EXPECT_EQ(report.sentences, 8);
    EXPECT_EQ(report.transcript, c.transcript ? std::optional(srt.string()) : std::nullopt);
    if (transcribed) {
      EXPECT_GT(report.transcribeSec, 0);
    } else {
      // Exactly zero, because the step is not timed when there is nothing to transcribe.
      EXPECT_EQ(report.transcribeSec, 0);
    }
    EXPECT_GT(report.selectSec, 0);
    EXPECT_GT(report.cutSec, 0);
    EXPECT_NEAR(report.materialSec, 9.0, 0.1);
    EXPECT_FALSE(report.notes.has_value());
  }
}

TEST_F(ClipPipelineTest, PicksAreNumberedFromOneAndCutBesideTheInput) {
  const ClipPipeline clips = pipeline();
  const ClipReport report = run(clips, request(talk));
  ASSERT_EQ(report.clips.size(), 2u);
  EXPECT_EQ(report.input, talk.string());
  const Pick &first = report.clips[0];
  // The scripted model called this clip 7; the report numbers by position instead.
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.text, "Word1 end1. Word2 end2.");
  EXPECT_EQ(first.score, 0.875);
  // Sentence 1 starts at 1.2 and sentence 2 ends at 2.8. With 0.15 s of padding on either side the
  // pick runs from 1.05 to 2.95.
  EXPECT_NEAR(first.start, 1.05, 1e-9);
  EXPECT_NEAR(first.end, 2.95, 1e-9);
  EXPECT_EQ(first.file, (scratch / "talk_clip-1.mp4").string());
  EXPECT_FALSE(first.captions.has_value());
  EXPECT_EQ(report.clips[1].id, 2);
  EXPECT_EQ(report.clips[1].file, (scratch / "talk_clip-2.mp4").string());
  // Comparing the whole folder also catches temporary files left behind by the cutter.
  EXPECT_EQ(sortedFiles(scratch.path()),
            (std::vector<std::string>{"talk.mp4", "talk_clip-1.mp4", "talk_clip-2.mp4"}));
  // The second clip holds its padded sentence only: 0.9 s of picture and sound.
  const MediaInfo cut = AVFoundationCutter().probe(*report.clips[1].file);
  EXPECT_TRUE(cut.hasVideo);
  EXPECT_TRUE(cut.hasAudio);
  EXPECT_NEAR(cut.duration, 0.9, 0.12);
}

TEST_F(ClipPipelineTest, ABareFileNameIsCutIntoTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  // The current folder belongs to the whole process, so it has to be put back whatever the run
  // does. That is why the run and its assertions sit inside runError: neither an exception it
  // catches nor a fatal assertion can skip the line that restores it.
  fs::current_path(scratch.path());
  const ClipPipeline clips = pipeline();
  ClipPipeline::Request r = request("talk.mp4");
  r.captions = CaptionMode::srt;
  const std::string error = runError([&] {
    const ClipReport report = run(clips, r);
    ASSERT_EQ(report.clips.size(), 2u);
    // The input is reported as it was given, while the clip paths below carry their full folder.
    EXPECT_EQ(report.input, "talk.mp4");
    EXPECT_EQ(report.clips[0].file, (scratch / "talk_clip-1.mp4").string());
    EXPECT_EQ(report.clips[0].captions, (scratch / "talk_clip-1.srt").string());
  });
  fs::current_path(previous);
  EXPECT_EQ(error, "(no error)");
  EXPECT_TRUE(fs::exists(scratch / "talk_clip-2.mp4"));
}

TEST_F(ClipPipelineTest, APickOfDistantSentencesCountsOnlyItsRanges) {
  const ClipPipeline clips = pipeline({clip(0, {3, 7}, "Word3 end3. Word7 end7.", 0.25)});
  ClipPipeline::Request r = request(talk);
  r.selectOnly = true;
  const ClipReport report = run(clips, r);
  ASSERT_EQ(report.clips.size(), 1u);
  const Pick &pick = report.clips[0];
  EXPECT_NEAR(pick.start, 3.05, 1e-9);
  EXPECT_NEAR(pick.end, 7.95, 1e-9);
  // The ranges are 3.05–3.95 and 7.05–7.95, so the clip plays 0.9 + 0.9 = 1.8 s, although the pick
  // spans 4.9 s of the recording.
  EXPECT_NEAR(pick.durationSec, 1.8, 1e-9);
  EXPECT_LT(pick.durationSec, pick.end - pick.start);
}

TEST_F(ClipPipelineTest, SelectOnlyWritesNothingAndMakesNoNote) {
  const fs::path audio = scratch / "talk.m4a";
  fixtures::writeTestAudio(audio.string(), 9);
  const ClipPipeline clips = pipeline();
  ClipPipeline::Request r = request(audio);
  r.selectOnly = true;
  r.captions = CaptionMode::burn;
  // Burning on a sound file with a font that cannot be found would give a note or an error if
  // captions were prepared. Selecting alone must reach neither.
  r.style.font = "No Such Family Anywhere";
  const ClipReport report = run(clips, r);
  EXPECT_EQ(report.cutSec, 0);
  EXPECT_FALSE(report.notes.has_value());
  ASSERT_EQ(report.clips.size(), 2u);
  for (const Pick &pick : report.clips) {
    EXPECT_FALSE(pick.file.has_value());
    EXPECT_FALSE(pick.captions.has_value());
  }
  EXPECT_EQ(sortedFiles(scratch.path()), (std::vector<std::string>{"talk.m4a", "talk.mp4"}));
  EXPECT_TRUE(burns.empty());
  // Not even "cutting 0/2" is reported.
  EXPECT_EQ(phases.back(), "selecting");
}

TEST_F(ClipPipelineTest, BurningOnASoundFileWritesSrtWithOneNoteAndNoFont) {
  const fs::path audio = scratch / "talk.m4a";
  fixtures::writeTestAudio(audio.string(), 9);
  const ClipPipeline clips = pipeline();
  ClipPipeline::Request r = request(audio);
  r.captions = CaptionMode::burn;
  r.style.font = "No Such Family Anywhere"; // never looked up, so no error
  const ClipReport report = run(clips, r);
  // The two literals join into a single string, so exactly one note is expected for the run, not
  // one for each clip. It names the file without its folder.
  EXPECT_EQ(report.notes, (std::optional<std::vector<std::string>>{
                              {"talk.m4a has no picture, so the captions are written as .srt "
                               "files beside the clips."}}));
  EXPECT_TRUE(burns.empty());
  ASSERT_EQ(report.clips.size(), 2u);
  // The clips are still cut, as sound, under the usual names; only the way the captions are
  // delivered changes.
  EXPECT_EQ(report.clips[0].file, (scratch / "talk_clip-1.m4a").string());
  EXPECT_EQ(report.clips[0].captions, (scratch / "talk_clip-1.srt").string());
  EXPECT_EQ(report.clips[1].captions, (scratch / "talk_clip-2.srt").string());
  EXPECT_EQ(phases.back(), "cutting 2/2");
}

TEST_F(ClipPipelineTest, AClipEndsWithTheRecording) {
  // The last sentence ends 0.05 s before the 9-second recording does: its padding would not.
  std::vector<TimedWord> words = eightSentences();
  // With padding the sentence would end at 9.10, past the recording, so the range is cut off at
  // 9.0. It still starts at 7.05, giving 1.95 s, and with 0.9 s for sentence 6 the clip lasts 2.85
  // s.
  words.back() = TimedWord(" end7.", 8.5, 8.95);
  const ClipPipeline clips = pipeline({clip(0, {6, 7}, "Word6 end6. Word7 end7.", 0.9)}, words);
  const ClipReport report = run(clips, request(talk));
  ASSERT_EQ(report.clips.size(), 1u);
  const Pick &pick = report.clips[0];
  EXPECT_NEAR(pick.start, 6.05, 1e-9);
  EXPECT_NEAR(pick.end, 9.0, 1e-9);
  // 6.05–6.95 and 7.05–9.0.
  EXPECT_NEAR(pick.durationSec, 2.85, 1e-9);
  // The written file has to agree with the reported length, so the shortened range must reach the
  // cutter and not just the report.
  EXPECT_NEAR(AVFoundationCutter().probe(*pick.file).duration, pick.durationSec, 1.0 / 30);
}

// A time moves onto the clip by subtracting the start of its range and adding the length of the
// ranges before it. Sentence 2 starts at 2.2 - 2.05 + 0.9 = 1.05 and is spoken until 1.65; its cue
// is then held to the clip's end at 1.8.
TEST_F(ClipPipelineTest, SrtCaptionsAreOnTheClipsOwnTimeLine) {
  const ClipPipeline clips = pipeline();
  ClipPipeline::Request r = request(talk);
  r.captions = CaptionMode::srt;
  const ClipReport report = run(clips, r);
  ASSERT_EQ(report.clips.size(), 2u);
  // The first clip's ranges: 1.05–1.95 and 2.05–2.95 played one after the other, so the second
  // sentence starts at 0.9 + 0.15.
  // Each cue is held into the silence after it, up to the next, and never past the clip's end
  // (1.8 s; the second clip, 3.85–4.75, lasts 0.9 s).
  EXPECT_EQ(readText(scratch / "talk_clip-1.srt"), "1\n00:00:00,150 --> 00:00:01,050\n"
                                                   "Word1 end1.\n\n"
                                                   "2\n00:00:01,050 --> 00:00:01,800\n"
                                                   "Word2 end2.\n");
  // Spoken from 4.2 to 4.8 inside the range 4.05–4.95, the sentence lies at 0.15–0.75 in the clip,
  // and its cue is held to 0.9.
  EXPECT_EQ(readText(scratch / "talk_clip-2.srt"),
            "1\n00:00:00,150 --> 00:00:00,900\nWord4 end4.\n");
}

TEST_F(ClipPipelineTest, ASecondRunStepsAsideAndForceReplaces) {
  const ClipPipeline clips = pipeline({clip(0, {4}, "Word4 end4.", 0.5)});
  ClipPipeline::Request r = request(talk);
  r.captions = CaptionMode::srt;
  run(clips, r);
  // A change by hand, so that a second run writing over the captions would be noticed.
  std::ofstream(scratch / "talk_clip-1.srt") << "mine";
  const ClipReport second = run(clips, r);
  ASSERT_EQ(second.clips.size(), 1u);
  // The clip and its captions take the same new number, so they can still be matched by name.
  EXPECT_EQ(second.clips[0].file, (scratch / "talk_clip-1-2.mp4").string());
  EXPECT_EQ(second.clips[0].captions, (scratch / "talk_clip-1-2.srt").string());
  EXPECT_EQ(readText(scratch / "talk_clip-1.srt"), "mine");

  // Force goes back to the plain names and replaces both files there. The pair from the second run
  // is left alone, as the folder listing below shows.
  r.force = true;
  const ClipReport forced = run(clips, r);
  EXPECT_EQ(forced.clips[0].file, (scratch / "talk_clip-1.mp4").string());
  EXPECT_EQ(forced.clips[0].captions, (scratch / "talk_clip-1.srt").string());
  EXPECT_EQ(readText(scratch / "talk_clip-1.srt"),
            "1\n00:00:00,150 --> 00:00:00,900\nWord4 end4.\n");
  // "talk_clip-1-2" sorts ahead of "talk_clip-1.mp4" because the hyphen comes before the full stop
  // in ASCII.
  EXPECT_EQ(sortedFiles(scratch.path()),
            (std::vector<std::string>{"talk.mp4", "talk_clip-1-2.mp4", "talk_clip-1-2.srt",
                                      "talk_clip-1.mp4", "talk_clip-1.srt"}));
}

TEST_F(ClipPipelineTest, BurningHandsTheCuesStyleAndFrameToTheBurner) {
  if (!fs::exists(kDejaVu))
    GTEST_SKIP() << "no DejaVu Sans on this machine";
  const ClipPipeline clips = pipeline();
  ClipPipeline::Request r = request(talk);
  r.captions = CaptionMode::burn;
  r.style.font = kDejaVu;
  r.style.color = *CaptionStyle::RGBA::parse("yellow");
  // Neither of these two folder levels exists before the run.
  r.outputDirectory = (scratch / "out" / "deeper").string();
  const ClipReport report = run(clips, r);
  ASSERT_EQ(burns.size(), 2u);
  const Burn &second = burns[1];
  EXPECT_EQ(second.source, talk.string());
  ASSERT_EQ(second.ranges.size(), 1u);
  EXPECT_NEAR(second.ranges[0].start, 4.05, 1e-9);
  EXPECT_NEAR(second.ranges[0].end, 4.95, 1e-9);
  EXPECT_EQ(second.output, (scratch / "out" / "deeper" / "talk_clip-2.mp4").string());
  // The request does not set force, so the burner is told to leave existing files alone.
  EXPECT_EQ(second.existing, ExistingOutput::stepAside);
  EXPECT_EQ(second.captions.style, r.style);
  EXPECT_EQ(second.captions.font.file, fs::path(kDejaVu));
  EXPECT_EQ(second.frame, CaptionFrame(64, 36, r.style));
  ASSERT_FALSE(second.captions.cues.empty());
  // Word4 is spoken at 4.2 and the range starts at 4.05, so the first cue starts at 0.15 on the
  // clip.
  EXPECT_NEAR(second.captions.cues.front().start, 0.15, 1e-9);
  // Only the beginning is checked, so the test holds even if the sentence is split over several
  // cues.
  EXPECT_EQ(second.captions.cues.front().text.find("Word4"), 0u);
  // The scripted burner returns the path it was given, and that path has to come back in the
  // report.
  EXPECT_EQ(report.clips[1].file, second.output);
  EXPECT_FALSE(report.clips[1].captions.has_value());
  EXPECT_FALSE(report.notes.has_value());
  EXPECT_EQ(phases.back(), "cutting 2/2");
}

TEST_F(ClipPipelineTest, BurningWithAFontThatDoesNotResolveFailsBeforeAnyModel) {
  const ClipPipeline clips = pipeline();
  ClipPipeline::Request r = request(talk);
  r.captions = CaptionMode::burn;
  // The font is resolved before the first phase. A wrong font therefore costs no download and no
  // transcription, as the empty log, selector and phases confirm.
  r.style.font = "/nowhere/at/all.ttf";
  EXPECT_NE(runError([&] { run(clips, r); }), "(no error)");
  EXPECT_EQ(speech.made, 0);
  EXPECT_TRUE(selector->asked.empty());
  EXPECT_TRUE(phases.empty());
}

TEST_F(ClipPipelineTest, TheBuiltInBurnerDrawsTheCaptionsIntoEachClip) {
  if (!fs::exists(kDejaVu))
    GTEST_SKIP() << "no DejaVu Sans on this machine";
  // The burner and the clock are left empty, so the pipeline falls back to its own. The
  // transcriber stays scripted, which keeps speech models out of the test.
  const ClipPipeline clips(std::make_shared<ScriptedSelector>(twoClips()),
                           {[this] {
                              ++speech.made;
                              return std::make_unique<ScriptedTranscriber>(speech,
                                                                           eightSentences());
                            },
                            {},
                            {}});
  ClipPipeline::Request r = request(talk);
  r.captions = CaptionMode::burn;
  r.style.font = kDejaVu;
  ClipReport report;
  // The progress callback is empty here, so the run must also work with nobody listening.
  EXPECT_EQ(runError([&] { report = clips.run(r, {}); }), "(no error)");
  // Stops the test if there are no clips; otherwise the loop below would check nothing and still
  // pass.
  ASSERT_FALSE(report.clips.empty());
  for (const Pick &pick : report.clips) {
    ASSERT_TRUE(pick.file);
    EXPECT_GT(fs::file_size(*pick.file), 0u);
    EXPECT_FALSE(pick.captions) << "burned captions write no SRT file";
  }
}

TEST_F(ClipPipelineTest, OutputNamesFollowTheInputsContainer) {
  struct Case {
    const char *name;
    const char *file;
    bool video;
    const char *clip;
  };
  // The extension is matched without regard to case and written in lower case. An mkv with a
  // picture becomes mp4, and an ogg with sound alone becomes m4a.
  const Case cases[] = {
      {"QuickTime in capitals", "talk.MOV", true, "talk_clip-1.mov"},
      {"Matroska with video", "talk.mkv", true, "talk_clip-1.mp4"},
      {"Ogg sound only", "talk.ogg", false, "talk_clip-1.m4a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, so inputs and clips of different cases cannot meet.
    const fs::path folder = scratch / c.name;
    fs::create_directories(folder);
    const fs::path media = folder / c.file;
    if (c.video) {
      fixtures::VideoFixture video;
      video.seconds = 9;
      fixtures::writeTestVideo(media.string(), video);
    } else {
      fixtures::writeTestAudio(media.string(), 9);
    }
    const ClipPipeline clips = pipeline({clip(0, {4}, "Word4 end4.", 0.5)});
    const ClipReport report = run(clips, request(media));
    ASSERT_EQ(report.clips.size(), 1u);
    EXPECT_EQ(report.clips[0].file, (folder / c.clip).string());
    EXPECT_TRUE(fs::exists(folder / c.clip));
    EXPECT_EQ(AVFoundationCutter().probe((folder / c.clip).string()).hasVideo, c.video);
  }
}

TEST_F(ClipPipelineTest, NothingSelectedMakesNoFolder) {
  const ClipPipeline clips = pipeline({});
  ClipPipeline::Request r = request(talk);
  // The folder is made only when there is something to put into it, so an empty selection leaves
  // no trace on disk.
  r.outputDirectory = (scratch / "clips").string();
  const ClipReport report = run(clips, r);
  EXPECT_TRUE(report.clips.empty());
  EXPECT_EQ(report.cutSec, 0);
  EXPECT_FALSE(fs::exists(scratch / "clips"));
  EXPECT_EQ(phases.back(), "selecting");
}

TEST_F(ClipPipelineTest, BadRecordingsFailBeforeTheModels) {
  const fs::path silent = scratch / "silent.mp4";
  fixtures::writeVideoOnly(silent.string(), 9);
  const fs::path srt = transcriptFile();
  {
    const ClipPipeline clips = pipeline();
    EXPECT_EQ(runError([&] { run(clips, request(silent)); }),
              "silent.mp4 has no audio track, so there is nothing to transcribe.");
    EXPECT_EQ(speech.made, 0);
    EXPECT_TRUE(selector->asked.empty());
    // The sound track is checked ahead of the first phase, so nothing has been reported when the
    // run fails.
    EXPECT_TRUE(phases.empty());
  }
  {
    // A transcript makes a recording without sound acceptable.
    const ClipPipeline clips = pipeline({clip(0, {4}, "Word4 end4.", 0.5)});
    ClipPipeline::Request r = request(silent);
    r.transcript = srt.string();
    const ClipReport report = run(clips, r);
    ASSERT_EQ(report.clips.size(), 1u);
    EXPECT_TRUE(fs::exists(scratch / "silent_clip-1.mp4"));
  }
  {
    std::vector<TimedWord> two = eightSentences();
    // Each sentence has two words, so four words make two sentences, one short of the minimum.
    two.resize(4);
    const ClipPipeline clips = pipeline(twoClips(), two);
    EXPECT_EQ(runError([&] { run(clips, request(talk)); }),
              "only 2 sentences; the snippa model needs at least three.");
    // The number of sentences is known only after the transcription, so the speech adapter has run
    // by now, but the selection model must not be asked.
    EXPECT_TRUE(selector->asked.empty());
  }
  {
    const fs::path text = scratch / "notes.txt";
    std::ofstream(text) << "not a recording";
    // The block before made a transcriber, so the count has to start from zero again.
    speech = {};
    const ClipPipeline clips = pipeline();
    EXPECT_NE(runError([&] { run(clips, request(text)); }), "(no error)");
    EXPECT_EQ(speech.made, 0);
  }
}

TEST_F(ClipPipelineTest, AClipNeverReplacesTheInput) {
  // The first clip's name already leads to the input.
  fs::create_symlink(talk, scratch / "talk_clip-1.mp4");
  const ClipPipeline clips = pipeline();
  ClipPipeline::Request r = request(talk);
  // Without force a taken name makes the pipeline step aside. Force would replace it, and through
  // the link that would be the recording itself. The two paths differ as text, so the check has to
  // see where the link leads.
  r.force = true;
  EXPECT_EQ(runError([&] { run(clips, r); }),
            "the output would replace the input. Choose another --output.");
  // The recording still has its full length, so the refusal came before anything was written
  // through the link.
  EXPECT_NEAR(AVFoundationCutter().probe(talk.string()).duration, 9.0, 0.1);
}

TEST_F(ClipPipelineTest, ASrtTranscriptSpreadsItsWordsForCaptions) {
  const ClipPipeline clips = pipeline({clip(0, {4}, "Word4 end4.", 0.5)});
  ClipPipeline::Request r = request(talk);
  // The file gives times for whole cues only, so the word times have to be worked out within
  // 4.2–4.8. The captions come out the same as with transcribed words.
  r.transcript = transcriptFile().string();
  r.captions = CaptionMode::srt;
  const ClipReport report = run(clips, r);
  ASSERT_EQ(report.clips.size(), 1u);
  ASSERT_TRUE(report.clips[0].captions.has_value());
  // The cue covers the sentence's span, moved onto the clip's time line, up to the clip's end.
  EXPECT_EQ(readText(*report.clips[0].captions), "1\n00:00:00,150 --> 00:00:00,900\nWord4 end4.\n");
}

} // namespace
} // namespace vkl
