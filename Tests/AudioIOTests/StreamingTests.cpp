/*
 * Exercises chunked audio writing and reading against real files in a temporary folder. Writers
 * are fed uneven slices and their output is decoded again; readers are drained chunk by chunk and
 * compared with the whole-file decode, both with and without a change of rate or channels. The
 * last test checks the error text for bad paths, formats and chunk sizes. Each test makes its own
 * folder, so none depends on files left by another.
 */
#include "AudioIO/StreamingReader.hpp"

#include <functional>
#include <gtest/gtest.h>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "AudioIO/AudioIO.hpp"
#include "AudioIO/StreamingWriter.hpp"
#include "AudioIO/WAV.hpp"

namespace vkl {
namespace {

using fixtures::TemporaryFolder;

// Drains the reader until it returns none, joining the chunks into one vector per channel. The
// optional chunkSizes receives the frame count of each chunk in order, for tests that check where
// the chunks were cut. The reader is spent afterwards, so a second call on it would collect
// nothing.
std::vector<std::vector<float>> readAll(StreamingReader &reader, std::int64_t maxFrames,
                                        std::vector<std::size_t> *chunkSizes = nullptr) {
  std::vector<std::vector<float>> all(static_cast<std::size_t>(reader.channelCount()));
  while (auto chunk = reader.nextChannels(maxFrames)) {
    EXPECT_EQ(chunk->size(), all.size());
    // A chunk may be shorter than asked for but never longer; its first channel stands for the
    // frame count of them all.
    EXPECT_LE(chunk->front().size(), static_cast<std::size_t>(maxFrames));
    if (chunkSizes != nullptr) {
      chunkSizes->push_back(chunk->front().size());
    }
    for (std::size_t c = 0; c < all.size(); ++c) {
      all[c].insert(all[c].end(), (*chunk)[c].begin(), (*chunk)[c].end());
    }
  }
  return all;
}

TEST(StreamingTests, WriterKeepsEveryFrameAcrossBlocksAndSlices) {
  TemporaryFolder folder;
  const std::string path = folder.file("long.wav");
  // 4.2 s at 48 kHz is 201,600 frames, a little more than three blocks of 65,536 (196,608), so the
  // tail has to be written out as an incomplete block.
  const std::vector<float> stereo = fixtures::channelTones({300, 1200}, 4.2, 48000, 0.6f);
  {
    StreamingWriter writer(path, 48000, 2);
    EXPECT_EQ(writer.blockFrames(), 65536);
    const std::span<const float> all(stereo);
    // Slices that cross the 65,536-frame blocks unevenly, one ending in a partial frame.
    writer.write(all.subspan(0, 2 * 70000));
    writer.write(all.subspan(2 * 70000, 2));
    writer.write(all.subspan(2 * 70001));
    writer.finish();
  }
  // The chunked writer writes WAV through FFmpeg, with the library's 16-bit rule.
  const fixtures::AudioProbe probe = fixtures::probeAudio(path);
  EXPECT_EQ(probe.container, "wav");
  EXPECT_EQ(probe.codec, "pcm_s16le");
  const auto channels = AudioIO::decodeChannels(path, 48000);
  ASSERT_EQ(channels.size(), 2u);
  ASSERT_EQ(channels[0].size(), stereo.size() / 2);
  // Checks a sparse sample of frames. The odd step of 997 lands at changing offsets within the
  // blocks, and ASSERT stops at the first mismatch instead of reporting hundreds.
  for (std::size_t j = 0; j < channels[0].size(); j += 997) {
    for (std::size_t c = 0; c < 2; ++c) {
      // Encoding scales by 32767 and decoding divides by 32768, so the expected value goes through
      // both steps. The comparison can be exact because the file is decoded at its own rate.
      ASSERT_EQ(channels[c][j], static_cast<float>(WAV::pcm16(stereo[2 * j + c])) / 32768.0f)
          << "frame " << j << " channel " << c;
    }
  }
}

TEST(StreamingTests, WriterRefusesWritesOnceFinished) {
  TemporaryFolder folder;
  const std::string path = folder.file("done.m4a");
  StreamingWriter writer(path, 16000, 1);
  writer.write(fixtures::tone(440, 0.5, 16000));
  writer.finish();
  writer.finish(); // does nothing more
  // Two attempts show that the refusal lasts: the first failed write must not reopen the writer or
  // change the error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      writer.write(std::vector<float>{0.1f});
      ADD_FAILURE() << "wrote after finish";
    } catch (const AudioIOError &error) {
      EXPECT_EQ(error.errorCase(), AudioIOErrorCase::unsupported);
      EXPECT_EQ(error.message(), "writer already finished");
    }
  }
  // The refused writes must leave the finished file readable. The pitch is compared, not the
  // samples, because the encoding is lossy.
  EXPECT_NEAR(fixtures::dominantFrequency(AudioIO::decode(path, 16000), 16000), 440, 5);

