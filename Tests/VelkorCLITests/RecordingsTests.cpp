// Every audio verb over one talk written by ffmpeg in the channel layouts and containers users
// have (the tiny models served by the local hub): each hears what the 16 kHz mono WAV holds, and
// no time it reports lies outside the recording. Then clips that last what their report says, a
// video that keeps its picture under sonvel, and a recording without audio worded as such.

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "AudioFixtures/Recordings.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "AudioIO/AudioIO.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "RecordingModels/RecordingModels.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <sstream>

namespace vkl {
namespace recordings_tests {
namespace {

namespace fs = std::filesystem;
using testsupport::Container;
using testsupport::Layout;
using testsupport::RecordingShape;

// Five bursts: five words, five sentences, two voices in turn.
constexpr double kSeconds = 6.0;
constexpr int kRate = 44100;
// How far a time may move between encodings: a little over one frame of the tiny speech
// encoder (80 ms).
constexpr double kTimeTolerance = 0.1;
// The rounding of times the verbs print to the millisecond.
constexpr double kPrinted = 0.0005;
const RecordingShape kReference{Layout::mono, 16000, Container::wav};
const char *const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The tiny models on a local hub, the recordings, and the test build of the program over them;
// made once for every test here.
class Recordings : public ::testing::Test {
protected:
  struct Shared {
    modelwriter::ScratchFolder scratch;
    std::unique_ptr<test::LocalHub> hub;
    std::vector<RecordingShape> shapes; // the reference first
  };

  static void SetUpTestSuite() {
    if (!testsupport::recordingTools())
      return;
    shared_ = std::make_unique<Shared>();
    const fs::path root = shared_->scratch.path();
    shared_->hub = std::make_unique<test::LocalHub>((root / "hub").string());
    testsupport::serveRecordingModels(root, *shared_->hub);

    shared_->shapes = {kReference};
    const std::vector<RecordingShape> shapes = testsupport::recordingShapes(
        {std::begin(testsupport::kLayouts), std::end(testsupport::kLayouts)}, {kRate},
        {std::begin(testsupport::kContainers), std::end(testsupport::kContainers)});
    shared_->shapes.insert(shared_->shapes.end(), shapes.begin(), shapes.end());
    fs::create_directories(root / "talks");
    testsupport::writeRecordings((root / "talks").string(), shared_->shapes,
                                 [](int rate) { return testsupport::talk(kSeconds, rate); });
  }
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    if (!shared_)
      GTEST_SKIP() << testsupport::kNoRecordingTools;
  }

  static fs::path folder() { return shared_->scratch.path(); }
  static std::string talkPath(const RecordingShape &shape) {
    return (folder() / "talks" / shape.fileName()).string();
  }
  static const std::vector<RecordingShape> &shapes() { return shared_->shapes; }

  // The program with `arguments`, against the hub, in the scratch folder's cache.
  static test::ProcessResult run(const std::vector<std::string> &arguments) {
    return test::runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                            {{"XDG_CACHE_HOME", (folder() / "cache").string()},
                             {"VKL_TEST_HUB_BASE", shared_->hub->url()},
                             {"NO_COLOR", "1"}});
  }

