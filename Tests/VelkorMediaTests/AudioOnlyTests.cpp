// The sound of a video as a temporary M4A file, and recordings read in place.

#include "VelkorMedia/AudioOnly.hpp"

#include "AudioIO/AudioIO.hpp"
#include "VelkorMedia/MediaCutter.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "VelkorCLI/RunError.hpp"

namespace vkl {
namespace {

namespace fs = std::filesystem;
using fixtures::TemporaryFolder;
using fixtures::VideoFixture;

std::string runErrorOf(const std::function<void()> &operation) {
  try {
    operation();
  } catch (const RunError &error) {
    return error.what();
  }
  return "(no error)";
}

std::vector<std::string> names(const std::string &folder) {
  std::vector<std::string> found;
  for (const auto &entry : fs::directory_iterator(folder))
    found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

// Inputs in one folder, temporary files in a private one ($TMPDIR for the test's length).
class AudioOnlyTests : public ::testing::Test {
protected:
  TemporaryFolder inputs;
  TemporaryFolder temporary;
  fixtures::ScopedEnvironmentVariable tmpdir{"TMPDIR", temporary.path()};

  std::string video(const std::string &name, VideoFixture spec = {}) {
    const std::string path = inputs.file(name);
    fixtures::writeTestVideo(path, spec);
    return path;
  }
};

TEST_F(AudioOnlyTests, RecordingsAreTheirOwnSoundFiles) {
  struct Case {
    const char *name;
    std::string file;
    bool coverArt;
  };
  const Case cases[] = {
      {"wav", "talk.wav", false},
      {"m4a", "talk.m4a", false},
      {"mp3", "talk.mp3", false},
      {"mp3 with a cover picture", "cover.mp3", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = inputs.file(c.file);
    fixtures::writeTestAudio(path, 1.0, 48000, c.coverArt);
    const SoundFile sound = audioOnly(path);
    EXPECT_EQ(sound.path(), path);
    EXPECT_FALSE(sound.made());
    EXPECT_TRUE(names(temporary.path()).empty());
  }
}

TEST_F(AudioOnlyTests, AVideosAACSoundIsCopiedIntoAPrivateM4A) {
  const std::string source = video("talk.mp4");
  std::optional<SoundFile> made = audioOnly(source);
  const std::string sound = made->path();
  EXPECT_TRUE(made->made());

  EXPECT_EQ(fs::path(sound).parent_path(), fs::path(temporary.path()));
  EXPECT_TRUE(std::regex_match(
      fs::path(sound).filename().string(),
      std::regex(
          "velkor-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.m4a")))
      << sound;
  struct stat info {};
  ASSERT_EQ(::stat(sound.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fixtures::AudioProbe probe = fixtures::probeAudio(sound);
  EXPECT_FALSE(probe.hasVideo);
  EXPECT_EQ(probe.codec, "aac");
  // Every packet is copied, not encoded again, the encoder's priming before zero included: the
  // sound decodes to the video's own samples, from its first to its last.
  const std::vector<std::uint64_t> original = fixtures::packetDigests(source, AVMEDIA_TYPE_AUDIO);
  ASSERT_GT(original.size(), 1u);
  EXPECT_EQ(fixtures::packetDigests(sound, AVMEDIA_TYPE_AUDIO), original);
  const std::vector<float> heard = AudioIO::decode(source, 16000);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(AudioIO::decode(sound, 16000), heard);

  // Every call makes a file of its own, and the file goes with its object.
  {
    const SoundFile again = audioOnly(source);
    EXPECT_NE(again.path(), sound);
    EXPECT_EQ(names(temporary.path()).size(), 2u);
  }
  made.reset();
  EXPECT_TRUE(names(temporary.path()).empty());
}

TEST_F(AudioOnlyTests, OtherSoundIsEncodedToAAC) {
  // A QuickTime file whose sound is PCM: the cutter keeps PCM where the container takes it.
  const std::string picture = video("picture.mp4");
  const std::string wav = inputs.file("tone.wav");
  fixtures::writeTestAudio(wav, 4.0);
  const std::string source = inputs.file("pcm.mov");
  AVFoundationCutter().replaceAudio(picture, wav, source);
  ASSERT_EQ(fixtures::probeAudio(source).codec, "pcm_s16le");

  const SoundFile made = audioOnly(source);
  const std::string &sound = made.path();
  const fixtures::AudioProbe probe = fixtures::probeAudio(sound);
  EXPECT_FALSE(probe.hasVideo);
  EXPECT_EQ(probe.codec, "aac");
  const fixtures::DecodedSound decoded = fixtures::decodeSound(sound);
  ASSERT_GT(decoded.sampleRate, 0);
  EXPECT_NEAR(static_cast<double>(decoded.samples.size()) / decoded.sampleRate, 4.0, 0.1);
  // The tone of each second is where it was.
  for (int second = 0; second < 4; ++second) {
    SCOPED_TRACE(second);
    std::vector<double> tones;
    for (int s = 0; s < 4; ++s)
      tones.push_back(fixtures::fixtureToneHz(s));
    EXPECT_EQ(fixtures::strongestTone(decoded, second + 0.2, second + 0.8, tones),
              fixtures::fixtureToneHz(second));
  }
}

TEST_F(AudioOnlyTests, FailuresNameTheFileAndLeaveNothingBehind) {
  const std::string silent = inputs.file("silent.mp4");
  fixtures::writeVideoOnly(silent, 2.0);
  EXPECT_EQ(runErrorOf([&] { audioOnly(silent); }), "silent.mp4 has no audio track");

  const std::string text = inputs.file("notes.mp4");
  std::ofstream(text) << "not a video";
  EXPECT_EQ(runErrorOf([&] { audioOnly(text); }),
            "notes.mp4 is not a media file this machine can read");
  EXPECT_TRUE(names(temporary.path()).empty());

  // An export that fails part-way (the file size limit), copying and then encoding, removes
  // its partial file.
  const std::string source = video("talk.mp4", {.seconds = 6});
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string message = runErrorOf([&] { audioOnly(source); });
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(message, "could not read the audio out of talk.mp4");
  EXPECT_TRUE(names(temporary.path()).empty());
}

} // namespace
} // namespace vkl
