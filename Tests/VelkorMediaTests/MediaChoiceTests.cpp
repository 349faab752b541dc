// One talk in the formats users have, made at test time by ffmpeg and sox: the decoder, the
// chunked reader, the cutter's probe, the sound a transcription reads and the cutter's clips take
// the same files and the same audio track (the default one), and refuse the same files.

#include "AudioIO/AudioIO.hpp"
#include "AudioIO/StreamingReader.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorMedia/AudioOnly.hpp"
#include "VelkorMedia/MediaCutter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Recordings.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"

namespace vkl {
namespace media_choice_tests {
namespace {

constexpr double kSeconds = 4.0;
constexpr int kRate = 16000;
constexpr int kSourceRate = 48000;
// How far a burst's onset may lie from where ffmpeg's decode has it, and where ffmpeg's decode
// may have it: some decoders drop their delay (FFmpeg's WMA decoder 43 ms of it).
constexpr double kOnsetSeconds = 0.005;
constexpr double kCodecDelaySeconds = 0.05;

// Where each burst of the talk begins in `samples` at kRate: the first sample within 0.1 s of a
// burst's start that reaches half its amplitude; -1 when none does.
std::vector<double> onsets(const std::vector<float> &samples) {
  std::vector<double> found;
  for (const double start : testsupport::talkBurstStarts(kSeconds)) {
    double onset = -1;
    const auto first = static_cast<std::size_t>(std::max(0.0, start - 0.1) * kRate);
    for (std::size_t i = first; i < samples.size() && i < (start + 0.1) * kRate; ++i)
      if (std::fabs(samples[i]) >= testsupport::kTalkAmplitude / 2) {
        onset = static_cast<double>(i) / kRate;
        break;
      }
    found.push_back(onset);
  }
  return found;
}

// The talk's bursts in `samples` where `reference` has them (ffmpeg's own decode of the file:
// some codecs' decoders move the sound by their delay, and ffmpeg's decode is the twin to match).
void expectTheTalk(const std::vector<float> &samples, const std::vector<double> &reference,
                   const std::string &what) {
  const std::vector<double> heard = onsets(samples);
  ASSERT_EQ(heard.size(), reference.size());
  for (std::size_t b = 0; b < heard.size(); ++b)
    EXPECT_NEAR(heard[b], reference[b], kOnsetSeconds) << what << ", burst " << b;
}

// The decode and the chunked reader both hear the talk in `path` where `reference` has it.
void expectEveryDecodeHearsTheTalk(const std::string &path, const std::vector<double> &reference) {
  expectTheTalk(AudioIO::decode(path, kRate), reference, "decoded");
  StreamingReader reader(path, kRate, 1);
  std::vector<float> streamed;
  while (auto chunk = reader.next(4096))
    streamed.insert(streamed.end(), chunk->begin(), chunk->end());
  expectTheTalk(streamed, reference, "streamed");
}

std::string runErrorOf(const std::function<void()> &operation) {
  try {
    operation();
  } catch (const RunError &error) {
    return error.what();
  }
  return "(no error)";
}

bool decodeFails(const std::string &path) {
  try {
    AudioIO::decode(path, kRate);
  } catch (const AudioIOError &) {
    return true;
  }
  return false;
}

// The samples ffmpeg itself decodes from `path`, mono at kRate.
std::vector<float> ffmpegDecode(const std::string &path, const std::string &scratch) {
  const testsupport::ToolRun run =
      testsupport::runTool(testsupport::recordingTools()->ffmpeg,
                           {"-v", "error", "-nostdin", "-y", "-i", path, "-ac", "1", "-ar",
                            std::to_string(kRate), "-c:a", "pcm_f32le", "-f", "f32le", scratch});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::uint8_t> bytes = fixtures::readFile(scratch);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

class MediaChoiceTests : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::recordingTools())
      GTEST_SKIP() << testsupport::kNoRecordingTools;
    talk_ = folder_.file("talk.wav");
    fixtures::writeFile(
        talk_, fixtures::pcm16WAV(testsupport::talk(kSeconds, kSourceRate), kSourceRate, 1));
  }

  // Where ffmpeg's own decode of `path` has the talk's bursts, each near where it was made.
  std::vector<double> ffmpegOnsets(const std::string &path) {
    const std::vector<double> found = onsets(ffmpegDecode(path, folder_.file("reference.f32")));
    const std::vector<double> starts = testsupport::talkBurstStarts(kSeconds);
    for (std::size_t b = 0; b < starts.size(); ++b)
      EXPECT_NEAR(found[b], starts[b], kCodecDelaySeconds) << "ffmpeg, burst " << b;
    return found;
  }

