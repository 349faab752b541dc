/*
 * Checks two audio sources for a speech model, one over samples in memory and one over a file that
 * is decoded to a requested rate, and the wording of file failures. A read appends to the caller's
 * vector and returns how many samples it added, with 0 at the end, so callers loop until 0. The
 * file tests write their own input into a scratch folder first. Failures reach the caller as
 * SaylaError with the invalidAudio case.
 */
#include "Sayla/AudioStream.hpp"

#include "AudioIO/AudioFileFormat.hpp"
#include "AudioIO/AudioIO.hpp"
#include "AudioIO/AudioIOError.hpp"
#include "AudioIO/StreamingReader.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Sayla/SaylaError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>

namespace vkl::sayla {
namespace {

// Samples are interleaved: a frame holds one value per channel, with the tone in channel 0 and
// silence in the rest. 2.5 s at 44100 Hz in stereo gives 110250 frames and 220500 values.
std::vector<float> sine(double frequency, double seconds, int rate, float amplitude,
                        int channels = 1) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> samples;
  samples.reserve(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    for (int c = 0; c < channels; ++c)
      samples.push_back(c == 0 ? value : 0.0f);
  }
  return samples;
}

// Returns the message of the SaylaError the body throws, after checking its case. A body that
// finishes yields "no error", so the caller's text comparison fails and shows why; other exception
// types pass through.
std::string invalidAudioText(const std::function<void()> &body) {
  try {
    body();
  } catch (const SaylaError &error) {
    EXPECT_EQ(error.errorCase(), SaylaErrorCase::invalidAudio);
    return error.what();
  }
  return "no error";
}

// A 3-second ADTS tone whose middle frame names the reserved rate index 15: the frames before it
// decode, then the decoder cannot decode that one ("patches welcome").
void writeADTSWithBadFrame(const std::string &path, int sampleRate) {
  const std::string clean = path + ".clean.aac";
  AudioIO::write(sine(440, 3.0, sampleRate, 0.5f), sampleRate, 1, clean,
                 AudioFileFormat::aac(64000));
  std::ifstream in(clean, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Plain char may be signed, and a negative value would spoil the shifts below.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  std::vector<std::size_t> frames;
  for (std::size_t at = 0;
       at + 7 <= bytes.size() && byte(at) == 0xFF && (byte(at + 1) & 0xF0) == 0xF0;) {
    frames.push_back(at);
    // The 13-bit frame length spans three bytes: the two low bits of byte 3, byte 4, and the three
    // high bits of byte 5. With 0, 0x20 and 0x7F that is 256 + 3 = 259. It counts the header too,
    // so adding it lands on the next sync word.
    const std::size_t length =
        ((byte(at + 3) & 0x03u) << 11) | (byte(at + 4) << 3) | (byte(at + 5) >> 5);
    // A length of 0 would keep the loop on the same frame forever.
    ASSERT_GE(length, 7u);
    at += length;
  }
  ASSERT_GE(frames.size(), 10u);
  // 0x3C covers the four index bits, so the result is 15 whatever the rate was. The length field
  // is untouched, so the frames after this one can still be found.
  bytes[frames[frames.size() / 2] + 2] |= 0x3C; // sampling_frequency_index = 15
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // caller opens it.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(AudioStreamTests, ArraySourceServesWhatIsLeft) {
  ArrayAudioStream stream(std::vector<float>(10, 0.5f));
  EXPECT_EQ(stream.totalSamples(), 10);
  std::vector<float> samples;
  std::vector<std::int64_t> counts;
  for (int i = 0; i < 4; ++i)
    counts.push_back(stream.read(4, samples));
  EXPECT_EQ(counts, (std::vector<std::int64_t>{4, 4, 2, 0}));
  EXPECT_EQ(samples, std::vector<float>(10, 0.5f));
  // Counts of 0 and below return 0 and consume nothing: the read after them still starts at the
  // first sample.
  ArrayAudioStream other(std::vector<float>{1, 2, 3});
  EXPECT_EQ(other.read(0, samples), 0);
  EXPECT_EQ(other.read(-2, samples), 0);
  EXPECT_EQ(other.read(2, samples), 2);
  EXPECT_EQ(samples.back(), 2.0f);
  EXPECT_EQ(ArrayAudioStream({}).totalSamples(), 0);
}

TEST(AudioStreamTests, FileSourceReadsChunksToTheEndOnce) {
  modelwriter::ScratchFolder folder;
  // 2.5 s of 44.1 kHz stereo, the tone in the left channel only: the mono mix keeps its level.
  const std::string path = (folder / "stereo.wav").string();
  AudioIO::writeWAV(sine(440, 2.5, 44100, 0.8f, 2), 44100, 2, path);
  const auto whole = AudioIO::decode(path, 16000);

  FileAudioStream stream(path, 16000, 1.0);
  EXPECT_EQ(stream.totalSamples(), static_cast<std::int64_t>(16000.0 * 110250 / 44100));
  std::vector<float> samples;
  EXPECT_EQ(stream.read(0, samples), 0);
  EXPECT_TRUE(samples.empty());
  // A read appends whole chunks of 1 s: asking for 10 samples gives 16000.
  EXPECT_EQ(stream.read(10, samples), 16000);
  std::int64_t got = 0;
  while ((got = stream.read(20000, samples)) > 0) {
  }
  EXPECT_EQ(stream.read(20000, samples), 0);
  EXPECT_EQ(stream.read(1, samples), 0);
  // Everything, the converter's tail included, exactly once.
  ASSERT_EQ(samples.size(), whole.size());
  // 97 shares no factor with 16000, so the checked positions shift from chunk to chunk.
  for (std::size_t i = 0; i < samples.size(); i += 97)
    ASSERT_FLOAT_EQ(samples[i], whole[i]) << i;
  float peak = 0;
  for (float x : samples)
    peak = std::max(peak, std::abs(x));
  // Averaging the two channels would put the peak near 0.4.
  EXPECT_NEAR(peak, 0.8f, 0.02f);
}

TEST(AudioStreamTests, FileSourceRefusesWhatHasNoAudio) {
  modelwriter::ScratchFolder folder;
  const std::string empty = (folder / "empty.wav").string();
  AudioIO::writeWAV({}, 16000, 1, empty);
  const std::string text = (folder / "text.wav").string();
  {
    std::FILE *file = std::fopen(text.c_str(), "w");
    std::fputs("not audio at all, just some words in a file", file);
    std::fclose(file);
  }
  const std::string missing = (folder / "missing.wav").string();

  EXPECT_EQ(invalidAudioText([&] { FileAudioStream stream(empty, 16000); }),
            "invalid audio: " + empty + " decoded to no audio");
  const std::string missingText = invalidAudioText([&] { FileAudioStream stream(missing, 16000); });
  // rfind with position 0 tests for a prefix. The cause after it is the platform's wording, so the
  // next check asks just that there is one.
  EXPECT_EQ(missingText.rfind("invalid audio: " + missing + ": ", 0), 0u) << missingText;
  EXPECT_GT(missingText.size(), ("invalid audio: " + missing + ": ").size());
  const std::string textText = invalidAudioText([&] { FileAudioStream stream(text, 16000); });
  EXPECT_EQ(textText.rfind("invalid audio: " + text, 0), 0u) << textText;
  // Audio that cannot be converted to the requested rate is no audio for the model.
  const std::string tone = (folder / "tone.wav").string();
  AudioIO::writeWAV(sine(440, 0.5, 16000, 0.5f), 16000, 1, tone);
  EXPECT_EQ(invalidAudioText([&] { FileAudioStream stream(tone, 0.0); }),
            "invalid audio: " + tone + " decoded to no audio");
}

TEST(AudioStreamTests, FileSourceAtTheModelRateIsUnchanged) {
  modelwriter::ScratchFolder folder;
  const std::string path = (folder / "mono.wav").string();
  const auto tone = sine(300, 0.7, 16000, 0.5f);
  AudioIO::writeWAV(tone, 16000, 1, path);
  FileAudioStream stream(path, 16000);
  EXPECT_EQ(stream.totalSamples(), static_cast<std::int64_t>(tone.size()));
  std::vector<float> samples;
  // Asking for one sample returns the whole 0.7 s, since it fits into one chunk of the default
  // length.
  EXPECT_EQ(stream.read(1, samples), static_cast<std::int64_t>(tone.size()));
  EXPECT_EQ(stream.read(1, samples), 0);
  ASSERT_EQ(samples.size(), tone.size());
  for (std::size_t i = 0; i < tone.size(); ++i)
    ASSERT_NEAR(samples[i], tone[i], 1.0 / 32767) << i;
}

TEST(AudioStreamTests, FileSourceReadsPastAFrameTheDecoderCannotDecode) {
  modelwriter::ScratchFolder folder;
  // 16000 is the requested rate, while 22050 needs resampling. The allowance below is three frames
  // of 1024 samples, which is 3072 or, after conversion, about 2229; stopping at the broken middle
  // frame would leave about half of the 48000 samples.
  for (const int rate : {16000, 22050}) {
    SCOPED_TRACE(rate);
    const std::string path = (folder / ("broken-" + std::to_string(rate) + ".aac")).string();
    writeADTSWithBadFrame(path, rate);
    FileAudioStream stream(path, 16000, 0.5);
    std::vector<float> samples;
    while (stream.read(1, samples) > 0) {
    }
    // All but the broken frame and its neighbour, as ffmpeg decodes it.
    EXPECT_NEAR(static_cast<double>(samples.size()), 3.0 * 16000, 3 * 1024.0 * 16000 / rate);
  }
}

TEST(AudioStreamTests, FileSourceNamesTheStepThatFailed) {
  modelwriter::ScratchFolder folder;
  // The converter takes at most 64 channels, so 100 fail on the first frame.
  const std::string wide = (folder / "wide.wav").string();
  AudioIO::writeWAV(std::vector<float>(100 * 800, 0.25f), 16000, 100, wide);
  struct Case {
    const char *name;
    std::string path;
    std::string step;
    bool samplesFirst; // reads before the failing one return audio
  };
  const Case cases[] = {
      {"converter refuses the frame", wide, "convert failed: ", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The platform's text, as the reader reports it.
    std::string cause;
    // Running the reader on the same file first gets the expected cause, so the test does not
    // depend on one platform's wording.
    try {
      StreamingReader reader(c.path, 16000, 1);
      while (reader.next(16000)) {
      }
    } catch (const StreamingReadError &error) {
      cause = error.cause();
    }
    ASSERT_FALSE(cause.empty());
    // Declared outside the lambda so that samples read before the failure can still be counted
    // after the throw.
    std::vector<float> samples;
    const std::string text = invalidAudioText([&] {
      FileAudioStream stream(c.path, 16000, 0.5);
      while (stream.read(1, samples) > 0) {
      }
    });
    EXPECT_EQ(text, "invalid audio: " + c.step + cause);
    EXPECT_EQ(!samples.empty(), c.samplesFirst) << samples.size();
  }
}

TEST(AudioStreamTests, ReaderFailuresReadAsTheSourceWordsThem) {
  // Draining the resampler cannot be made to fail from a file, so every step is also read here.
  const auto step = [](StreamingReadStage stage, const std::string &prefix,
                       const std::string &cause) -> std::shared_ptr<const AudioIOError> {
    // Message and cause differ when a prefix is given: "read: End of file" against "End of file".
    // The expected texts hold the cause, so the prefix must not leak into them.
    return std::make_shared<StreamingReadError>(stage, prefix + cause, cause);
  };
  struct Case {
    const char *name;
    std::shared_ptr<const AudioIOError> error;
    std::string text;
  };
  const Case cases[] = {
      {"read, direct", step(StreamingReadStage::read, "read: ", "End of file"),
       "invalid audio: read failed: End of file"},
      {"read, converting", step(StreamingReadStage::read, "", "Bad data"),
       "invalid audio: read failed: Bad data"},
      {"convert", step(StreamingReadStage::convert, "", "Invalid argument"),
       "invalid audio: convert failed: Invalid argument"},
      {"drain", step(StreamingReadStage::drain, "", "Output changed"),
       "invalid audio: drain failed: Output changed"},
      {"allocation",
       std::make_shared<AudioIOError>(
           AudioIOError::decodeFailed("cannot allocate a 5-frame buffer")),
       "invalid audio: cannot allocate a read buffer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The errors are held by pointer to the base class because storing them by value would cut off
    // the stage and the cause that this call turns into text.
    const SaylaError error = fileReadFailure(*c.error);
    EXPECT_EQ(error.errorCase(), SaylaErrorCase::invalidAudio);
    EXPECT_EQ(std::string(error.what()), c.text);
  }
}

} // namespace
} // namespace vkl::sayla
