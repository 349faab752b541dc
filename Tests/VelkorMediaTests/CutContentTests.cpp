// What a cut holds, beyond how long it lasts: the frames a re-encoded clip promises, and each
// part's sound sample for sample from the source's range.

#include "VelkorMedia/MediaCutter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "AudioFixtures/Recordings.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"

namespace vkl {
namespace cut_content_tests {
namespace {

using fixtures::TemporaryFolder;

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;

// The ranges of a cut. Every bound is a whole number of 1/600 s, the composition's unit, so that
// each part starts and ends on a sample the test can name.
struct Cut {
  const char *name;
  std::vector<TimeRange> ranges;
};

std::int64_t sampleAt(double seconds) { return std::llround(seconds * kSampleRate); }

// The interleaved samples of a 16-bit PCM WAV file's data chunk.
std::vector<std::int16_t> wavSamples(const std::string &path) {
  const std::vector<std::uint8_t> bytes = fixtures::readFile(path);
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
  };
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
    const std::size_t size = u32(at + 4);
    if (id == "data") {
      std::vector<std::int16_t> samples;
      for (std::size_t i = at + 8; i + 1 < std::min(bytes.size(), at + 8 + size); i += 2)
        samples.push_back(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8));
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

// `wav` as FLAC beside it, written by ffmpeg, or none (with the reason) when ffmpeg is missing.
std::optional<std::string> asFLAC(const std::string &wav, std::string &reason) {
  const std::optional<std::string> ffmpeg = testsupport::onPath("ffmpeg");
  if (!ffmpeg) {
    reason = "ffmpeg is not installed";
    return std::nullopt;
  }
  const std::string flac = wav.substr(0, wav.size() - 4) + ".flac";
  const testsupport::ToolRun run =
      testsupport::runTool(*ffmpeg, {"-v", "error", "-i", wav, "-c:a", "flac", flac});
  if (run.status != 0) {
    reason = "ffmpeg could not write FLAC: " + run.err;
    return std::nullopt;
  }
  return flac;
}

// The sources of one signal: WAV, which seeks to the very sample, and FLAC, whose parts start
// inside a decoded block of thousands of samples.
std::vector<std::pair<std::string, std::string>> sourcesOf(const std::string &wav) {
  std::vector<std::pair<std::string, std::string>> sources = {{"WAV", wav}};
  std::string reason;
  if (const std::optional<std::string> flac = asFLAC(wav, reason))
    sources.emplace_back("FLAC", *flac);
  else
    std::cerr << reason << ": parts that start inside a decoded block are not checked\n";
  return sources;
}

const Cut kSoundCuts[] = {
    {"one part", {{0.305, 0.72}}},
    {"three parts", {{0.105, 0.4}, {1.11, 1.5}, {2.0016666666666667, 2.9}}},
};

// One clip cut from a source: what it is, the cut and the file.
struct Clip {
  std::string name;
  const Cut *cut;
  std::string path;
};

class CutContentTests : public ::testing::Test {
protected:
  TemporaryFolder folder;
  AVFoundationCutter cutter;