  // One document per recording: `verb` run once over all of them with --json.
  static std::vector<nlohmann::json> documents(const std::string &verb,
                                               const std::vector<std::string> &options = {}) {
    std::vector<std::string> arguments = {verb};
    for (const RecordingShape &shape : shapes())
      arguments.push_back(talkPath(shape));
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("--json");
    const test::ProcessResult result = run(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    const nlohmann::json batch = nlohmann::json::parse(result.out);
    EXPECT_EQ(batch.size(), shapes().size()) << result.out;
    return std::vector<nlohmann::json>(batch.begin(), batch.end());
  }

  // Runs `check` for each recording's document against the reference's, traced by file.
  static void compareEach(const std::vector<nlohmann::json> &documents,
                          const std::function<void(const nlohmann::json &document,
                                                   const nlohmann::json &reference)> &check) {
    ASSERT_EQ(documents.size(), shapes().size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
      SCOPED_TRACE(shapes()[i].fileName());
      check(documents[i], documents.front());
    }
  }

private:
  static std::unique_ptr<Shared> shared_;
};

std::unique_ptr<Recordings::Shared> Recordings::shared_;

// A time a verb reports, inside the recording.
void expectWithinRecording(double seconds, const std::string &what) {
  EXPECT_GE(seconds, 0.0) << what;
  EXPECT_LE(seconds, kSeconds + kPrinted) << what;
}

// The spans of `list` ({start, end} objects) as start, end pairs.
std::vector<std::pair<double, double>> spans(const nlohmann::json &list) {
  std::vector<std::pair<double, double>> out;
  for (const nlohmann::json &item : list)
    out.emplace_back(item["start"].get<double>(), item["end"].get<double>());
  return out;
}

void expectSameSpans(const nlohmann::json &list, const nlohmann::json &reference,
                     const std::string &what) {
  const auto got = spans(list);
  const auto want = spans(reference);
  ASSERT_EQ(got.size(), want.size()) << what << ": " << list.dump();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, want[i].first, kTimeTolerance) << what << " " << i;
    EXPECT_NEAR(got[i].second, want[i].second, kTimeTolerance) << what << " " << i;
    expectWithinRecording(got[i].first, what);
    expectWithinRecording(got[i].second, what);
  }
}

TEST_F(Recordings, SaylaHearsTheSameWordsAtTheSameTimes) {
  compareEach(documents("sayla"), [](const nlohmann::json &document, const nlohmann::json &ref) {
    EXPECT_EQ(document["text"], ref["text"]);
    ASSERT_EQ(ref["words"].size(), testsupport::talkBurstStarts(kSeconds).size());
    expectSameSpans(document["words"], ref["words"], "words");
    expectSameSpans(document["captions"], ref["captions"], "captions");
    EXPECT_NEAR(document["durationSec"].get<double>(), kSeconds, 1.0 / 16000);
  });
}

TEST_F(Recordings, DorvikHearsTheSameTurns) {
  compareEach(documents("dorvik"), [](const nlohmann::json &document, const nlohmann::json &ref) {
    // The tiny diarizer hears the hiss between the bursts as a voice of its own.
    EXPECT_EQ(ref["speakerCount"], 3) << ref["turns"].dump();
    EXPECT_EQ(document["speakerCount"], ref["speakerCount"]);
    expectSameSpans(document["turns"], ref["turns"], "turns");
    for (std::size_t i = 0; i < document["turns"].size() && i < ref["turns"].size(); ++i)
      EXPECT_EQ(document["turns"][i]["speaker"], ref["turns"][i]["speaker"]) << "turn " << i;
    EXPECT_NEAR(document["durationSec"].get<double>(), kSeconds, 1.0 / 16000);
  });
  // The speaker file of the video, as the recording's turns.
  const RecordingShape video{Layout::stereoEqual, kRate, Container::mp4};
  const test::ProcessResult rttm = run({"dorvik", talkPath(video), "--format", "rttm"});
  ASSERT_EQ(rttm.status, 0) << rttm.err;
  std::istringstream lines(rttm.out);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::istringstream fields(line);
    std::string type, file, channel;
    double start = 0, length = 0;
    fields >> type >> file >> channel >> start >> length;
    expectWithinRecording(start, line);
    expectWithinRecording(start + length, line);
  }
  EXPECT_GT(count, 0u);
}

TEST_F(Recordings, TonkelHearsTheSameLanguage) {
  compareEach(documents("tonkel"), [](const nlohmann::json &document, const nlohmann::json &ref) {
    ASSERT_TRUE(ref.contains("language"));
    EXPECT_EQ(document["language"], ref["language"]);
    EXPECT_NEAR(document["confidence"].get<double>(), ref["confidence"].get<double>(), 0.05);
  });
}

