/*
 * Checks a buffer that reads ahead from an audio stream, addresses samples by absolute position
 * and forgets those released. The scripted stream hands out samples whose values equal their
 * positions, so the contents of a window show whether the offsets survived a release.
 */
#include "Sayla/BufferedAudio.hpp"

#include "Sayla/AudioStream.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vkl::sayla {
namespace {

// Samples 0, 1, 2, … as values, counting the reads asked of it.
class CountingStream final : public AudioStream {
public:
  explicit CountingStream(std::int64_t length) : length_(length) {}
  std::optional<std::int64_t> totalSamples() const override { return length_; }
  std::int64_t read(std::int64_t count, std::vector<float> &samples) override {
    ++reads;
    // The result falls short of `count` where the samples run out and is 0 after that.
    const std::int64_t n = std::max<std::int64_t>(0, std::min(count, length_ - position_));
    for (std::int64_t i = 0; i < n; ++i)
      samples.push_back(static_cast<float>(position_++));
    return n;
  }
  int reads = 0;

private:
  std::int64_t length_;
  std::int64_t position_ = 0;
};

TEST(BufferedAudioTests, ReadsAtLeastTheMinimumAndStopsAtTheEnd) {
  CountingStream stream(50);
  BufferedAudio audio(stream, 30);
  // Ten samples are wanted, but the minimum read of 30 wins.
  audio.readUpTo(10);
  EXPECT_EQ(audio.end(), 30);
  EXPECT_FALSE(audio.exhausted());
  EXPECT_EQ(stream.reads, 1);

  // Fifty more are wanted and 20 are left, so the short read marks the end.
  audio.readUpTo(80);
  EXPECT_EQ(audio.end(), 50);
  EXPECT_TRUE(audio.exhausted());
  const int reads = stream.reads;
  audio.readUpTo(80);
  EXPECT_EQ(stream.reads, reads); // a used-up stream is not asked again

  audio.readThrough(80);
  EXPECT_EQ(audio.end(), 50);
  EXPECT_TRUE(audio.exhausted());
}

TEST(BufferedAudioTests, ReleaseForgetsOnlyHeldSamplesAndWindowsStayAbsolute) {
  struct Case {
    const char *name;
    std::int64_t before;
    std::int64_t start;
    std::vector<float> window; // absolute samples [12, 17)
  };
  // A release is clamped to the held range: -5 leaves the start at 0 and 100 moves it to 30. The
  // window returns only what is still held.
  const Case cases[] = {
      {"before the held samples", -5, 0, {12, 13, 14, 15, 16}},
      {"inside them", 10, 10, {12, 13, 14, 15, 16}},
      {"past the window's start", 14, 14, {14, 15, 16}},
      {"past the end", 100, 30, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CountingStream stream(50);
    BufferedAudio audio(stream, 30);
    audio.readUpTo(1);
    audio.release(c.before);
    EXPECT_EQ(audio.start(), c.start);
    EXPECT_EQ(audio.end(), 30);
    const auto window = audio.window(12, 5);
    EXPECT_EQ(std::vector<float>(window.begin(), window.end()), c.window);
  }
}

} // namespace
} // namespace vkl::sayla
