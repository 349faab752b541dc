// The transform keeps its working buffers between calls. These cases hold it to the results of a
// plain transcription that allocates everything afresh on every call, bit for bit, over lengths
// that cross the batch size and calls that grow, shrink and overlap on one object.
#include "AudioDSP/Internal/SpectralTables.hpp"
#include "AudioDSP/MelSpectrogram.hpp"
#include "AudioDSP/Padding.hpp"
#include "AudioDSP/STFT.hpp"
#include "AudioDSP/Window.hpp"

#include <gtest/gtest.h>

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

namespace vkl {
namespace {

using Floats = std::vector<float>;

// The fixed seed gives the same samples on every run, so a mismatch can be reproduced.
Floats noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Floats x(count);
  for (float &v : x) {
    v = uniform(random);
  }
  return x;
}

// Compares representations rather than values: 0.0 and -0.0 count as different, and a NaN equals
// another with the same bits.
bool sameBits(const Floats &a, const Floats &b) {
  // memcmp must not see the null data of an empty buffer, even for no bytes.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The transform with fresh buffers per call and its own copy of the tables.
class FreshTransform {
public:
  // Builds the cosine and sine tables once. The forward tables have one row per sample and the
  // inverse ones a row per bin, so that either can stand on the right of a row-major matrix
  // product.
  FreshTransform(int nFFT, int hop, bool center)
      : nFFT_(nFFT), hop_(hop), bins_(nFFT / 2 + 1), center_(center),
        window_(Window::hann(nFFT, true)) {
    const auto n = static_cast<std::size_t>(nFFT);
    const auto bins = static_cast<std::size_t>(bins_);
    fwdCos_.resize(n * bins);
    fwdSin_.resize(n * bins);
    invCos_.resize(bins * n);
    invSin_.resize(bins * n);
    for (std::size_t k = 0; k < bins; ++k) {
      // A real signal's spectrum stores only half the bins, so a bin with a mirrored partner
      // counts twice in the inverse. Bin 0 has no partner, nor has the middle bin of an even
      // length: for 400, bins 0 and 200 get 1/400 and the others 2/400. For 255, only bin 0 is
      // single.
      const bool single = k == 0 || (nFFT % 2 == 0 && k == n / 2);
      const float scale = (single ? 1.0f : 2.0f) / static_cast<float>(nFFT);
      const float kc = static_cast<float>(k) * spectral::angleConstant;
      for (std::size_t i = 0; i < n; ++i) {
        // The grouping and the float type are part of the expected result. Regrouping the product
        // and the quotient can change the last bit, and the results are compared bit for bit.
        const float theta = (kc * static_cast<float>(i)) / static_cast<float>(nFFT);
        const float c = spectral::cos32(theta);
        const float s = spectral::sin32(theta);
        fwdCos_[i * bins + k] = c;
        // The forward transform multiplies by cos θ - i sin θ. The real part of the inverse
        // product is re × cos θ - im × sin θ, so the sine is negated in both tables.
        fwdSin_[i * bins + k] = -s;
        invCos_[k * n + i] = scale * c;
        invSin_[k * n + i] = -(scale * s);
      }
    }
  }

  Spectrogram forward(std::span<const float> signal) const {
    // Declared outside the branch because the span is pointed at it and is read until the end of
    // the call.
    Floats padded;
    if (center_) {
      padded = Padding::reflect(signal, nFFT_ / 2);
      signal = padded;
    }
    const auto n = static_cast<std::size_t>(nFFT_);
    const auto bins = static_cast<std::size_t>(bins_);
    // Must come before the frame count: the sizes are unsigned, so a shorter signal would wrap
    // around in the subtraction below.
    if (signal.size() < n) {
      return Spectrogram({}, {}, 0, bins_);
    }
    // Counts only whole frames. With nFFT 512 and a hop of 128, 640 samples make (640 - 512) / 128
    // + 1 = 2 frames, and 639 make 1.
    const std::size_t frames = (signal.size() - n) / static_cast<std::size_t>(hop_) + 1;
    Floats re(frames * bins);
    Floats im(frames * bins);
    Floats framed(std::min(frames, kBatch) * n);
    for (std::size_t first = 0; first < frames; first += kBatch) {
      // The last batch may be smaller: 1025 frames are done as 1024 and then 1. Rows beyond this
      // count still hold the previous batch and must stay out of the product.
      const std::size_t rows = std::min(kBatch, frames - first);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < n; ++i) {
          framed[r * n + i] = signal[(first + r) * static_cast<std::size_t>(hop_) + i] * window_[i];
        }
      }
      const int m = static_cast<int>(rows);
      // Multiplies rows × nFFT windowed samples by the nFFT × bins table. The factor 0 before the
      // output overwrites it, and the offset places the batch after the frames already done.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, bins_, nFFT_, 1.0f, framed.data(),
                  nFFT_, fwdCos_.data(), bins_, 0.0f, re.data() + first * bins, bins_);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, bins_, nFFT_, 1.0f, framed.data(),
                  nFFT_, fwdSin_.data(), bins_, 0.0f, im.data() + first * bins, bins_);
    }
    return Spectrogram(std::move(re), std::move(im), static_cast<int>(frames), bins_);
  }

  // Overlap-add: each frame is transformed back, windowed again and added at its hop position,
  // then the sum is divided by the summed squares of the window, which undoes both windowings.
  Floats inverse(const Spectrogram &spectrogram, int length) const {
    if (spectrogram.frames() <= 0) {
      return {};
    }
    const auto frames = static_cast<std::size_t>(spectrogram.frames());
    const auto n = static_cast<std::size_t>(nFFT_);
    const auto bins = static_cast<std::size_t>(bins_);
    const auto hop = static_cast<std::size_t>(hop_);
    const std::size_t total = n + (frames - 1) * hop;
    Floats out(total, 0.0f);
    Floats windowSum(total, 0.0f);
    Floats time(std::min(frames, kBatch) * n);
    for (std::size_t first = 0; first < frames; first += kBatch) {
      const std::size_t rows = std::min(kBatch, frames - first);
      const int m = static_cast<int>(rows);
      // The two products share one output. This one uses the factor 0 to replace what the last
      // batch left there; the next uses 1 to add the imaginary part's share. Swapping the two
      // calls without their factors would lose half the result.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, nFFT_, bins_, 1.0f,
                  spectrogram.re.data() + first * bins, bins_, invCos_.data(), nFFT_, 0.0f,
                  time.data(), nFFT_);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, nFFT_, bins_, 1.0f,
                  spectrogram.im.data() + first * bins, bins_, invSin_.data(), nFFT_, 1.0f,
                  time.data(), nFFT_);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < n; ++i) {
          out[(first + r) * hop + i] += window_[i] * time[r * n + i];
          windowSum[(first + r) * hop + i] += window_[i] * window_[i];
        }
      }
    }
    for (std::size_t i = 0; i < total; ++i) {
      // Where the windows add up to almost nothing, the quotient would blow up, so the sample
      // becomes 0. The first Hann value is 0, which makes this the case for the first sample of
      // the overlap-add.
      out[i] = windowSum[i] > 1e-8f ? out[i] / windowSum[i] : 0.0f;
    }
    const std::size_t dropped = center_ ? n / 2 : 0;
    // Returns at most the requested length and does not pad a shorter result. One centred frame of
    // 400 gives 400 - 2 × 200 = 0 samples, so the answer is empty whatever the length.
    const long long kept = std::min<long long>(
        static_cast<long long>(total) - 2 * static_cast<long long>(dropped), length);
    if (kept <= 0) {
      return {};
    }
    return {out.begin() + static_cast<std::ptrdiff_t>(dropped),
            out.begin() + static_cast<std::ptrdiff_t>(dropped) + kept};
  }

  Floats logMel(std::span<const float> signal, const Floats &filters, int mels, float eps,
                bool power) const {
    const Spectrogram spec = forward(signal);
    if (spec.frames() == 0) {
      return {};
    }
    Floats p(spec.re.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
      const float squared = spec.re[i] * spec.re[i] + spec.im[i] * spec.im[i];
      p[i] = power ? squared : std::sqrt(squared);
    }
    Floats values(static_cast<std::size_t>(spec.frames()) * static_cast<std::size_t>(mels), 0.0f);
    // The filters are stored as one row of bins per mel band, so they are transposed here to turn
    // frames × bins into frames × mels.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, spec.frames(), mels, bins_, 1.0f, p.data(),
                bins_, filters.data(), bins_, 0.0f, values.data(), mels);
    for (float &v : values) {
      // The small offset keeps the logarithm finite for a band without energy.
      v = std::log(eps + v);
    }
    return values;
  }

