// The speech adapter and the sayla runner over scripted speech and diarization models: the
// adapter's one model and its sound files, the transcript document, the files a run writes,
// printing by format and the notes; then the program itself against the local hub.

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "DorvikModels/DorvikModels.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/FirstLoad.hpp"
#include "VelkorClipping/TranscriptFile.hpp"
#include "VelkorRunners/ModelRunners.hpp"
#include "VelkorRunners/SaylaRunner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vkl {
namespace sayla_runner_tests {
namespace {

namespace fs = std::filesystem;
using test::Redirect;

// Speech that always recognises the same words, noting the files it was given.
class ScriptedSpeech final : public SaylaTranscriber::Model {
public:
  explicit ScriptedSpeech(Sayla::Result result) : result_(std::move(result)) {}
  // Notes the path and whether the file exists at this moment, because a temporary sound file is
  // gone by the time a test can look. Both are recorded before a scripted failure, so a failed
  // recognition leaves its traces too.
  Sayla::Result transcribe(const std::string &path,
                           const Sayla::ProgressCallback &progress) override {
    paths.push_back(path);
    existed.push_back(fs::exists(path));
    if (progress) {
      progress({0.5});
      progress({1.0});
    }
    if (fail)
      throw std::runtime_error("the decoder gave up");
    return result_;
  }
  std::vector<std::string> paths;
  // Runs parallel to paths: entry i tells whether paths[i] existed during that call.
  std::vector<bool> existed;
  bool fail = false;

private:
  Sayla::Result result_;
};

// Where the adapter's models come from: counts every making and can fail one.
struct ScriptedSource {
  // Shared with the adapter, so a test can read the recorded paths or set the fail flag on the
  // very model the adapter holds.
  std::shared_ptr<ScriptedSpeech> speech;
  std::vector<DownloadProgress> reports;
  int makes = 0;
  int downloadedAsks = 0;
  int failures = 0; // makings still to fail
  bool madeNothing = false;