  // Every source of `wav` cut by each of kSoundCuts into a file of `extension`.
  std::vector<Clip> soundClips(const std::string &wav, const std::string &extension) const {
    std::vector<Clip> clips;
    for (const auto &[format, source] : sourcesOf(wav)) {
      for (const Cut &cut : kSoundCuts) {
        const std::string name = format + ", " + cut.name;
        clips.push_back({name, &cut, folder.file(name + extension)});
        cutter.cut(source, cut.ranges, clips.back().path);
      }
    }
    return clips;
  }
};

// A clip that is encoded again has one frame for every frame time before its length: the length
// rounded up to a whole frame, however its parts fall between the source's frames.
TEST_F(CutContentTests, AReencodedClipHoldsItsLengthRoundedUpToAFrame) {
  const std::string source = folder.file("talk.mp4");
  fixtures::VideoFixture video; // 30 frames a second
  fixtures::writeTestVideo(source, video);
  struct Case {
    Cut cut;
    std::size_t frames;
  };
  const Case cases[] = {
      {{"two parts of 23.7 frames", {{1.11, 1.62}, {2.23, 2.51}}}, 24},
      {{"one part of 33.6 frames", {{0.37, 1.49}}}, 34},
      {{"five parts of 39.3 frames",
        {{0.1, 0.35}, {0.6, 0.83}, {1.2, 1.37}, {1.9, 2.22}, {2.7, 3.04}}},
       40},
      {{"a part of less than a frame", {{1.005, 1.02}}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cut.name);
    const std::string clip = folder.file(std::string(c.cut.name) + ".mp4");
    cutter.cut(source, c.cut.ranges, clip);
    EXPECT_EQ(fixtures::paintedFrameIndices(clip).size(), c.frames);
  }
}

// Each part of a cut of two-channel sound written as 16-bit PCM (interleaved samples) holds the
// source's samples over its range, both channels, none shifted, swapped or skipped.
TEST_F(CutContentTests, EachPartHoldsTheSourceSamplesOfItsRange) {
  // A count that names each sample: the first channel the sample's index, the second its index
  // negated, so that a shift or a swap of channels shows at once.
  const std::int64_t total = sampleAt(3.0);
  std::vector<std::int16_t> counted;
  for (std::int64_t i = 0; i < total; ++i) {
    counted.push_back(static_cast<std::int16_t>(i % 32768));
    counted.push_back(static_cast<std::int16_t>(-(i % 32768) - 1));
  }
  const std::string wav = folder.file("count.wav");
  fixtures::writeFile(wav,
                      fixtures::riffWave({fixtures::fmtChunk(1, kChannels, kSampleRate, 16),
                                          fixtures::dataChunk(fixtures::int16Bytes(counted))}));
  for (const Clip &clip : soundClips(wav, ".wav")) {
    SCOPED_TRACE(clip.name);
    const Cut &cut = *clip.cut;
    const fixtures::AudioProbe probe = fixtures::probeAudio(clip.path);
    ASSERT_EQ(probe.channels, kChannels);
    ASSERT_EQ(probe.codec, "pcm_s16le");
    const std::vector<std::int16_t> samples = wavSamples(clip.path);
    std::size_t at = 0; // in the clip, counting the samples of both channels
    for (const TimeRange &range : cut.ranges) {
      SCOPED_TRACE(range.start);
      const std::int64_t first = sampleAt(range.start), last = sampleAt(range.end);
      const auto count = static_cast<std::size_t>((last - first) * kChannels);
      ASSERT_LE(at + count, samples.size());
      const auto part = samples.begin() + static_cast<std::ptrdiff_t>(at);
      const auto [mine, theirs] = std::mismatch(part, part + static_cast<std::ptrdiff_t>(count),
                                                counted.begin() + first * kChannels);
      EXPECT_TRUE(mine == part + static_cast<std::ptrdiff_t>(count))
          << "at sample " << (mine - part) / kChannels << " of the part: " << *mine
          << " where the source holds " << *theirs;
      at += count;
    }
    EXPECT_EQ(at, samples.size());
  }
}

// The same cuts in AAC, which keeps each channel in a plane of its own: noise, whose samples
// correlate with nothing but themselves, lines up in the middle of each part with the source's
// first channel best at the very sample the range names.
TEST_F(CutContentTests, EachPlanarPartLinesUpWithTheSourceAtItsRange) {
  const std::vector<float> noise = fixtures::noise(3.0, kSampleRate, 0.5f, kChannels, 7);
  const std::string wav = folder.file("noise.wav");
  fixtures::writeFile(wav, fixtures::pcm16WAV(noise, kSampleRate, kChannels));
  std::vector<float> left;
  for (std::size_t i = 0; i < noise.size(); i += kChannels)
    left.push_back(noise[i]);
  constexpr std::int64_t kWindow = 4096, kFurthestLag = 1500;
  for (const Clip &clip : soundClips(wav, ".m4a")) {
    SCOPED_TRACE(clip.name);
    const Cut &cut = *clip.cut;
    const fixtures::DecodedSound sound = fixtures::decodeSound(clip.path);
    ASSERT_EQ(sound.sampleRate, kSampleRate);
    std::int64_t at = 0; // in the clip
    for (const TimeRange &range : cut.ranges) {
      SCOPED_TRACE(range.start);
      const std::int64_t first = sampleAt(range.start), length = sampleAt(range.end) - first;
      const std::int64_t middle = (length - kWindow) / 2;
      ASSERT_LE(at + middle + kWindow, static_cast<std::int64_t>(sound.samples.size()));
      std::int64_t bestLag = 0;
      double best = -1;
      for (std::int64_t lag = -kFurthestLag; lag <= kFurthestLag; ++lag) {
        const std::int64_t from = first + middle + lag;
        if (from < 0 || from + kWindow > static_cast<std::int64_t>(left.size()))
          continue;
        double product = 0;
        for (std::int64_t j = 0; j < kWindow; ++j)
          product += static_cast<double>(sound.samples[at + middle + j]) * left[from + j];
        if (product > best) {
          best = product;
          bestLag = lag;
        }
      }
      EXPECT_EQ(bestLag, 0);
      at += length;
    }
  }
}

} // namespace
} // namespace cut_content_tests
} // namespace vkl