private:
  // Fixes the shape of each matrix product. A BLAS may round differently for another shape, so the
  // batch size belongs to the bit comparison.
  static constexpr std::size_t kBatch = 1024;
  int nFFT_, hop_, bins_;
  bool center_;
  Floats window_, fwdCos_, fwdSin_, invCos_, invSin_;
};

struct Shape {
  const char *name;
  int nFFT, hop;
  bool center;
};

const Shape kShapes[] = {
    {"speech frames, centred", 400, 160, true},
    {"power of two, not centred", 512, 128, false},
    {"odd length, centred", 255, 100, true},
};

// Signal lengths in frames of the shape, crossing the batch of 1024 frames both ways, with
// shrinking calls after growing ones so that stale values in kept buffers would show.
const int kFrameCounts[] = {1, 3, 1023, 1024, 1025, 2100, 1030, 40, 0, 7};

// Samples that make the given number of frames, with half a hop to spare.
std::size_t samplesFor(const Shape &shape, int frames) {
  if (frames == 0) {
    // Too short for a frame, even padded.
    return shape.center ? 0 : static_cast<std::size_t>(shape.nFFT / 4);
  }
  // For the first shape and 3 frames: 400 + 2 × 160 + 80 = 800 samples, less the 400 that centring
  // adds back. A single centred frame comes from just 80 samples, fewer than the 200 padded on
  // each side, so the reflection has to cover that too.
  const std::size_t span = static_cast<std::size_t>(shape.nFFT) +
                           static_cast<std::size_t>((frames - 1) * shape.hop + shape.hop / 2);
  // Halving before doubling matches the padding of an odd length: 255 gains 127 on each side, so
  // 254 in all.
  return shape.center ? span - static_cast<std::size_t>(shape.nFFT / 2) * 2 : span;
}

