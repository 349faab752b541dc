/*
 * Exercises the ways of putting interleaved float samples on disk: the one-shot write, the plain
 * WAV writer and the chunked writer. A test writes into a temporary folder, then judges the result
 * by raw bytes, by a probe of codec and container, or by decoding the file again. Errors are told
 * apart by type as well as text: the FFmpeg path reports unsupported, while the WAV path reports
 * an existing file as decodeFailed and a write cut short as a system_error.
 */
#include "AudioIO/AudioIO.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <system_error>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioIO/StreamingWriter.hpp"
#include "AudioIO/WAV.hpp"

namespace vkl {
namespace {

using fixtures::TemporaryFolder;

// Returns the message of the error the action throws, so a caller compares one string. An action
// that throws nothing yields "(no error)", which fails that comparison; an exception of another
// type passes through and fails the test.
std::string unsupportedMessage(const std::function<void()> &action) {
  try {
    action();
  } catch (const AudioIOError &error) {
    EXPECT_EQ(error.errorCase(), AudioIOErrorCase::unsupported);
    return error.message();
  }
  return "(no error)";
}

TEST(WriteTests, PicksTheWriterByExtensionElseTheDefault) {
  TemporaryFolder folder;
  // Noise, so that AAC spends the bit rate it was asked for.
  const std::vector<float> samples = fixtures::noise(1.0, 16000, 0.5f, 2);
  const std::vector<std::uint8_t> ownWAV = AudioIO::encodeWAV(samples, 16000, 2);
  EXPECT_EQ(ownWAV, WAV::encode(samples, 16000, 2));

  struct Case {
    const char *name;
    AudioFileFormat defaultFormat;
    bool ownWriter;    // byte for byte what encodeWAV gives
    const char *codec; // otherwise what FFmpeg finds in the file
    const char *container;
    std::int64_t bitRate; // 0: not checked
  };
  // X.WAV and x.Mp4 show that case does not matter in the extension. For an unknown extension the
  // wav and pcm defaults part ways: wav gives the WAV writer's bytes, pcm gives 16-bit samples in
  // a CAF container.
  const Case cases[] = {
      {"X.WAV", AudioFileFormat::pcm(), true, "", "", 0},
      {"x.wave", AudioFileFormat::aac(64000), true, "", "", 0},
      {"x.m4a", AudioFileFormat::wav(), false, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 128000},
      {"x.Mp4", AudioFileFormat::wav(), false, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 128000},
      {"x.aac", AudioFileFormat::wav(), false, "aac", "aac", 0},
      {"x.caf", AudioFileFormat::wav(), false, "pcm_s16le", "caf", 0},
      {"x.aiff", AudioFileFormat::wav(), false, "pcm_s16be", "aiff", 0},
      {"unknown.xyz", AudioFileFormat::wav(), true, "", "", 0},
      {"unknown-pcm.xyz", AudioFileFormat::pcm(), false, "pcm_s16le", "caf", 0},
      {"unknown-aac.xyz", AudioFileFormat::aac(96000), false, "aac", "mov,mp4,m4a,3gp,3g2,mj2",
       96000},
      {"no-extension", AudioFileFormat::aac(64000), false, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 64000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.file(c.name);
    AudioIO::write(samples, 16000, 2, path, c.defaultFormat);
    if (c.ownWriter) {
      EXPECT_EQ(fixtures::readFile(path), ownWAV);
      continue;
    }
    const fixtures::AudioProbe probe = fixtures::probeAudio(path);
    EXPECT_EQ(probe.codec, c.codec);
    EXPECT_EQ(probe.container, c.container);
    EXPECT_EQ(probe.channels, 2);
    EXPECT_EQ(probe.sampleRate, 16000);
    // An encoder meets a bit rate only roughly, so a quarter either way is allowed: 128000 passes
    // from 96000 to 160000.
    if (c.bitRate > 0) {
      EXPECT_NEAR(static_cast<double>(probe.bitRate), static_cast<double>(c.bitRate),
                  0.25 * static_cast<double>(c.bitRate));
    }
  }
}

TEST(WriteTests, WritesWholeFramesOnlyThroughFFmpegAndEverySampleAsWAV) {
  TemporaryFolder folder;
  const std::vector<float> five = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  const std::string wav = folder.file("five.wav");
  AudioIO::write(five, 8000, 2, wav, AudioFileFormat::wav());
  const auto bytes = fixtures::readFile(wav);
  // A 44-byte header and five 16-bit samples make 54 bytes. Byte 40 is the low byte of the data
  // size, here 10, so the odd fifth sample is both stored and counted.
  ASSERT_EQ(bytes.size(), 54u);
  EXPECT_EQ(bytes[40], 10);

  const std::string caf = folder.file("five.caf");
  AudioIO::write(five, 8000, 2, caf, AudioFileFormat::wav());
  const auto channels = AudioIO::decodeChannels(caf, 8000);
  ASSERT_EQ(channels.size(), 2u);
  ASSERT_EQ(channels[0].size(), 2u);
  // Frame 1 holds samples 2 and 3 of the interleaved input, 0.3 and 0.4; the fifth sample fills no
  // frame and is gone. The tolerance covers rounding to 16 bits.
  EXPECT_NEAR(channels[0][1], 0.3f, 1e-4);
  EXPECT_NEAR(channels[1][1], 0.4f, 1e-4);

  // Fewer samples than channels: the file exists and holds no frames.
  const std::string none = folder.file("none.caf");
  AudioIO::write({0.5f}, 8000, 2, none, AudioFileFormat::wav());
  ASSERT_TRUE(std::filesystem::exists(none));
  EXPECT_EQ(fixtures::probeAudio(none).channels, 2);
  EXPECT_TRUE(AudioIO::decode(none, 8000).empty());
  // Decoding keeps the channel count even without frames: two empty vectors, not an empty outer
  // one.
  EXPECT_EQ(AudioIO::decodeChannels(none, 8000), std::vector<std::vector<float>>(2));
}

TEST(WriteTests, NeverReplacesAnExistingFile) {
  TemporaryFolder folder;
  const std::vector<std::uint8_t> keep = {'k', 'e', 'e', 'p'};
  const std::vector<float> samples(100, 0.25f);
  struct Case {
    const char *name;
    std::function<void(const std::string &)> write;
    AudioIOErrorCase errorCase;
    std::string prefix; // the message is prefix + path + suffix
    std::string suffix;
  };
  const Case cases[] = {
      {"writeWAV", [&](const std::string &p) { AudioIO::writeWAV(samples, 8000, 1, p); },
       AudioIOErrorCase::decodeFailed, "cannot create ", ""},
      {"write to .wav",
       [&](const std::string &p) { AudioIO::write(samples, 8000, 1, p, AudioFileFormat::wav()); },
       AudioIOErrorCase::decodeFailed, "cannot create ", ""},
      {"write to .m4a",
       [&](const std::string &p) { AudioIO::write(samples, 8000, 1, p, AudioFileFormat::wav()); },
       AudioIOErrorCase::unsupported, "cannot open ", " for writing: File exists"},
      {"chunked writer", [&](const std::string &p) { StreamingWriter writer(p, 8000, 1); },
       AudioIOErrorCase::unsupported, "cannot open ", " for writing: File exists"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The extension picks the writer behind AudioIO::write, so the .m4a row needs that ending. The
    // chunked writer fails with FFmpeg's text even though its path ends in .wav.
    const std::string path =
        folder.file(std::string(c.name) +
                    (std::string(c.name).find("m4a") != std::string::npos ? ".m4a" : ".wav"));
    fixtures::writeFile(path, keep);
    try {
      c.write(path);
      ADD_FAILURE() << "wrote over an existing file";
    } catch (const AudioIOError &error) {
      EXPECT_EQ(error.errorCase(), c.errorCase);
      EXPECT_EQ(error.message(), c.prefix + path + c.suffix);
    }
    // A writer that truncated the file before throwing would pass the checks above and fail here.
    EXPECT_EQ(fixtures::readFile(path), keep);
  }
}

TEST(WriteTests, RefusesFormatsItCannotDescribeOrOpen) {
  TemporaryFolder folder;
  const std::vector<float> samples(2048, 0.25f);
  struct Case {
    const char *name;
    int rate;
    int channels;
    std::string message;
  };
  const std::string path = folder.file("refused.m4a");
  const Case cases[] = {
      {"no channels", 16000, 0, "cannot describe 0ch @ 16000 Hz"},
      {"negative channels", 16000, -2, "cannot describe -2ch @ 16000 Hz"},
      {"rate 0", 0, 1, "cannot describe 1ch @ 0 Hz"},
      {"rate above 1 MHz", 2000000, 1, "cannot describe 1ch @ 2000000 Hz"},
      {"a rate AAC does not have", 1000, 1,
       "cannot open " + path + " for writing: Invalid argument"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unsupportedMessage([&] {
                AudioIO::write(samples, c.rate, c.channels, path, AudioFileFormat::wav());
              }),
              c.message);
    EXPECT_EQ(unsupportedMessage([&] { StreamingWriter writer(path, c.rate, c.channels); }),
              c.message);
    // A refused writer leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(path));
    // The 1000 Hz mono row ends here, since its refusal comes from AAC and not from the general
    // limits. The other rows must fail in writeWAV too, with the same message.
    if (c.rate >= 1 && c.rate <= 1000000 && c.channels >= 1)
      continue; // a rate WAV can describe
    const std::string wav = folder.file("refused.wav");
    EXPECT_EQ(unsupportedMessage([&] { AudioIO::writeWAV(samples, c.rate, c.channels, wav); }),
              c.message);
    EXPECT_FALSE(std::filesystem::exists(wav));
  }
}

// Files written while this lives may not grow past `bytes`: writes beyond fail with EFBIG.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the
    // write fail with EFBIG, which the code under test can report. Hence the handler is set before
    // the limit is lowered.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // Copying the old limits keeps the hard limit as it is. Lowering that too would stop an
    // unprivileged process from raising it again in the destructor.
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes both steps in reverse, so the signal stays ignored for as long as the low limit holds.
  // Both settings belong to the whole process, not just this thread.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST(WriteTests, ReportsAFailedWriteWithWhereItStopped) {
  TemporaryFolder folder;
  // Ten seconds of 16-bit stereo at 48000 Hz come to 1920000 bytes, far past the 262144 allowed,
  // so writing must fail partway.
  const std::vector<float> samples = fixtures::tone(440, 10.0, 48000, 0.5f, 2);
  constexpr rlim_t kLimitBytes = 256 * 1024;
  const std::string tooLarge = std::strerror(EFBIG);
  {
    const std::string path = folder.file("cut.caf");
    FileSizeLimit limit(kLimitBytes);
    const std::string message = unsupportedMessage(
        [&] { AudioIO::write(samples, 48000, 2, path, AudioFileFormat::wav()); });
    // rfind with position 0 tests for a prefix. The frame number in between is left open; the
    // system's error text must close the message.
    EXPECT_EQ(message.rfind("write failed at frame ", 0), 0u) << message;
    EXPECT_EQ(message.substr(message.size() - tooLarge.size()), tooLarge) << message;
  }
  {
    const std::string path = folder.file("cut.wav");
    FileSizeLimit limit(kLimitBytes);
    try {
      AudioIO::writeWAV(samples, 48000, 2, path);
      ADD_FAILURE() << "wrote past the limit";
    } catch (const std::system_error &error) {
      EXPECT_EQ(error.code().value(), EFBIG);
    }
  }
  {
    const std::string path = folder.file("cut-chunked.wav");
    FileSizeLimit limit(kLimitBytes);
    StreamingWriter writer(path, 48000, 2);
    // Buffered samples may reach the disk late, so the error may come from either call; both run
    // inside one action.
    const std::string message = unsupportedMessage([&] {
      writer.write(samples);
      writer.finish();
    });
    EXPECT_EQ(message, "write failed: " + tooLarge);
  }
}

TEST(WriteTests, FallsBackToTheQualitySettingWhenTheBitRateIsRefused) {
  TemporaryFolder folder;
  const std::string path = folder.file("fallback.m4a");
  // A bit rate of -1 must not make the constructor throw; the file still has to hold AAC that
  // decodes to the 440 Hz tone that went in.
  StreamingWriter writer(path, 44100, 1, AudioFileFormat::aac(-1));
  writer.write(fixtures::tone(440, 1.0, 44100));
  writer.finish();
  EXPECT_EQ(fixtures::probeAudio(path).codec, "aac");
  const std::vector<float> mono = AudioIO::decode(path, 16000);
  EXPECT_NEAR(fixtures::dominantFrequency(mono, 16000), 440, 5);
}

} // namespace
} // namespace vkl