TEST_F(Recordings, HeskoHearsTheSameFillers) {
  compareEach(documents("hesko"), [](const nlohmann::json &document, const nlohmann::json &ref) {
    EXPECT_FALSE(ref["fillers"].empty());
    expectSameSpans(document["fillers"], ref["fillers"], "fillers");
    EXPECT_NEAR(document["durationSec"].get<double>(), kSeconds, 1.0 / 16000);
  });
}

TEST_F(Recordings, SnippaPicksTheSameClips) {
  compareEach(documents("snippa", {"--select-only"}),
              [](const nlohmann::json &document, const nlohmann::json &ref) {
                EXPECT_EQ(document["sentences"], ref["sentences"]);
                ASSERT_FALSE(ref["clips"].empty());
                expectSameSpans(document["clips"], ref["clips"], "clips");
                EXPECT_NEAR(document["materialSec"].get<double>(), kSeconds, 0.05);
              });
}

// The level of each burst of the talk in `samples` at 16 kHz.
std::vector<double> burstLevels(const std::vector<float> &samples) {
  std::vector<double> levels;
  for (const double start : testsupport::talkBurstStarts(kSeconds)) {
    const auto first = static_cast<std::size_t>((start + 0.1) * 16000);
    const auto count = static_cast<std::size_t>((testsupport::kTalkBurstSeconds - 0.2) * 16000);
    double sum = 0;
    for (std::size_t i = first; i < first + count && i < samples.size(); ++i)
      sum += static_cast<double>(samples[i]) * samples[i];
    levels.push_back(std::sqrt(sum / static_cast<double>(count)));
  }
  return levels;
}

TEST_F(Recordings, SonvelEnhancesTheSameSound) {
  std::vector<double> reference;
  compareEach(documents("sonvel"), [&](const nlohmann::json &document, const nlohmann::json &) {
    EXPECT_NEAR(document["durationSec"].get<double>(), kSeconds, 1.0 / 16000);
    const std::vector<float> enhanced =
        AudioIO::decode(document["output"].get<std::string>(), 16000);
    EXPECT_NEAR(static_cast<double>(enhanced.size()), kSeconds * 16000, 1.0);
    const std::vector<double> levels = burstLevels(enhanced);
    if (reference.empty())
      reference = levels;
    ASSERT_EQ(levels.size(), reference.size());
    for (std::size_t b = 0; b < levels.size(); ++b)
      EXPECT_NEAR(20 * std::log10(levels[b] / reference[b]), 0.0, 1.5) << "burst " << b;
  });
}