TEST(BufferReuseTests, ForwardAndInverseMatchFreshBuffersOverRepeatedCalls) {
  for (const Shape &shape : kShapes) {
    SCOPED_TRACE(shape.name);
    // One object serves all the frame counts below; creating it inside the loop would leave no
    // kept buffers to test.
    const STFT stft(shape.nFFT, shape.hop, std::nullopt, shape.center);
    const FreshTransform fresh(shape.nFFT, shape.hop, shape.center);
    unsigned seed = 1;
    for (int frames : kFrameCounts) {
      SCOPED_TRACE(frames);
      // A new seed for each call makes the signals differ, so values left over from the previous
      // call cannot pass for the right ones.
      const Floats x = noise(samplesFor(shape, frames), seed++);
      const Spectrogram ours = stft.forward(x);
      const Spectrogram theirs = fresh.forward(x);
      ASSERT_EQ(ours.frames(), theirs.frames());
      if (frames > 0) {
        EXPECT_EQ(ours.frames(), frames);
      }
      EXPECT_TRUE(sameBits(ours.re, theirs.re));
      EXPECT_TRUE(sameBits(ours.im, theirs.im));
      const int length = static_cast<int>(x.size());
      EXPECT_TRUE(sameBits(stft.inverse(ours, length), fresh.inverse(theirs, length)));
      // A shorter length keeps the same leading samples.
      EXPECT_TRUE(sameBits(stft.inverse(ours, length / 2), fresh.inverse(theirs, length / 2)));
    }
  }
}

TEST(BufferReuseTests, LogMelMatchesFreshBuffersOverRepeatedCalls) {
  constexpr double rate = 16000.0;
  constexpr int mels = 80;
  for (const Shape &shape : kShapes) {
    for (const bool power : {true, false}) {
      SCOPED_TRACE(std::string(shape.name) + (power ? ", power" : ", magnitude"));
      const MelSpectrogram mel(rate, shape.nFFT, shape.hop, mels, 0.0, std::nullopt, true,
                               std::nullopt, shape.center);
      // The object above gets no upper frequency, and its expected filters run up to half the
      // rate.
      const Floats filters = spectral::melFilterbank(rate, shape.nFFT, mels, 0.0, rate / 2.0, true);
      const FreshTransform fresh(shape.nFFT, shape.hop, shape.center);
      unsigned seed = 100;
      for (int frames : kFrameCounts) {
        SCOPED_TRACE(frames);
        const Floats x = noise(samplesFor(shape, frames), seed++);
        const LogMel ours = mel.logMel(x, 1e-10f, power);
        EXPECT_EQ(ours.mels, mels);
        EXPECT_EQ(ours.frames, frames);
        EXPECT_TRUE(sameBits(ours.values, fresh.logMel(x, filters, mels, 1e-10f, power)));
      }
    }
  }
}

// Calls that overlap on one object (and on its copy) never share working buffers.
TEST(BufferReuseTests, ConcurrentCallsOnOneObjectKeepTheirOwnResults) {
  const Shape &shape = kShapes[0];
  const MelSpectrogram mel(16000.0, shape.nFFT, shape.hop, 40, 0.0, std::nullopt, true,
                           std::nullopt, shape.center);
  const MelSpectrogram copy = mel;
  const Floats filters = spectral::melFilterbank(16000.0, shape.nFFT, 40, 0.0, 8000.0, true);
  const FreshTransform fresh(shape.nFFT, shape.hop, shape.center);
  constexpr int kThreads = 4;
  std::vector<Floats> inputs;
  std::vector<Floats> expected;
  // The expected values are computed one after another before any thread starts. The lengths are
  // 300, 700, 1100 and 1500 frames, so two threads stay within one batch and two need a second.
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(noise(samplesFor(shape, 300 + 400 * t), 500u + static_cast<unsigned>(t)));
    expected.push_back(fresh.logMel(inputs.back(), filters, 40, 1e-10f, true));
  }
  // One counter per thread, so that no two threads write to the same element.
  std::vector<int> mismatches(kThreads, 0);
  {
    // The enclosing block ends before the counters are read, and a jthread joins when it is
    // destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it while the threads run; the rest
      // outlives them and is taken by reference.
      threads.emplace_back([&, t] {
        // Threads 0 and 2 use the original and 1 and 3 the copy, so each object has two
        // overlapping callers while both objects are busy.
        const MelSpectrogram &object = t % 2 == 0 ? mel : copy;
        for (int round = 0; round < 20; ++round) {
          if (!sameBits(object.logMel(inputs[t], 1e-10f, true).values, expected[t])) {
            ++mismatches[t];
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

} // namespace
} // namespace vkl
