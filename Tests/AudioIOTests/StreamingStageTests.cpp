#include "AudioIO/StreamingReader.hpp"

#include <gtest/gtest.h>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "AudioIO/AudioFileFormat.hpp"
#include "AudioIO/AudioIO.hpp"

namespace vkl {
namespace {

using fixtures::TemporaryFolder;

// A 3-second ADTS tone whose middle frame names the reserved rate index 15: the frames before it
// decode, then the decoder cannot decode that one ("patches welcome").
void writeADTSWithBadFrame(const std::string &path, int sampleRate) {
  const std::string clean = path + ".clean.aac";
  AudioIO::write(fixtures::tone(440, 3.0, sampleRate), sampleRate, 1, clean,
                 AudioFileFormat::aac(64000));
  std::vector<std::uint8_t> bytes = fixtures::readFile(clean);
  std::vector<std::size_t> frames;
  for (std::size_t at = 0;
       at + 7 <= bytes.size() && bytes[at] == 0xFF && (bytes[at + 1] & 0xF0) == 0xF0;) {
    frames.push_back(at);
    const std::size_t length =
        ((bytes[at + 3] & 0x03u) << 11) | (bytes[at + 4] << 3) | (bytes[at + 5] >> 5);
    ASSERT_GE(length, 7u);
    at += length;
  }
  ASSERT_GE(frames.size(), 10u);
  bytes[frames[frames.size() / 2] + 2] |= 0x3C; // sampling_frequency_index = 15
  fixtures::writeFile(path, bytes);
}

TEST(StreamingStageTests, FailuresNameTheirStepAndKeepTheirMessage) {
  TemporaryFolder folder;
  // The converter takes at most 64 channels, so 100 fail on the first frame.
  const std::string wide = folder.file("wide.wav");
  fixtures::writeFile(wide, fixtures::pcm16WAV(std::vector<float>(100 * 800, 0.25f), 16000, 100));
  struct Case {
    const char *name;
    std::string path;
    double rate;
    StreamingReadStage stage;
    std::string prefix; // the reader's wording in front of the underlying error
    bool framesFirst;   // audio is handed out before the failure
  };
  const Case cases[] = {
      {"converter refuses the frame", wide, 16000, StreamingReadStage::convert, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    StreamingReader reader(c.path, c.rate, 1);
    std::size_t frames = 0;
    try {
      while (auto chunk = reader.next(1000))
        frames += chunk->size();
      ADD_FAILURE() << "no error after " << frames << " frames";
    } catch (const AudioIOError &error) {
      // Callers that know only AudioIOError see what they always saw.
      EXPECT_EQ(error.errorCase(), AudioIOErrorCase::decodeFailed);
      EXPECT_STREQ(error.what(), describeErrorCase("decodeFailed", error.message()).c_str());
      const auto *failed = dynamic_cast<const StreamingReadError *>(&error);
      ASSERT_NE(failed, nullptr) << error.what();
      EXPECT_EQ(failed->stage(), c.stage);
      EXPECT_FALSE(failed->cause().empty());
      EXPECT_EQ(error.message(), c.prefix + failed->cause());
    }
    EXPECT_EQ(frames > 0, c.framesFirst) << frames;
  }
}

TEST(StreamingStageTests, AFrameTheDecoderCannotDecodeIsSkipped) {
  TemporaryFolder folder;
  const std::string adts = folder.file("broken.aac");
  writeADTSWithBadFrame(adts, 16000);
  for (const double rate : {16000.0, 22050.0}) {
    SCOPED_TRACE(rate);
    StreamingReader reader(adts, rate, 1);
    std::size_t frames = 0;
    while (auto chunk = reader.next(1000))
      frames += chunk->size();
    // All but the broken frame and its neighbour, which decodes against it: as ffmpeg decodes it.
    EXPECT_NEAR(static_cast<double>(frames), 3.0 * rate, 3 * 1024 * rate / 16000);
    EXPECT_EQ(AudioIO::decode(adts, rate).size(), frames);
  }
}

TEST(StreamingStageTests, AllocationFailuresCarryNoStep) {
  TemporaryFolder folder;
  const std::string good = folder.file("good.wav");
  fixtures::writeFile(good, fixtures::pcm16WAV(fixtures::tone(440, 0.1, 16000), 16000, 1));
  StreamingReader reader(good, 22050);
  try {
    reader.nextChannels(-1);
    ADD_FAILURE() << "no error";
  } catch (const AudioIOError &error) {
    EXPECT_EQ(error.message(), "cannot allocate a -1-frame buffer");
    EXPECT_EQ(dynamic_cast<const StreamingReadError *>(&error), nullptr);
  }
}

} // namespace
} // namespace vkl