// The duration of each stream of `path` by ffprobe's account, by codec type.
std::map<std::string, double> streamSeconds(const std::string &path) {
  const testsupport::ToolRun probe = testsupport::runTool(
      testsupport::recordingTools()->ffprobe,
      {"-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "csv=p=0", path});
  std::map<std::string, double> seconds;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t comma = line.find(',');
    if (comma != std::string::npos && line.substr(comma + 1) != "N/A")
      seconds[line.substr(0, comma)] = std::stod(line.substr(comma + 1));
  }
  return seconds;
}

TEST_F(Recordings, EveryClipStreamLastsWhatTheReportSays) {
  struct Case {
    const char *name;
    RecordingShape shape;
    std::vector<std::string> options;
    std::vector<std::string> streams;
  };
  std::vector<Case> cases = {
      {"video, captions off", {Layout::stereoEqual, kRate, Container::mp4}, {}, {"video", "audio"}},
      {"video, srt captions",
       {Layout::surround51, kRate, Container::mp4},
       {"--captions", "srt"},
       {"video", "audio"}},
      {"sound only", {Layout::stereoOneSide, kRate, Container::m4a}, {}, {"audio"}},
  };
  if (fs::exists(kDejaVu))
    cases.push_back({"video, burned-in captions",
                     {Layout::mono, kRate, Container::mp4},
                     {"--captions", "burn", "--caption-font", kDejaVu},
                     {"video", "audio"}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = folder() / "clips" / c.name;
    std::vector<std::string> arguments = {"snippa", talkPath(c.shape), "--json", "--output-dir",
                                          out.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const test::ProcessResult result = run(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json report = nlohmann::json::parse(result.out);
    ASSERT_FALSE(report["clips"].empty()) << result.out;
    for (const nlohmann::json &clip : report["clips"]) {
      const double duration = clip["durationSec"].get<double>();
      expectWithinRecording(clip["start"].get<double>(), "start");
      expectWithinRecording(clip["end"].get<double>(), "end");
      const std::map<std::string, double> seconds = streamSeconds(clip["file"].get<std::string>());
      for (const std::string &stream : c.streams) {
        ASSERT_TRUE(seconds.count(stream)) << stream << " in " << clip["file"];
        // Within one frame of the 25 frames a second picture.
        EXPECT_NEAR(seconds.at(stream), duration, 1.0 / 25) << stream;
      }
      EXPECT_EQ(seconds.size(), c.streams.size());
    }
  }
}

TEST_F(Recordings, SonvelKeepsTheVideoStreamBesideTheEnhancedSound) {
  struct Case {
    const char *name;
    std::string extension;
    bool picture;
  };
  const Case cases[] = {
      {"MP4", "mp4", true}, {"QuickTime", "mov", true}, {"sound only", "m4a", false}};
  const std::string source = talkPath({Layout::stereoEqual, kRate, Container::mp4});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = source;
    if (c.extension != "mp4") {
      // The same streams in another container, as a user's remux gives them.
      input = (folder() / ("remuxed." + c.extension)).string();
      std::vector<std::string> arguments = {"-v", "error", "-nostdin", "-y",
                                            "-i", source,  "-c",       "copy"};
      if (!c.picture)
        arguments.push_back("-vn");
      arguments.push_back(input);
      const testsupport::ToolRun remux =
          testsupport::runTool(testsupport::recordingTools()->ffmpeg, arguments);
      ASSERT_EQ(remux.status, 0) << remux.err;
    }
    const test::ProcessResult result = run({"sonvel", input, "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string output = nlohmann::json::parse(result.out)["output"];
    EXPECT_EQ(fs::path(output).extension().string(), "." + c.extension);
    const fixtures::AudioProbe probe = fixtures::probeAudio(output);
    EXPECT_EQ(probe.hasVideo, c.picture);
    EXPECT_EQ(probe.codec, "aac");
    const std::map<std::string, double> seconds = streamSeconds(output);
    EXPECT_NEAR(seconds.at("audio"), kSeconds, 0.001);
    if (c.picture) {
      // Packet for packet the input's picture: the same codec, size, frames and times.
      EXPECT_EQ(fixtures::packetDigests(output, AVMEDIA_TYPE_VIDEO),
                fixtures::packetDigests(input, AVMEDIA_TYPE_VIDEO));
      EXPECT_NEAR(seconds.at("video"), streamSeconds(input).at("video"), 1e-6);
    }
  }
  // The studio-sound flow, which promises as much, keeps it too.
  const fs::path flow = folder() / "flow";
  fs::create_directories(flow);
  fs::copy_file(source, flow / "talk.mp4");
  const test::ProcessResult flowed =
      run({"flow", "run", "studio-sound", (flow / "talk.mp4").string(), "--json"});
  ASSERT_EQ(flowed.status, 0) << flowed.out << flowed.err;
  EXPECT_EQ(fixtures::packetDigests((flow / "talk_sonvel.mp4").string(), AVMEDIA_TYPE_VIDEO),
            fixtures::packetDigests(source, AVMEDIA_TYPE_VIDEO));
}

// Runs `verb` over the reference and `others` with --json, then `check` for each of the others'
// documents against the reference's.
void compareWithReference(
    const std::string &verb, const std::vector<std::string> &options,
    const std::vector<std::string> &others,
    const std::function<void(const nlohmann::json &, const nlohmann::json &)> &check,
    const std::function<test::ProcessResult(const std::vector<std::string> &)> &run,
    const std::string &reference) {
  std::vector<std::string> arguments = {verb, reference};
  arguments.insert(arguments.end(), others.begin(), others.end());
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back("--json");
  const test::ProcessResult result = run(arguments);
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json batch = nlohmann::json::parse(result.out);
  ASSERT_EQ(batch.size(), others.size() + 1) << result.out;
  for (std::size_t i = 0; i < others.size(); ++i) {
    SCOPED_TRACE(verb + " " + fs::path(others[i]).filename().string());
    check(batch[i + 1], batch[0]);
  }
}

// The same spans ({start, end} objects) as `want`, within kTimeTolerance. Unlike
// expectSameSpans this allows times past the talk's end: a codec that pads its last frame (AC-3,
// MP2) presents that much more sound, in ffmpeg's decode as in ours.
void expectNearSpans(const nlohmann::json &got, const nlohmann::json &want,
                     const std::string &what) {
  ASSERT_EQ(got.size(), want.size()) << what << ": " << got.dump();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i]["start"].get<double>(), want[i]["start"].get<double>(), kTimeTolerance)
        << what << " " << i;
    EXPECT_NEAR(got[i]["end"].get<double>(), want[i]["end"].get<double>(), kTimeTolerance)
        << what << " " << i;
  }
}

TEST_F(Recordings, EveryVerbReadsTheSameFormatsAndTheDefaultTrack) {
  const std::string reference = talkPath(kReference);
  const fs::path made = folder() / "formats";
  fs::create_directories(made);
  std::vector<std::string> files;
  struct Format {
    const char *file;
    std::vector<std::string> encoding;
  };
  // At rates these formats are used at, where their decoders' delays (481 frames of MP2, a
  // frame of WMA that FFmpeg's decoder drops, as ffmpeg's own decode does) move the sound by an
  // amount the tiny speech model's frames take in their stride; some shifts of 30 ms or so make
  // it hear nothing at all.
  const Format formats[] = {
      {"talk.ac3", {"-ar", "48000", "-c:a", "ac3"}},
      {"talk.eac3", {"-ar", "48000", "-c:a", "eac3"}},
      {"talk.w64", {"-c:a", "pcm_s16le"}},
      {"talk.wma", {"-ar", "48000", "-c:a", "wmav2"}},
      {"talk.mp2", {"-ar", "44100", "-c:a", "mp2"}},
  };
  for (const Format &format : formats) {
    files.push_back((made / format.file).string());
    std::vector<std::string> arguments = {"-i", reference};
    arguments.insert(arguments.end(), format.encoding.begin(), format.encoding.end());
    arguments.push_back(files.back());
    testsupport::ffmpeg(arguments);
  }
  // A video with two sound tracks, the second marked default: players play the talk, not the
  // faint hum of the first.
  const std::string hum = (made / "hum.wav").string();
  fixtures::writeFile(hum,
                      fixtures::pcm16WAV(fixtures::tone(100, kSeconds, 16000, 0.01f), 16000, 1));
  files.push_back((made / "two-tracks.mp4").string());
  testsupport::writeSecondTrackDefault(files.back(), hum, reference, kSeconds, true);

  const auto runner = [](const std::vector<std::string> &arguments) { return run(arguments); };
  compareWithReference(
      "sayla", {}, files,
      [](const nlohmann::json &document, const nlohmann::json &ref) {
        EXPECT_EQ(document["text"], ref["text"]);
        expectNearSpans(document["words"], ref["words"], "words");
        expectNearSpans(document["captions"], ref["captions"], "captions");
      },
      runner, reference);
  compareWithReference(
      "dorvik", {}, files,
      [](const nlohmann::json &document, const nlohmann::json &ref) {
        EXPECT_EQ(document["speakerCount"], ref["speakerCount"]);
        expectNearSpans(document["turns"], ref["turns"], "turns");
      },
      runner, reference);
  compareWithReference(
      "tonkel", {}, files,
      [](const nlohmann::json &document, const nlohmann::json &ref) {
        EXPECT_EQ(document["language"], ref["language"]);
      },
      runner, reference);
  compareWithReference(
      "hesko", {}, files,
      [](const nlohmann::json &document, const nlohmann::json &ref) {
        expectNearSpans(document["fillers"], ref["fillers"], "fillers");
      },
      runner, reference);
  compareWithReference(
      "snippa", {"--select-only"}, files,
      [](const nlohmann::json &document, const nlohmann::json &ref) {
        EXPECT_EQ(document["sentences"], ref["sentences"]);
        expectNearSpans(document["clips"], ref["clips"], "clips");
      },
      runner, reference);
  // AMR-NB as sox writes it, with comfort-noise frames in the pauses that FFmpeg's decoder does
  // not implement: every verb reads the speech around them, as ffmpeg does.
  if (const std::optional<std::string> sox = testsupport::onPath("sox")) {
    const std::string amr = (made / "talk.amr").string();
    const testsupport::ToolRun written =
        testsupport::runTool(*sox, {reference, "-r", "8000", "-t", "amr-nb", amr});
    if (written.status == 0) {
      for (const char *verb : {"sayla", "dorvik", "tonkel", "hesko", "sonvel"}) {
        SCOPED_TRACE(verb);
        const test::ProcessResult result = run({verb, amr, "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
      }
    }
  }
  compareWithReference(
      "sonvel", {}, files,
      [](const nlohmann::json &document, const nlohmann::json &ref) {
        EXPECT_NEAR(document["durationSec"].get<double>(), ref["durationSec"].get<double>(), 0.05);
        const std::vector<double> levels =
            burstLevels(AudioIO::decode(document["output"].get<std::string>(), 16000));
        const std::vector<double> expected =
            burstLevels(AudioIO::decode(ref["output"].get<std::string>(), 16000));
        for (std::size_t b = 0; b < levels.size(); ++b)
          EXPECT_NEAR(20 * std::log10(levels[b] / expected[b]), 0.0, 1.5) << "burst " << b;
      },
      runner, reference);
}

TEST_F(Recordings, TimesFallWhereTheSoundIsWhenItStartsAfterThePicture) {
  // The talk under a picture that starts 0.7 s before it, as `-itsoffset` makes it; every verb
  // answers as for the talk after 0.7 s of silence.
  constexpr double kDelay = 0.7;
  const std::string talk = talkPath(kReference);
  const std::string late = (folder() / "late-sound.mp4").string();
  testsupport::writeSoundAfterPicture(late, talk, kDelay, kSeconds);
  std::vector<float> padded(static_cast<std::size_t>(kDelay * 16000), 0.0f);
  const std::vector<float> samples = AudioIO::decode(talk, 16000);
  padded.insert(padded.end(), samples.begin(), samples.end());
  const std::string reference = (folder() / "talk-after-silence.wav").string();
  fixtures::writeFile(reference, AudioIO::encodeWAV(padded, 16000, 1));

  const auto runner = [](const std::vector<std::string> &arguments) { return run(arguments); };
  compareWithReference(
      "sayla", {}, {late},
      [&](const nlohmann::json &document, const nlohmann::json &ref) {
        ASSERT_EQ(ref["words"].size(), testsupport::talkBurstStarts(kSeconds).size());
        EXPECT_NEAR(ref["words"][0]["start"].get<double>(),
                    testsupport::talkBurstStarts(kSeconds)[0] + kDelay, kTimeTolerance);
        expectNearSpans(document["words"], ref["words"], "words");
        // The captions follow the words (their grouping follows the texts, which a lossy copy
        // may punctuate otherwise): the first starts with the first word.
        ASSERT_FALSE(document["captions"].empty());
        EXPECT_NEAR(document["captions"][0]["start"].get<double>(),
                    ref["words"][0]["start"].get<double>(), kTimeTolerance);
      },
      runner, reference);
  compareWithReference(
      "dorvik", {}, {late},
      [&](const nlohmann::json &document, const nlohmann::json &ref) {
        expectNearSpans(document["turns"], ref["turns"], "turns");
      },
      runner, reference);
  compareWithReference(
      "hesko", {}, {late},
      [&](const nlohmann::json &document, const nlohmann::json &ref) {
        expectNearSpans(document["fillers"], ref["fillers"], "fillers");
      },
      runner, reference);
  compareWithReference(
      "snippa", {"--select-only"}, {late},
      [&](const nlohmann::json &document, const nlohmann::json &ref) {
        expectNearSpans(document["clips"], ref["clips"], "clips");
      },
      runner, reference);
  // The enhanced video keeps the sound where it was: each burst after the delay, none before.
  const test::ProcessResult enhanced = run({"sonvel", late, "--json"});
  ASSERT_EQ(enhanced.status, 0) << enhanced.err;
  const std::vector<float> sound =
      AudioIO::decode(nlohmann::json::parse(enhanced.out)["output"].get<std::string>(), 16000);
  ASSERT_NEAR(static_cast<double>(sound.size()), static_cast<double>(padded.size()), 0.05 * 16000);
  const std::span<const float> all(sound);
  for (const double start : testsupport::talkBurstStarts(kSeconds)) {
    const auto at = static_cast<std::size_t>((start + kDelay + 0.1) * 16000);
    const auto before = static_cast<std::size_t>((start + kDelay - 0.3) * 16000);
    EXPECT_GT(fixtures::rms(all.subspan(at, 1600)), 10 * fixtures::rms(all.subspan(before, 1600)))
        << "burst at " << start;
  }
}

TEST_F(Recordings, SonvelWritesTheFormatItsOutputNameSays) {
  const std::string reference = talkPath(kReference);
  const fs::path out = folder() / "sonvel-output";
  fs::create_directories(out);
  struct Case {
    const char *name;      // asked for with --output
    const char *written;   // the file written
    const char *container; // ffprobe's format name of it
    const char *codec;
    bool noted; // the note that the format changed
  };
  const Case cases[] = {
      {"out.mp3", "out.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "aac", true},
      {"out.flac", "out-2.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "aac", true},
      {"out.OGG", "out-3.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "aac", true},
      {"talk.opus", "talk.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "aac", true},
      {"talk.xyz", "talk-2.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "aac", true},
      {"talk.wav", "talk.wav", "wav", "pcm_s16le", false},
      {"talk.wave", "talk.wave", "wav", "pcm_s16le", false},
      {"talk.aif", "talk.aif", "aiff", "pcm_s16be", false},
      {"talk.caf", "talk.caf", "caf", "pcm_s16le", false},
      {"talk.mp4", "talk.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "aac", false},
      {"talk.mov", "talk.mov", "mov,mp4,m4a,3gp,3g2,mj2", "aac", false},
      {"no-extension", "no-extension", "wav", "pcm_s16le", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProcessResult result =
        run({"sonvel", reference, "--output", (out / c.name).string()});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string written = (out / c.written).string();
    EXPECT_EQ(result.out, written + "\n");
    std::string from = fs::path(c.name).extension().string();
    from = from.empty() ? from : from.substr(1);
    std::transform(from.begin(), from.end(), from.begin(),
                   [](unsigned char x) { return static_cast<char>(std::tolower(x)); });
    EXPECT_EQ(result.err,
              c.noted ? "Written as m4a: this machine cannot write " + from + ".\n" : "");
    const testsupport::ToolRun probe = testsupport::runTool(
        testsupport::recordingTools()->ffprobe,
        {"-v", "error", "-show_entries", "format=format_name:stream=codec_name,codec_type", "-of",
         "default=nw=1:nk=1", written});
    EXPECT_EQ(probe.out, std::string(c.codec) + "\naudio\n" + c.container + "\n");
    EXPECT_NEAR(AudioIO::decode(written, 16000).size(), kSeconds * 16000, 0.05 * 16000);
  }
  // Nothing was written under a name that promises another format.
  for (const char *name : {"out.mp3", "out.flac", "out.OGG", "talk.opus", "talk.xyz"})
    EXPECT_FALSE(fs::exists(out / name)) << name;
}

TEST_F(Recordings, ARecordingWithoutAudioIsWordedAsSuchByEveryVerb) {
  // A valid WAV file whose data chunk is empty: the 44-byte header alone; and one that holds
  // only a video stream. Each verb words them in its model's error, naming the file; the speech
  // adapter and the clip verb look for a sound track first and say when a video has none.
  const std::string empty = (folder() / "empty.wav").string();
  fixtures::writeFile(empty, AudioIO::encodeWAV({}, 16000, 1));
  ASSERT_EQ(fs::file_size(empty), 44u);
  const std::string silentFilm = (folder() / "silent-film.mp4").string();
  fixtures::writeVideoOnly(silentFilm, 1.0);
  for (const std::string &path : {empty, silentFilm}) {
    SCOPED_TRACE(path);
    const std::string noAudio = path + " decoded to no audio";
    struct Case {
      const char *verb;
      std::string err;
    };
    const Case cases[] = {
        {"sayla", path == empty ? "Error: invalid audio: " + noAudio + "\n"
                                : "Error: silent-film.mp4 has no audio track\n"},
        {"dorvik",
         "Error: could not label the speakers in " + path + ": Invalid audio: " + noAudio + ".\n"},
        {"tonkel", "Error: Invalid audio: " + noAudio + ".\n"},
        {"sonvel", "Error: On-device speech enhancement failed: " + noAudio + ".\n"},
        {"hesko", "Error: Invalid audio: " + noAudio + ".\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.verb);
      const test::ProcessResult result = run({c.verb, path, "--json"});
      EXPECT_EQ(result.status, 1) << result.out;
      EXPECT_EQ(result.err, c.err);
    }
  }
  // The clip verb checks for a sound track first, and reads this empty one as the others do.
  EXPECT_EQ(run({"snippa", empty, "--json"}).err,
            "Error: invalid audio: " + empty + " decoded to no audio\n");
  EXPECT_EQ(run({"snippa", silentFilm, "--json"}).err,
            "Error: silent-film.mp4 has no audio track, so there is nothing to transcribe.\n");
  // Sonvel left nothing behind.
  for (const auto &entry : fs::directory_iterator(folder())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("empty_sonvel"), std::string::npos) << name;
    EXPECT_EQ(name.find("silent-film_sonvel"), std::string::npos) << name;
  }
}

TEST_F(Recordings, AOneSampleRecordingIsReadAsAudioByEveryVerb) {
  // One sample at 16 kHz: every verb reads it as the sample it is, whatever rate its model
  // takes, and none refuses it as no audio.
  const std::string tiny = (folder() / "one-sample.wav").string();
  fixtures::writeFile(tiny, AudioIO::encodeWAV({0.25f}, 16000, 1));
  for (const double rate : {16000.0, 22050.0, 44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    EXPECT_NEAR(static_cast<double>(AudioIO::decode(tiny, rate).size()), rate / 16000, 1.0);
  }
  const test::ProcessResult tonkel = run({"tonkel", tiny, "--json"});
  EXPECT_EQ(tonkel.status, 0) << tonkel.err;
  const test::ProcessResult sonvel = run({"sonvel", tiny, "--json"});
  ASSERT_EQ(sonvel.status, 0) << sonvel.err;
  const nlohmann::json enhanced = nlohmann::json::parse(sonvel.out);
  EXPECT_NEAR(enhanced["durationSec"].get<double>(), 1.0 / 16000, 1.0 / 48000);
  fs::remove(enhanced["output"].get<std::string>());
}

} // namespace
} // namespace recordings_tests
} // namespace vkl