  // The two callbacks point back at this object, which must outlive the adapter. The speech member
  // is read when a model is made, so putting another one there affects later makings only; an
  // adapter that already holds a model keeps it.
  SaylaTranscriber::Source source() {
    return {[this] {
              ++downloadedAsks;
              return true;
            },
            [this](const DownloadProgressCallback &progress)
                -> std::shared_ptr<SaylaTranscriber::Model> {
              // Counted first, so failed and empty makings are included: one failure followed by
              // one success gives 2. The progress reports also go out before a failure is thrown.
              ++makes;
              for (const DownloadProgress &report : reports)
                progress(report);
              if (failures > 0) {
                --failures;
                throw RunError("the hub did not answer");
              }
              // Stands for a source that returns without an error but also without a model, which
              // the adapter has to notice by itself.
              if (madeNothing)
                return nullptr;
              return speech;
            }};
  }
};

class ScriptedDorvik final : public DorvikRunner::Model {
public:
  ScriptedDorvik(std::vector<dorvik::Turn> turns, double duration)
      : turns_(std::move(turns)), duration_(duration) {}
  bool isDownloaded() override { return downloaded; }
  // Leaves the model marked as downloaded, so a later run on the same object does not fetch it
  // again.
  void download(const RunnerProgress &progress) override {
    ++downloads;
    progress(1.0);
    downloaded = true;
  }
  // Ignores the samples and gives back the scripted turns, which makes the speaker results
  // independent of the recording.
  dorvik::Diarization diarize(const std::vector<float> &, double) override {
    ++diarizations;
    return dorvik::Diarization(turns_, duration_);
  }
  bool downloaded = true;
  int downloads = 0;
  int diarizations = 0;

private:
  std::vector<dorvik::Turn> turns_;
  double duration_;
};

sayla::Word word(const std::string &text, double start, double end) {
  sayla::Word w;
  w.text = text;
  w.start = start;
  w.end = end;
  return w;
}

// Two sentences, each longer than a second and far enough apart that each is one caption.
Sayla::Result twoSentences() {
  // The sentences last 1.25 s and 1.5 s with a gap of 0.75 s between them. The two closing numbers
  // are the duration of the recording, 6 s, and the processing time, 0.5 s; the expected
  // documents, shares and speed below are worked out from these values.
  return {"Hello world. Second one.",
          {word("Hello", 0.5, 1.0), word("world.", 1.1, 1.75), word("Second", 2.5, 3.0),
           word("one.", 3.25, 4.0)},
          6.0,
          0.5};
}

std::string readText(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void writeText(const fs::path &path, const std::string &text) { std::ofstream(path) << text; }

// Catches RunError only. Another type of exception passes through and fails the test, and the
// fixed text for success lets a test state that nothing was thrown.
std::string runError(const std::function<void()> &body) {
  try {
    body();
  } catch (const RunError &error) {
    return error.what();
  }
  return "(no error)";
}

template <class Body> std::string captured(Redirect::To to, const Body &body) {
  // The spacing state is shared by the whole process, so what an earlier capture printed could
  // otherwise change the blank lines of this one.
  Spacing::shared().reset();
  Redirect out(1, to);
  body();
  return out.finish();
}

// The library's default object type keeps its keys sorted, so the expected lists are alphabetical
// and say nothing about the order in the printed text.
std::vector<std::string> keys(const nlohmann::json &object) {
  std::vector<std::string> names;
  for (const auto &item : object.items())
    names.push_back(item.key());
  return names;
}

Output jsonOutput() {
  Output out;
  out.json = true;
  return out;
}

// A recording in a scratch folder, a private temporary folder and a cache, the adapter over
// scripted speech, and the runner over it with a clock that advances 0.125 s per reading.
class SaylaRunnerTest : public ::testing::Test {
protected:
  // Creates the folder that TMPDIR already names, since the member is set when the fixture is
  // built, and moves the cache under the scratch folder so that a run does not touch the user's
  // own.
  void SetUp() override {
    fs::create_directories(scratch / "tmp");
    recording = (scratch / "talk.wav").string();
    fixtures::writeTestAudio(recording, 2.0, 16000);
    ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

  // Stores the new model, adapter and dorvik in the fixture, so a test's checks refer to the
  // runner built last, while the counters in source carry on. The default turns enclose one
  // sentence each: 0.4 to 1.8 around the first for speaker 0, 2.4 to 4.1 around the second for
  // speaker 1.
  SaylaRunner runner(Sayla::Result result = twoSentences(),
                     std::vector<dorvik::Turn> turns = {{0.4, 1.8, 0}, {2.4, 4.1, 1}}) {
    source.speech = std::make_shared<ScriptedSpeech>(std::move(result));
    transcriber = std::make_shared<SaylaTranscriber>(source.source());
    dorvik = std::make_shared<ScriptedDorvik>(std::move(turns), 6.0);
    // The count is shared by all copies of the clock. A step of 0.125 is exact in binary, so the
    // time between two neighbouring readings prints as 0.125 with no rounding noise.
    auto ticks = std::make_shared<int>(0);
    return SaylaRunner(transcriber, dorvik, [ticks] { return 10.0 + 0.125 * (*ticks)++; });
  }
  // Captured through a pipe, so the result is the document alone, ready to be parsed or compared.
  std::string json(const SaylaRunner &runner, const std::vector<std::string> &options) {
    return captured(Redirect::To::pipe,
                    [&] { runner.run(recording, RunArguments(options), jsonOutput()); });
  }

  modelwriter::ScratchFolder scratch;
  // Must stay below scratch: members are initialised in the order of their declaration, and this
  // one reads the scratch path.
  test::ScopedEnvironment tmpdir{"TMPDIR", (scratch / "tmp").string()};
  std::string recording;
  ScriptedSource source;
  std::shared_ptr<SaylaTranscriber> transcriber;
  std::shared_ptr<ScriptedDorvik> dorvik;
};

TEST_F(SaylaRunnerTest, PrepareMakesOneModelAndForgetsAFailure) {
  source.speech = std::make_shared<ScriptedSpeech>(twoSentences());
  // 5 of 20 gives 0.25, while 40 of 20 would give 2 and is held at 1. Each making walks through
  // the whole list, the failed one included, so two makings give eight fractions; the third
  // prepare finds the model and reports nothing.
  source.reports = {{0, 0}, {7, 0}, {5, 20}, {40, 20}};
  source.failures = 1;
  SaylaTranscriber adapter(source.source());
  EXPECT_EQ(adapter.name(), "sayla");
  EXPECT_TRUE(adapter.isDownloaded());
  EXPECT_EQ(source.makes, 0) << "asking about the cache makes nothing";

  std::vector<double> fractions;
  const auto progress = [&](double fraction) { fractions.push_back(fraction); };
  // The message of the source reaches the caller unchanged, with no wrapping by the adapter.
  EXPECT_EQ(runError([&] { adapter.prepare(progress); }), "the hub did not answer");
  adapter.prepare(progress);
  adapter.prepare(progress);
  EXPECT_EQ(source.makes, 2) << "the failed making is forgotten; the held model is kept";
  // Without a total size, 0 before any byte and 1 after; otherwise capped at 1.
  EXPECT_EQ(fractions, (std::vector<double>{0, 1, 0.25, 1, 0, 1, 0.25, 1}));

  // A recognition finds the model held.
  adapter.transcription(recording, {});
  EXPECT_EQ(source.makes, 2);
}

TEST_F(SaylaRunnerTest, AMakingThatGivesNoModelIsSaidAndTriedAgain) {
  source.madeNothing = true;
  SaylaTranscriber adapter(source.source());
  // A null model becomes an error here and is not kept as if it were one, so the next call asks
  // the source again and brings the count to 2.
  EXPECT_EQ(runError([&] { adapter.transcription(recording, {}); }), "sayla did not load");
  source.speech = std::make_shared<ScriptedSpeech>(twoSentences());
  source.madeNothing = false;
  EXPECT_EQ(adapter.transcription(recording, {}).text, "Hello world. Second one.");
  EXPECT_EQ(source.makes, 2);
}

TEST_F(SaylaRunnerTest, WordsComeBackSpacedAndNeverEndBeforeTheyStart) {
  source.speech = std::make_shared<ScriptedSpeech>(Sayla::Result{
      "A B C", {word("A", 0, 0.5), word("B", 1.0, 1.5), word("C", 2.0, 2.0)}, 3, 0.75});
  SaylaTranscriber adapter(source.source());
  std::vector<double> fractions;
  const SaylaTranscriber::Transcription got =
      adapter.transcription(recording, [&](double fraction) { fractions.push_back(fraction); });
  EXPECT_EQ(got.text, "A B C");
  EXPECT_EQ(got.duration, 3);
  EXPECT_EQ(got.processingTime, 0.75);
  ASSERT_EQ(got.words.size(), 3u);
  EXPECT_EQ(got.words[0].text, "A");
  // Every word after the first carries a leading space, so joining the words gives back the text
  // "A B C". The transcript document shows words without that space.
  EXPECT_EQ(got.words[1].text, " B");
  EXPECT_EQ(got.words[2].text, " C");
  EXPECT_EQ(fractions, (std::vector<double>{0.5, 1.0}));
  // A recording is read in place.
  EXPECT_EQ(source.speech->paths, (std::vector<std::string>{recording}));
  // The short form returns the words alone. It comes after the check of the paths because it adds
  // a second entry to that list.
  EXPECT_EQ(adapter.transcribe(recording, {}), got.words);

  // The model's end before its start becomes the start.
  Sayla::Result backwards{"late", {}, 2, 0.1};
  backwards.words.push_back(word("late", 1.5, 1.5));
  // Set after construction to give an end of 1.0 for a start of 1.5; the adapter is expected to
  // return 1.5 for both.
  backwards.words.back().end = 1.0;
  source.speech = std::make_shared<ScriptedSpeech>(backwards);
  // A new adapter is needed because the first still holds the model it made and would not see the
  // replaced speech.
  SaylaTranscriber other(source.source());
  const SaylaTranscriber::Transcription late = other.transcription(recording, {});
  ASSERT_EQ(late.words.size(), 1u);
  EXPECT_EQ(late.words[0].start, 1.5);
  EXPECT_EQ(late.words[0].end, 1.5);
}

// A video's sound goes to the model as a temporary .m4a file. Two facts together prove its
// lifetime: the model saw the file during the call, and the temporary folder is empty after it.
TEST_F(SaylaRunnerTest, AVideoIsHeardThroughATemporaryFileThatIsGoneAfterwards) {
  const std::string video = (scratch / "clip.mp4").string();
  fixtures::writeTestVideo(video, {});
  source.speech = std::make_shared<ScriptedSpeech>(twoSentences());
  SaylaTranscriber adapter(source.source());
  adapter.transcription(video, {});
  ASSERT_EQ(source.speech->paths.size(), 1u);
  const fs::path sound = source.speech->paths[0];
  EXPECT_EQ(sound.parent_path(), scratch / "tmp");
  EXPECT_TRUE(sound.filename().string().starts_with("velkor-")) << sound;
  EXPECT_EQ(sound.extension(), ".m4a");
  EXPECT_TRUE(source.speech->existed[0]);
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));

  // Also when recognition fails.
  source.speech->fail = true;
  // The adapter still holds the same scripted model, so the flag set on it takes effect without
  // another making. The exception must pass through and still leave no file behind.
  EXPECT_THROW(adapter.transcription(video, {}), std::runtime_error);
  ASSERT_EQ(source.speech->paths.size(), 2u);
  EXPECT_TRUE(source.speech->existed[1]);
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));