  fixtures::TemporaryFolder folder_;
  std::string talk_;
  AVFoundationCutter cutter_;
};

TEST_F(MediaChoiceTests, EveryReaderTakesTheSameFormats) {
  struct Case {
    const char *file;
    std::vector<std::string> encoding;
  };
  const Case cases[] = {
      {"talk.ac3", {"-c:a", "ac3"}},
      {"talk.eac3", {"-c:a", "eac3"}},
      {"talk.w64", {"-c:a", "pcm_s24le"}},
      {"talk.wma", {"-c:a", "wmav2"}},
      {"talk.mp2", {"-c:a", "mp2"}},
      {"talk-rf64.wav", {"-c:a", "pcm_s16le", "-rf64", "always"}},
      {"talk-alaw.wav", {"-c:a", "pcm_alaw"}},
      {"talk.aiff", {"-c:a", "pcm_s16be"}},
      {"talk.caf", {"-c:a", "pcm_s16le"}},
      {"talk.mka", {"-c:a", "libopus"}},
      {"talk.webm", {"-c:a", "libopus"}},
      {"talk-alac.m4a", {"-c:a", "alac"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = folder_.file(c.file);
    std::vector<std::string> arguments = {"-i", talk_};
    arguments.insert(arguments.end(), c.encoding.begin(), c.encoding.end());
    arguments.push_back(path);
    testsupport::ffmpeg(arguments);

    const MediaInfo info = cutter_.probe(path);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_FALSE(info.hasVideo);
    EXPECT_NEAR(info.duration, kSeconds, 0.1);
    expectEveryDecodeHearsTheTalk(path, ffmpegOnsets(path));
    // A clip of it holds its sound.
    const std::string clip = folder_.file(std::string("clip-") + c.file + ".m4a");
    cutter_.cut(path, {{0.2, 2.0}}, clip);
    const std::vector<float> cut = AudioIO::decode(clip, kRate);
    EXPECT_NEAR(static_cast<double>(cut.size()) / kRate, 1.8, 0.05);
    EXPECT_GT(fixtures::rms(std::span<const float>(cut).subspan(
                  static_cast<std::size_t>(0.3 * kRate), static_cast<std::size_t>(0.5 * kRate))),
              testsupport::kTalkAmplitude / 4);
  }
}

TEST_F(MediaChoiceTests, AFileOfNoRecordingIsRefusedByEveryReader) {
  struct Case {
    const char *file;
    std::string content;
  };
  const Case cases[] = {
      {"notes.wav", "These are my notes, not a recording.\n"},
      {"tags.m4a", ";FFMETADATA1\ntitle=Talk\nartist=Someone\n"},
      {"captions.mp3", "1\n00:00:01,000 --> 00:00:02,000\nHello there\n\n"},
      {"list.m3u8",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n" + talk_ + "\n#EXT-X-ENDLIST\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = folder_.file(c.file);
    std::ofstream(path, std::ios::binary) << c.content;
    EXPECT_TRUE(decodeFails(path));
    EXPECT_EQ(runErrorOf([&] { cutter_.probe(path); }),
              std::string(c.file) + " is not a media file this machine can read");
    EXPECT_EQ(runErrorOf([&] { audioOnly(path); }),
              std::string(c.file) + " is not a media file this machine can read");
  }
}

TEST_F(MediaChoiceTests, EveryReaderTakesTheDefaultAudioTrack) {
  // Track 1 holds a steady hum, track 2 (marked default) the talk; a player plays track 2.
  const std::string hum = folder_.file("hum.wav");
  fixtures::writeFile(
      hum, fixtures::pcm16WAV(fixtures::tone(100, kSeconds, kSourceRate, 0.05f), kSourceRate, 1));
  struct Case {
    const char *file;
    bool picture;
  };
  const Case cases[] = {
      {"two-tracks.mp4", true}, {"two-tracks.mkv", true}, {"two-tracks.m4a", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = folder_.file(c.file);
    testsupport::writeSecondTrackDefault(path, hum, talk_, kSeconds, c.picture);

    const std::vector<double> reference = ffmpegOnsets(path);
    expectEveryDecodeHearsTheTalk(path, reference);
    {
      const SoundFile sound = audioOnly(path);
      expectTheTalk(AudioIO::decode(sound.path(), kRate), reference, "sound for a transcription");
    }
    const std::string clip = folder_.file(std::string("clip-") + c.file);
    cutter_.cut(path, {{0.0, kSeconds}}, clip);
    expectTheTalk(AudioIO::decode(clip, kRate), reference, "clip");
  }
}

TEST_F(MediaChoiceTests, PacketsTheDecoderCannotDecodeAreSkippedAsFFmpegSkipsThem) {
  const std::optional<std::string> sox = testsupport::onPath("sox");
  if (!sox)
    GTEST_SKIP() << "sox is not on PATH (sudo apt install sox libsox-fmt-all)";
  // sox writes AMR-NB with comfort-noise frames in the pauses, which FFmpeg's decoder does not
  // implement: those frames are dropped and the speech around them kept.
  const std::string amr = folder_.file("talk.amr");
  const testsupport::ToolRun made =
      testsupport::runTool(*sox, {talk_, "-r", "8000", "-c", "1", "-t", "amr-nb", amr});
  if (made.status != 0)
    GTEST_SKIP() << "this sox writes no AMR-NB: " << made.err;
  const std::vector<float> reference = ffmpegDecode(amr, folder_.file("reference.f32"));
  ASSERT_FALSE(reference.empty());
  const std::vector<float> decoded = AudioIO::decode(amr, kRate);
  EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(reference.size()),
              0.001 * kRate);
  StreamingReader reader(amr, kRate, 1);
  std::size_t streamed = 0;
  while (auto chunk = reader.next(4096))
    streamed += chunk->size();
  EXPECT_EQ(streamed, decoded.size());
  const MediaInfo info = cutter_.probe(amr);
  EXPECT_TRUE(info.hasAudio);
  const std::string clip = folder_.file("clip.m4a");
  cutter_.cut(amr, {{0.2, 2.0}}, clip);
  EXPECT_NEAR(static_cast<double>(AudioIO::decode(clip, kRate).size()) / kRate, 1.8, 0.05);
}

} // namespace
} // namespace media_choice_tests
} // namespace vkl