  // Released without finish(), the file is still completed.
  const std::string released = folder.file("released.caf");
  { StreamingWriter(released, 8000, 2).write(std::vector<float>{0.5f, -0.5f, 0.25f}); }
  // Three samples in two channels make one whole frame, so each channel holds one sample and the
  // unpaired 0.25 is not in the file.
  EXPECT_EQ(AudioIO::decodeChannels(released, 8000).at(1).size(), 1u);
}

TEST(StreamingTests, DirectReaderEndsWithAShortChunkThenNone) {
  TemporaryFolder folder;
  const std::string path = folder.file("direct.m4a");
  AudioIO::write(fixtures::tone(440, 1.0, 44100, 0.5f, 2), 44100, 2, path, AudioFileFormat::wav());
  // AAC decodes to planar float: at the source's rate and channel count nothing is converted.
  StreamingReader reader(path, 44100);
  // With no channel count given, the reader takes the source's own.
  EXPECT_EQ(reader.channelCount(), 2);
  EXPECT_EQ(reader.sourceSampleRate(), 44100.0);
  // The total may differ from the 44,100 frames written by roughly one AAC frame of 1,024 samples.
  EXPECT_NEAR(static_cast<double>(reader.totalSourceFrames()), 44100, 1100);
  EXPECT_EQ(reader.sourceFramePosition(), 0);

  // A chunk size that does not divide the decoded length, so the last chunk is short.
  const std::size_t length = AudioIO::decodeChannels(path, 44100)[0].size();
  // A length of 44,100 leaves 3,140 frames after ten chunks of 4,096. A length such as 45,056
  // would divide evenly, so 4,000 is used there and leaves 1,056.
  const std::size_t chunk = length % 4096 == 0 ? 4000 : 4096;
  std::vector<std::size_t> sizes;
  const auto all = readAll(reader, static_cast<std::int64_t>(chunk), &sizes);
  ASSERT_GE(sizes.size(), 2u);
  // All chunks but the last must be full. Writing i + 1 < size() avoids subtracting from an
  // unsigned size.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], chunk);
  }
  EXPECT_LT(sizes.back(), chunk);
  EXPECT_GT(sizes.back(), 0u);
  // The position counts frames per channel, not samples, and here equals the frames handed out
  // because the rate is unchanged.
  EXPECT_EQ(reader.sourceFramePosition(), static_cast<std::int64_t>(all[0].size()));
  // Finished: every later call returns none without touching the file.
  EXPECT_FALSE(reader.nextChannels(4096));
  EXPECT_FALSE(reader.next(4096));
  EXPECT_EQ(all[0], AudioIO::decodeChannels(path, 44100)[0]);
}

TEST(StreamingTests, ConvertingReaderMatchesTheWholeDecode) {
  TemporaryFolder folder;
  const std::string path = folder.file("convert.wav");
  fixtures::writeFile(path,
                      fixtures::pcm16WAV(fixtures::channelTones({440, 0}, 2.0, 44100), 44100, 2));
  StreamingReader reader(path, 16000, 1);
  EXPECT_EQ(reader.channelCount(), 1);
  std::vector<float> mono;
  while (auto chunk = reader.next(1000)) {
    EXPECT_LE(chunk->size(), 1000u);
    mono.insert(mono.end(), chunk->begin(), chunk->end());
  }
  EXPECT_FALSE(reader.next(1000));
  // Exact equality means that cutting the output into chunks of 1,000 must not disturb the
  // conversion at the seams.
  EXPECT_EQ(mono, AudioIO::decode(path, 16000));
  // The position is in source frames, 2.0 s * 44,100 = 88,200, not in the roughly 32,000 frames
  // handed out at 16 kHz.
  EXPECT_EQ(reader.sourceFramePosition(), 88200);

  // More channels than the source: the mono source is repeated.
  StreamingReader wide(path, 44100, 4);
  const auto planes = readAll(wide, 50000);
  ASSERT_EQ(planes.size(), 4u);
  EXPECT_EQ(planes[0].size(), 88200u);
  EXPECT_EQ(planes[3], planes[1]);
  // The reader is already at its end, so even a request for zero frames yields none, not an empty
  // chunk.
  EXPECT_FALSE(wide.nextChannels(0));
}