  // And when there is nothing to hear, the name given is the one told.
  source.speech = std::make_shared<ScriptedSpeech>(Sayla::Result{"", {}, 4, 0.1});
  SaylaTranscriber silent(source.source());
  // The model was given a temporary file, so a message built from that path would show a name the
  // user has never seen.
  EXPECT_EQ(runError([&] { silent.transcription(video, {}); }), "no speech found in clip.mp4");
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));

  const std::string mute = (scratch / "mute.mp4").string();
  // The same silent model would lead to "no speech found", so the different message shows that a
  // missing track is noticed before the model's result counts.
  fixtures::writeVideoOnly(mute, 1.0);
  EXPECT_EQ(runError([&] { silent.transcription(mute, {}); }), "mute.mp4 has no audio track");
}

TEST_F(SaylaRunnerTest, TheTranscriptDocumentByteForByte) {
  const SaylaRunner sayla = runner();
  // Fixes the layout as well as the values: sorted keys, a space on both sides of the colon, and
  // whole numbers without a decimal point, such as 4 and 6. The load time is one step of the
  // scripted clock, while the processing time is the one the speech model reports.
  const std::string expected = R"({
  "captions" : [
    {
      "end" : 1.75,
      "start" : 0.5,
      "text" : "Hello world."
    },
    {
      "end" : 4,
      "start" : 2.5,
      "text" : "Second one."
    }
  ],
  "durationSec" : 6,
  "files" : {},
  "input" : ")" + recording + R"(",
  "loadSec" : 0.125,
  "processingSec" : 0.5,
  "sentences" : [
    {
      "end" : 1.75,
      "start" : 0.5,
      "text" : "Hello world."
    },
    {
      "end" : 4,
      "start" : 2.5,
      "text" : "Second one."
    }
  ],
  "text" : "Hello world. Second one.",
  "words" : [
    {
      "end" : 1,
      "start" : 0.5,
      "text" : "Hello"
    },
    {
      "end" : 1.75,
      "start" : 1.1,
      "text" : "world."
    },
    {
      "end" : 3,
      "start" : 2.5,
      "text" : "Second"
    },
    {
      "end" : 4,
      "start" : 3.25,
      "text" : "one."
    }
  ]
}
)";
  EXPECT_EQ(json(sayla, {}), expected);
  // --names without --speakers changes nothing, and so do switches that are not "true".
  EXPECT_EQ(json(sayla, {"names=Ann,Ben", "speakers=TRUE", "srt=yes", "txt=1"}), expected);
  EXPECT_EQ(dorvik->diarizations, 0);
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
  EXPECT_FALSE(fs::exists(scratch / "talk.srt"));
  // Both runs used one model and still printed the same load time, because the scripted clock
  // counts readings and not the work between them.
  EXPECT_EQ(source.makes, 1);
}

