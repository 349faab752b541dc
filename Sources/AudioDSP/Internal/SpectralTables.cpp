/*
 * Sums float arrays through four 4-wide vector accumulators and builds triangular filters over FFT
 * bin frequencies. Both sums come from one template, so they add in the same order and differ only
 * in squaring. The filter corners are spaced evenly in hertz, or evenly in mel and converted back
 * when htk is set.
 */
#include "AudioDSP/Internal/SpectralTables.hpp"

#include <cstring>

namespace vkl::spectral {
namespace {

using Float4 = float __attribute__((vector_size(16)));

template <bool squared> float laneSum(const float *x, std::size_t n) {
  Float4 acc[4] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int lane = 0; lane < 4; ++lane) {
      Float4 v;
      // Copying through memcpy lets x have any float alignment; reading it as a Float4 would need
      // 16 bytes.
      std::memcpy(&v, x + i + 4 * lane, sizeof v);
      if constexpr (squared) {
        acc[lane] += v * v;
      } else {
        acc[lane] += v;
      }
    }
  }
  const Float4 halves = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  float total = (halves[0] + halves[1]) + (halves[2] + halves[3]);
  // Adds the remainder one by one: with n = 35, two rounds take 32 samples and this loop takes 3.
  for (; i < n; ++i) {
    total += squared ? x[i] * x[i] : x[i];
  }
  return total;
}

double hertzToMel(double f) { return 2595.0 * std::log10(1.0 + f / 700.0); }
double melToHertz(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }

} // namespace

float sumOfSquares(const float *x, std::size_t n) { return laneSum<true>(x, n); }

float sum(const float *x, std::size_t n) { return laneSum<false>(x, n); }

std::vector<float> melFilterbank(double sampleRate, int nFFT, int mels, double fMin, double fMax,
                                 bool htk) {
  const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
  const std::size_t bands = static_cast<std::size_t>(mels);
  double lo = fMin;
  double hi = fMax;
  if (htk) {
    lo = hertzToMel(lo);
    hi = hertzToMel(hi);
  }
  // Neighbouring bands share points, so three bands need five.
  std::vector<double> points(bands + 2);
  for (std::size_t j = 0; j < points.size(); ++j) {
    const double p = lo + (hi - lo) * static_cast<double>(j) / static_cast<double>(bands + 1);
    points[j] = htk ? melToHertz(p) : p;
  }
  std::vector<float> filters(bands * bins, 0.0f);
  for (std::size_t b = 0; b < bands; ++b) {
    const double left = points[b];
    const double middle = points[b + 1];
    const double right = points[b + 2];
    for (std::size_t k = 0; k < bins; ++k) {
      const double f = sampleRate * static_cast<double>(k) / static_cast<double>(nFFT);
      double weight = 0.0;
      // Requiring left < middle keeps a slope of zero width from dividing by zero.
      if (left <= f && f <= middle && left < middle) {
        weight = (f - left) / (middle - left);
      } else if (middle < f && f <= right && middle < right) {
        weight = (right - f) / (right - middle);
      }
      filters[b * bins + k] = static_cast<float>(weight > 0.0 ? weight : 0.0);
    }
  }
  return filters;
}

} // namespace vkl::spectral