TEST(StreamingTests, ReaderDownmixesKnownLayoutsKeepingTheCentre) {
  TemporaryFolder folder;
  const std::string path = folder.file("surround.m4a");
  // 5.1 with a tone only in the centre channel, where dialogue sits.
  AudioIO::write(fixtures::channelTones({0, 0, 440, 0, 0, 0}, 1.0, 48000), 48000, 6, path,
                 AudioFileFormat::wav());
  // Without six channels in the file there would be no centre to mix down, so the test stops here
  // if the encoding changed the layout.
  ASSERT_EQ(fixtures::probeAudio(path).channels, 6);
  StreamingReader reader(path, 48000, 2);
  const auto stereo = readAll(reader, 8192);
  ASSERT_EQ(stereo.size(), 2u);
  for (const auto &channel : stereo) {
    // Takes the middle half, from one quarter to three quarters of the channel, to keep the edges
    // of the encoded signal out of the measurement.
    const std::span<const float> middle(channel.data() + channel.size() / 4, channel.size() / 2);
    // The level is checked first because a dropped centre would leave near silence, whose dominant
    // frequency says nothing.
    EXPECT_GT(fixtures::rms(middle), 0.05);
    EXPECT_NEAR(fixtures::dominantFrequency(middle, 48000), 440, 5);
  }
}

TEST(StreamingTests, ReaderFailsWithTheTableMessages) {
  TemporaryFolder folder;
  const std::string good = folder.file("good.wav");
  fixtures::writeFile(good, fixtures::pcm16WAV(fixtures::tone(440, 0.1, 16000), 16000, 1));
  const std::string missing = folder.file("missing.wav");
  const std::string fast = folder.file("fast.wav");
  fixtures::writeFile(fast, fixtures::pcm16WAV(std::vector<float>(100, 0.1f), 2000000, 1));
  struct Case {
    const char *name;
    // The call is wrapped in a function so that a constructor that throws does so inside the try
    // block below, not while the table is built.
    std::function<void()> action;
    std::string message;
  };
  // The lambdas capture the paths by reference, which holds because they run before those locals
  // go away. Most cases fail in the constructor; the last two open a good file and fail on the
  // chunk request, where 4294967296 is 2^32, one more than 32 unsigned bits can hold.
  const Case cases[] = {
      {"missing file", [&] { StreamingReader r(missing, 16000); },
       "open " + missing + ": No such file or directory"},
      {"a folder", [&] { StreamingReader r(folder.path(), 16000); },
       "open " + folder.path() + ": Is a directory"},
      {"rate 0", [&] { StreamingReader r(good, 0); }, "cannot build 0.0 Hz 1ch format"},
      {"fractional rate too high", [&] { StreamingReader r(good, 1e6 + 0.5); },
       "cannot build 1000000.5 Hz 1ch format"},
      {"too many channels", [&] { StreamingReader r(good, 48000, 100); },
       "cannot build 48000.0 Hz 100ch format"},
      {"source rate above 1 MHz", [&] { StreamingReader r(fast, 16000); },
       "cannot convert 1 ch, 2000000 Hz, s16 to 1ch 16000.0 Hz"},
      {"negative chunk", [&] { StreamingReader(good, 16000).nextChannels(-1); },
       "cannot allocate a -1-frame buffer"},
      {"chunk beyond 32 bits", [&] { StreamingReader(good, 16000).nextChannels(4294967296); },
       "cannot allocate a 4294967296-frame buffer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.action();
      ADD_FAILURE() << "no error";
    } catch (const AudioIOError &error) {
      EXPECT_EQ(error.errorCase(), AudioIOErrorCase::decodeFailed);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

} // namespace
} // namespace vkl