TEST_F(SaylaRunnerTest, TheSpeakerDocumentByteForByte) {
  const SaylaRunner sayla = runner();
  // Speakers are listed by speaking time, longest first, not by number. Speaker 1 has 4.1 - 2.4 =
  // 1.7 s, a share of 1.7 / 6 = 0.283; speaker 0 has 1.8 - 0.4 = 1.4 s and 0.233. The first name
  // goes to speaker 0, who is heard first. Sentences and turns carry a speaker number; captions
  // and words do not.
  const std::string expected = R"({
  "captions" : [
    {
      "end" : 1.75,
      "start" : 0.5,
      "text" : "Hello world."
    },
    {
      "end" : 4,
      "start" : 2.5,
      "text" : "Second one."
    }
  ],
  "durationSec" : 6,
  "files" : {},
  "input" : ")" + recording + R"(",
  "loadSec" : 0.125,
  "processingSec" : 0.5,
  "sentences" : [
    {
      "end" : 1.75,
      "speaker" : 0,
      "start" : 0.5,
      "text" : "Hello world."
    },
    {
      "end" : 4,
      "speaker" : 1,
      "start" : 2.5,
      "text" : "Second one."
    }
  ],
  "speakers" : [
    {
      "name" : "Ben",
      "seconds" : 1.7,
      "share" : 0.283,
      "speaker" : 1,
      "turns" : 1
    },
    {
      "name" : "Ann",
      "seconds" : 1.4,
      "share" : 0.233,
      "speaker" : 0,
      "turns" : 1
    }
  ],
  "text" : "Hello world. Second one.",
  "turns" : [
    {
      "end" : 1.8,
      "speaker" : 0,
      "start" : 0.4
    },
    {
      "end" : 4.1,
      "speaker" : 1,
      "start" : 2.4
    }
  ],
  "words" : [
    {
      "end" : 1,
      "start" : 0.5,
      "text" : "Hello"
    },
    {
      "end" : 1.75,
      "start" : 1.1,
      "text" : "world."
    },
    {
      "end" : 3,
      "start" : 2.5,
      "text" : "Second"
    },
    {
      "end" : 4,
      "start" : 3.25,
      "text" : "one."
    }
  ]
}
)";
  EXPECT_EQ(json(sayla, {"speakers=true", "names=Ann,Ben"}), expected);
  EXPECT_EQ(dorvik->diarizations, 1);
  // The scripted dorvik starts out as downloaded, so a run with speakers goes straight to the
  // diarization.
  EXPECT_EQ(dorvik->downloads, 0);
}

TEST_F(SaylaRunnerTest, KeysWithAndWithoutSpeakers) {
  // Turns that are not on a millisecond are rounded, and a missing dorvik is fetched first.
  const SaylaRunner sayla = runner(twoSentences(), {{0.40049, 1.8006, 0}, {2.4, 4.1, 1}});
  // The plain run comes first and must not fetch it; the single download counted at the end
  // belongs to the run with speakers.
  dorvik->downloaded = false;
  const nlohmann::json plain = nlohmann::json::parse(json(sayla, {}));
  EXPECT_EQ(keys(plain),
            (std::vector<std::string>{"captions", "durationSec", "files", "input", "loadSec",
                                      "processingSec", "sentences", "text", "words"}));
  for (const auto &list : {plain["words"], plain["sentences"]})
    for (const nlohmann::json &span : list)
      EXPECT_EQ(keys(span), (std::vector<std::string>{"end", "start", "text"}));

  const nlohmann::json labelled = nlohmann::json::parse(json(sayla, {"speakers=true"}));
  EXPECT_EQ(keys(labelled), (std::vector<std::string>{"captions", "durationSec", "files", "input",
                                                      "loadSec", "processingSec", "sentences",
                                                      "speakers", "text", "turns", "words"}));
  for (const nlohmann::json &span : labelled["words"])
    EXPECT_FALSE(span.contains("speaker"));
  for (const nlohmann::json &span : labelled["sentences"])
    EXPECT_TRUE(span.contains("speaker"));
  // 0.40049 rounds down to 0.4 and 1.8006 rounds up to 1.801.
  EXPECT_EQ(labelled["turns"][0],
            nlohmann::json::parse(R"({"start":0.4,"end":1.801,"speaker":0})"));
  // The entry at index 1 is speaker 0, because speaker 1 talks longer and is listed first. Without
  // given names the label counts from one, so speaker 0 becomes "Speaker 1".
  EXPECT_EQ(labelled["speakers"][1]["name"], "Speaker 1");
  EXPECT_EQ(dorvik->downloads, 1);
  // The model loaded once for both runs: the second reports the time of its no-op.
  EXPECT_EQ(source.makes, 1);
}

TEST_F(SaylaRunnerTest, TheFilesARunWrites) {
  const SaylaRunner sayla = runner();
  const fs::path srt = scratch / "talk.srt";
  writeText(srt, "an earlier file");
  const std::string srtText = "1\n00:00:00,500 --> 00:00:01,750\nHello world.\n\n"
                              "2\n00:00:02,500 --> 00:00:04,000\nSecond one.\n";

  // A taken name steps aside.
  nlohmann::json document = nlohmann::json::parse(json(sayla, {"srt=true", "txt=true"}));
  // Each file's name is chosen for itself: talk.srt is taken and becomes talk-2.srt, while
  // talk.txt is free and keeps the plain name.
  EXPECT_EQ(document["files"], (nlohmann::json{{"srt", (scratch / "talk-2.srt").string()},
                                               {"txt", (scratch / "talk.txt").string()}}));
  EXPECT_EQ(readText(srt), "an earlier file");
  EXPECT_EQ(readText(scratch / "talk-2.srt"), srtText);
  EXPECT_EQ(readText(scratch / "talk.txt"), "Hello world.\nSecond one.\n");

  // --force replaces the file in its place, by a new file renamed over it.
  struct stat before {};
  // The inode is noted because equal text could not tell a file rewritten in place from a new one
  // renamed over it. With a rename, a reader of the old file never meets a half-written one.
  ASSERT_EQ(::stat(srt.c_str(), &before), 0);
  document = nlohmann::json::parse(json(sayla, {"srt=true", "force=true"}));
  EXPECT_EQ(document["files"], (nlohmann::json{{"srt", srt.string()}}));
  EXPECT_EQ(readText(srt), srtText);
  // With force the search for a free name is skipped, although both talk.srt and talk-2.srt exist
  // by now.
  EXPECT_FALSE(fs::exists(scratch / "talk-3.srt"));
  struct stat after {};
  ASSERT_EQ(::stat(srt.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a whole new file took the old one's name";
  // The file that was renamed into place must not leave a sibling under its temporary name.
  for (const auto &entry : fs::directory_iterator(scratch.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

  // out.json lists the side file but not itself; stdout lists both.
  const fs::path out = scratch / "out.json";
  const std::string printed = json(sayla, {"vtt=true", "output=" + out.string()});
  document = nlohmann::json::parse(printed);
  EXPECT_EQ(document["files"],
            (nlohmann::json{{"json", out.string()}, {"vtt", (scratch / "talk.vtt").string()}}));
  const nlohmann::json written = nlohmann::json::parse(readText(out));
  EXPECT_EQ(written["files"], (nlohmann::json{{"vtt", (scratch / "talk.vtt").string()}}));
  EXPECT_EQ(readText(scratch / "talk.vtt"),
            "WEBVTT\n\n00:00:00.500 --> 00:00:01.750\nHello "
            "world.\n\n00:00:02.500 --> 00:00:04.000\nSecond one.\n");
  // The readers of --transcript take the file back.
  const std::vector<Sentence> sentences = TranscriptFile::load(out);
  ASSERT_EQ(sentences.size(), 2u);
  EXPECT_EQ(sentences[1].text, "Second one.");
  EXPECT_EQ(sentences[1].start, 2.5);
  // The document stores "world." and the reader returns " world.", so the leading space that the
  // adapter gives its words is put back on loading.
  const auto words = TranscriptFile::words(out);
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 4u);
  EXPECT_EQ((*words)[1].text, " world.");
  EXPECT_EQ((*words)[1].start, 1.1);

  // --srt with --output mine.srt: both written, only mine.srt listed under "srt".
  const fs::path mine = scratch / "mine.srt";
  document =
      nlohmann::json::parse(json(sayla, {"srt=true", "force=true", "output=" + mine.string()}));
  // Two srt files are written but the list has one entry per kind, and the one from --output takes
  // it.
  EXPECT_EQ(document["files"], (nlohmann::json{{"srt", mine.string()}}));
  EXPECT_EQ(readText(mine), srtText);
  EXPECT_EQ(readText(srt), srtText);
}

TEST_F(SaylaRunnerTest, RefusalsAndWhatIsWrittenBeforeThem) {
  const SaylaRunner sayla = runner();
  const std::string missing = (scratch / "x.wav").string();
  const std::string format = "format must be one of text, srt, vtt, txt, json, not html.";
  const std::string extension =
      "--output needs an extension that names the format: srt, vtt, txt, or json.";
  EXPECT_EQ(runError([&] { sayla.run(missing, RunArguments(), Output()); }),
            "no file at " + missing + ".");
  EXPECT_EQ(runError([&] { sayla.validate(RunArguments({"format=html"})); }), format);
  // Two things pass here: the format is compared without regard to case, and an output without an
  // extension is not yet refused. The run itself refuses it later, as the loop below shows.
  EXPECT_EQ(runError([&] {
              sayla.validate(RunArguments({"format=SRT", "output=out"}));
            }),
            "(no error)");
  EXPECT_EQ(runError([&] { sayla.run(recording, RunArguments({"format=html"}), Output()); }),
            format);
  EXPECT_EQ(source.makes, 0) << "nothing loads before the format is known";

  // The extension is tested after the transcription and the side files.
  for (const char *output : {"talk.wav", "out.text", "out"}) {
    SCOPED_TRACE(output);
    // Removed before every round, so finding it afterwards proves that this very run wrote it
    // before failing.
    fs::remove(scratch / "talk.srt");
    EXPECT_EQ(runError([&] {
                // Three kinds of bad name: talk.wav has an extension that is no format, out.text
                // uses a word that --format takes but that is no extension, and out has none.
                // Since talk.wav is also the input, its message shows that the extension is tested
                // before the check against replacing the input.
                sayla.run(recording,
                          RunArguments({"srt=true", "output=" + (scratch / output).string()}),
                          jsonOutput());
              }),
              extension);
    EXPECT_TRUE(fs::exists(scratch / "talk.srt"));
  }

  // Nothing replaces the input, also by another name for it.
  const fs::path named = scratch / "talk.srt";
  fs::remove(named);
  // The recording is now itself called talk.srt, which is where its side file would go. The run
  // stops here instead of stepping aside to another name as it does for other taken files.
  fs::copy_file(recording, named);
  EXPECT_EQ(runError([&] { sayla.run(named.string(), RunArguments({"srt=true"}), jsonOutput()); }),
            "the output would replace the input. Choose another --output.");
  // The link has an accepted extension and a different path, so only resolving it reveals that it
  // is the input. Force does not lift this refusal.
  fs::create_symlink(recording, scratch / "link.json");
  EXPECT_EQ(runError([&] {
              sayla.run(recording,
                        RunArguments({"force=true", "output=" + (scratch / "link.json").string()}),
                        jsonOutput());
            }),
            "the output would replace the input. Choose another --output.");
  EXPECT_TRUE(fs::is_symlink(scratch / "link.json"));
  // The recording must still be the sound file it was, not a document written through the link.
  EXPECT_EQ(fixtures::probeAudio(recording).codec, "pcm_s16le");

  // A recording with nothing to hear writes nothing.
  const SaylaRunner silent = runner(Sayla::Result{"", {}, 3, 0.1});
  EXPECT_EQ(runError([&] { silent.run(recording, RunArguments({"txt=true"}), jsonOutput()); }),
            "no speech found in talk.wav");
  EXPECT_FALSE(fs::exists(scratch / "talk.txt"));
}

TEST_F(SaylaRunnerTest, PrintsEachFormat) {
  const SaylaRunner sayla = runner();
  struct Case {
    const char *name;
    std::vector<std::string> options;
    bool json;
    std::string out;
  };
  const std::string srt = "1\n00:00:00,500 --> 00:00:01,750\nHello world.\n\n"
                          "2\n00:00:02,500 --> 00:00:04,000\nSecond one.\n";
  // A named format wins over --json, so srt is printed there instead of the document. With one
  // name for two speakers, the second falls back to "Speaker 2". Each format marks speakers in its
  // own way: txt puts a blank line between them, srt puts the name before the text and vtt uses a
  // voice tag.
  const Case cases[] = {
      {"text", {}, false, "Hello world.\nSecond one.\n"},
      {"SRT in capitals", {"format=SRT"}, false, srt},
      {"srt under --json", {"format=srt"}, true, srt},
      {"txt", {"format=txt"}, false, "Hello world.\nSecond one.\n"},
      {"txt with speakers",
       {"format=txt", "speakers=true", "names=Ann"},
       false,
       "Ann: Hello world.\n\nSpeaker 2: Second one.\n"},
      {"srt with speakers",
       {"format=srt", "speakers=true", "names=Ann,Ben"},
       false,
       "1\n00:00:00,500 --> 00:00:01,750\nAnn: Hello world.\n\n"
       "2\n00:00:02,500 --> 00:00:04,000\nBen: Second one.\n"},
      {"vtt with speakers",
       {"format=vtt", "speakers=true", "names=Ann,Ben"},
       false,
       "WEBVTT\n\n00:00:00.500 --> 00:00:01.750\n<v Ann>Hello world.\n\n"
       "00:00:02.500 --> 00:00:04.000\n<v Ben>Second one.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    out.json = c.json;
    EXPECT_EQ(
        captured(Redirect::To::pipe, [&] { sayla.run(recording, RunArguments(c.options), out); }),
        c.out);
  }
}

TEST_F(SaylaRunnerTest, StampsArePaddedToTheWidthOfTheLast) {
  // A 70-minute recording: the last sentence starts at 1:05:10.
  const std::string longSentence =
      "and this sentence runs on long enough that it has to be wrapped onto a second line.";
  std::vector<sayla::Word> words;
  // The words start at 5, 65 and 125 s. A minute of silence between "Then" and "more." does not
  // split them: the sentence ends at the full stop, so the second stamp is 1:05 and there is none
  // for 2:05.
  double at = 5;
  for (const char *text : {"First.", "Then", "more."})
    words.push_back(word(text, at, at + 0.5)), at += 60;
  // 3600 + 300 + 10 seconds, printed as 1:05:10, the first stamp to need an hour.
  at = 3910;
  std::istringstream pieces(longSentence);
  for (std::string piece; pieces >> piece; at += 0.4)
    words.push_back(word(piece, at, at + 0.3));
  // The text is left empty while words are given, and the run still succeeds; the words are what
  // the sentences are built from.
  const SaylaRunner sayla = runner(Sayla::Result{"", words, 4200, 30});
  test::ScopedEnvironment columns("COLUMNS", "60");
  // The last stamp has 7 characters and two spaces follow it, so text starts in column 9 and has
  // 60 - 9 = 51 columns. The line up to "has" takes 49 and " to" would make 52, hence the break
  // there. Without stamps all 60 are free and " to be" still fits, at 55.
  const std::string printed = captured(Redirect::To::pipe, [&] {
    sayla.run(recording, RunArguments({"timestamps=true"}), Output());
  });
  EXPECT_EQ(printed, "0:05     First.\n"
                     "1:05     Then more.\n"
                     "1:05:10  and this sentence runs on long enough that it has\n"
                     "         to be wrapped onto a second line.\n");
  // Without stamps each sentence wraps to the whole width.
  EXPECT_EQ(captured(Redirect::To::pipe, [&] { sayla.run(recording, RunArguments(), Output()); }),
            "First.\nThen more.\n"
            "and this sentence runs on long enough that it has to be\n"
            "wrapped onto a second line.\n");
}

TEST_F(SaylaRunnerTest, NotesOnlyAtATerminal) {
  const SaylaRunner sayla = runner();
  const std::string talkSrt = (scratch / "talk.srt").string();
  const std::string talkTxt = (scratch / "talk.txt").string();
  Output plain;
  // Keeps colour codes out of the captured text, which is compared as a whole.
  plain.noColor = true;
  // The notes follow a blank line and list srt before txt, although the options name them the
  // other way round. The load time of 0.125 s is shown as 0.1s, and 6 s of audio in 0.5 s makes
  // 12x.
  const std::string atTerminal = captured(Redirect::To::terminal, [&] {
    sayla.run(recording, RunArguments({"txt=true", "srt=true", "force=true"}), plain);
  });
  // The note's text is wrapped, which joins the key and the path with one space.
  EXPECT_EQ(atTerminal, "Hello world.\nSecond one.\n\nsrt " + talkSrt + "\ntxt " + talkTxt +
                            "\nSayla loaded in 0.1s. Transcribed 6 seconds of audio in 0.5s, "
                            "12x realtime.\n")
      << atTerminal;

  struct Case {
    const char *name;
    Redirect::To to;
    bool json;
    bool quiet;
    std::string out;
  };
  // Each row takes away one condition for the notes: the terminal, the permission to talk, or
  // plain output.
  const Case cases[] = {
      {"a pipe", Redirect::To::pipe, false, false, "Hello world.\nSecond one.\n"},
      {"--quiet", Redirect::To::terminal, false, true, "Hello world.\nSecond one.\n"},
      {"--json with --format txt", Redirect::To::terminal, true, false,
       "Hello world.\nSecond one.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    out.noColor = true;
    out.json = c.json;
    out.quiet = c.quiet;
    // Under --json the format is named so that text is printed and not the document; otherwise the
    // row could not be compared with the others.
    const std::vector<std::string> options =
        c.json ? std::vector<std::string>{"srt=true", "force=true", "format=txt"}
               : std::vector<std::string>{"srt=true", "force=true"};
    EXPECT_EQ(captured(c.to, [&] { sayla.run(recording, RunArguments(options), out); }), c.out);
  }
}

TEST_F(SaylaRunnerTest, SpeakersPrintAsASummaryAndAScript) {
  const SaylaRunner sayla = runner();
  const std::string printed = captured(Redirect::To::pipe, [&] {
    sayla.run(recording, RunArguments({"speakers=true", "names=Ann,Ben", "timestamps=true"}),
              Output());
  });
  // The summary's block, an empty line, then the script; the stamps switch has no effect.
  const std::size_t gap = printed.find("\n\n");
  ASSERT_NE(gap, std::string::npos) << printed;
  EXPECT_NE(printed.substr(0, gap).find("Ben"), std::string::npos) << printed;
  // Ben spoke for 1.7 s and Ann for 1.4 s, so the summary has him first although she speaks first.
  // Positions are compared instead of whole text, which leaves the layout of the summary free to
  // change.
  EXPECT_LT(printed.substr(0, gap).find("Ben"), printed.substr(0, gap).find("Ann")) << printed;
  EXPECT_NE(printed.find("Hello world.", gap), std::string::npos) << printed;
  EXPECT_NE(printed.find("Second one.", gap), std::string::npos) << printed;
}

TEST(SaylaRunnerRegistryTests, TheRunnerIsRegisteredWithItsRow) {
  const RunnerRegistry registry = Runners::registry(modelRunners());
  const ModelRunner *runner = registry.find("sayla");
  ASSERT_NE(runner, nullptr);
  EXPECT_FALSE(registry.isPending("sayla"));
  EXPECT_EQ(runner->inputKind(), RunInputKind::file);
  EXPECT_EQ(runner->emits(), "transcript");
  EXPECT_TRUE(runner->accepts().empty());
  std::vector<std::string> names;
  for (const RunOption &option : runner->options())
    names.push_back(option.name);
  // The order matters as well as the names, and the next check relies on it: index 8 is "names",
  // the last of the nine.
  EXPECT_EQ(names, (std::vector<std::string>{"timestamps", "srt", "vtt", "txt", "output", "format",
                                             "force", "speakers", "names"}));
  EXPECT_EQ(runner->options()[8].help, "With --speakers, names in the order the speakers first "
                                       "speak, such as \"Anna,Ben\".");
}

// The program over the tiny speech model (and the tiny diarization model) served by the local
// hub: the first run downloads, a repeat asks the hub nothing.
TEST(SaylaProgramTests, TranscribesDownloadingOnceThenFromTheCache) {
  modelwriter::ScratchFolder scratch;
  speechmodels::writeSpeechModel(scratch / "speech");
  dorvikmodels::writeTinyDorvik(scratch / "dorvik");
  test::LocalHub hub((scratch / "hub").string());
  // The repository and revision have to match what the program asks for, or the download would
  // find nothing here.
  hub.addFolder("velkor-labs/sayla", "v0.4.0", (scratch / "speech").string());
  hub.addFolder("velkor-labs/dorvik", "v0.3.1", (scratch / "dorvik").string());

  // Bursts of a low and a high tone in turn: each burst is the word "tone".
  std::vector<float> samples = speechmodels::toneBursts({1.0, 5.0}, 1.0, 8.0, 16000, 440);
  // These bursts start at 3 and 7 s, between the low ones at 1 and 5 s. Adding the two signals
  // gives four separate bursts, which is why four words are expected and the second one near 3.0.
  const std::vector<float> high = speechmodels::toneBursts({3.0, 7.0}, 0.8, 8.0, 16000, 2000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] += high[i];
  const fs::path recording = scratch / "talk.wav";
  fixtures::writeFile(recording.string(), fixtures::pcm16WAV(samples, 16000, 1));

  // Every run shares one cache folder, so whatever an earlier run downloaded is there for the
  // later ones. NO_COLOR keeps the output plain enough to compare exactly.
  const auto run = [&](const std::vector<std::string> &arguments) {
    return test::runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                            {{"XDG_CACHE_HOME", (scratch / "cache").string()},
                             {"VKL_TEST_HUB_BASE", hub.url()},
                             {"NO_COLOR", "1"}});
  };
  const test::ProcessResult first = run({"sayla", recording.string(), "--json", "--srt"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_GT(hub.requestCount(), 0u);
  // Without --speakers the diarization model must not be fetched, even though the hub offers it.
  for (const test::LocalHub::Request &request : hub.requests())
    EXPECT_EQ(request.path.find("dorvik"), std::string::npos) << request.path;
  const nlohmann::json document = nlohmann::json::parse(first.out);
  EXPECT_EQ(document["input"], recording.string());
  EXPECT_EQ(document["text"], "tone tone tone tone");
  ASSERT_EQ(document["words"].size(), 4u);
  EXPECT_NEAR(document["words"][1]["start"].get<double>(), 3.0, 0.1);
  EXPECT_NEAR(document["durationSec"].get<double>(), 8.0, 0.05);
  EXPECT_EQ(document["files"], (nlohmann::json{{"srt", (scratch / "talk.srt").string()}}));
  EXPECT_FALSE(document.contains("speakers"));
  // The side file holds the document's captions.
  std::vector<Caption> captions;
  // The times come from a real recognition and are not known exactly, so the side file is compared
  // with the captions of the printed document instead of a fixed text.
  for (const nlohmann::json &cue : document["captions"])
    captions.push_back({cue["start"], cue["end"], cue["text"]});
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(captions[0].text, "tone tone tone tone");
  EXPECT_EQ(readText(scratch / "talk.srt"), TranscriptFile::srt(captions));

  // Each model's first-load marker is written once it has run.
  const test::ScopedEnvironment caches("XDG_CACHE_HOME", (scratch / "cache").string());
  // The marker's path is worked out in this process, so the cache variable had to be set here to
  // the folder the program was given.
  EXPECT_TRUE(fs::exists(FirstLoad::marker("sayla"))) << FirstLoad::marker("sayla");
  EXPECT_FALSE(fs::exists(FirstLoad::marker("dorvik")));

  // With speakers, only dorvik is fetched.
  hub.clearRequests();
  const test::ProcessResult labelled =
      run({"sayla", recording.string(), "--json", "--speakers", "--names", "Low,High"});
  ASSERT_EQ(labelled.status, 0) << labelled.err;
  // The list was cleared before this run, so what it holds now is this run's own traffic:
  // something was fetched, and none of it for sayla.
  EXPECT_GT(hub.requestCount(), 0u);
  for (const test::LocalHub::Request &request : hub.requests())
    EXPECT_EQ(request.path.find("sayla"), std::string::npos) << request.path;
  const nlohmann::json speakers = nlohmann::json::parse(labelled.out);
  ASSERT_TRUE(speakers.contains("speakers"));
  ASSERT_TRUE(speakers.contains("turns"));
  for (const nlohmann::json &sentence : speakers["sentences"])
    EXPECT_TRUE(sentence.contains("speaker")) << sentence.dump();
  EXPECT_TRUE(fs::exists(FirstLoad::marker("dorvik")));

  // Repeats, also through `run` (where "TRUE" is no switch), ask the hub nothing.
  hub.clearRequests();
  // Asks for speakers again, so that both models have to come from the cache.
  const test::ProcessResult again = run({"sayla", recording.string(), "--speakers"});
  EXPECT_EQ(again.status, 0) << again.err;
  const test::ProcessResult through = run({"run", "sayla", "--file", recording.string(), "--option",
                                           "srt=TRUE", "--option", "format=json"});
  ASSERT_EQ(through.status, 0) << through.err;
  // "TRUE" is passed on as it stands and does not switch the side file on, so the list is empty
  // although talk.srt from the first run is still there.
  EXPECT_EQ(nlohmann::json::parse(through.out)["files"], nlohmann::json::object());
  // A silent recording is no transcript.
  const fs::path silent = scratch / "silent.wav";
  fixtures::writeFile(silent.string(),
                      fixtures::pcm16WAV(std::vector<float>(16000 * 3, 0.0f), 16000, 1));
  // The failure goes to the error stream with status 1 and nothing on standard output, so a script
  // reading the output never takes the message for a transcript. No empty side file is left
  // either.
  const test::ProcessResult quiet = run({"sayla", silent.string(), "--srt"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "Error: no speech found in silent.wav\n");
  EXPECT_FALSE(fs::exists(scratch / "silent.srt"));
  // The name is given with a capital and is still found. A model already in the cache counts as
  // success, not as an error.
  const test::ProcessResult pulled = run({"pull", "Sayla"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "ready  sayla was already downloaded.\n");
  // Covers the four runs since the last clearing: the repeat with speakers, the one through `run`,
  // the silent recording and the pull.
  EXPECT_EQ(hub.requestCount(), 0u);
}

} // namespace
} // namespace sayla_runner_tests
} // namespace vkl
