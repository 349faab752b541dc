/*
 * Turns a frame-major complex spectrum of 481 bins per frame into two normalised feature sets,
 * band levels and the lowest 96 bins. compute sizes the outputs, makes fresh states and runs one
 * pass for each set; the passes use separate halves of the states. Frames go in time order,
 * because each step first advances a running state and then normalises by the advanced value.
 */
#include "Sonvel/SonvelFeatures.hpp"

#include <numeric>

namespace vkl {
namespace {

constexpr int64_t kBins = 481;
// The band loop in erbFeatures trusts this sum: wider bands would read past the 481 powers.
static_assert(std::accumulate(SonvelDSP::erbWidths.begin(), SonvelDSP::erbWidths.end(), 0) == kBins,
              "the ERB bands cover every bin once");

// Starting states: a line from -60 dB at band 0 to -90 dB at band 31, and magnitudes from
// 0.001 at bin 0 falling by this step per bin.
constexpr float kErbStartDB = -60.0f;
constexpr float kErbStartSpanDB = 30.0f;
constexpr float kSpecStart = 0.001f;
// After 95 steps the last bin starts near 0.0001, still above zero, so specFactor can divide by
// its root even when the first frame is silent.
constexpr float kSpecStartStep = -9.473684e-6f;

void erbFeatures(const float *real, const float *imag, int64_t nFrames,
                 SonvelFeatures::States &states, float *out) {
  std::vector<float> power(kBins);
  for (int64_t t = 0; t < nFrames; ++t) {
    const float *re = real + t * kBins;
    const float *im = imag + t * kBins;
    for (int64_t k = 0; k < kBins; ++k)
      power[size_t(k)] = re[k] * re[k] + im[k] * im[k];
    // First bin of the current band, moved on by each width: band 13 follows thirteen bands of 2
    // and covers bins 26 to 30.
    int64_t bin = 0;
    for (int64_t j = 0; j < SonvelFeatures::kBands; ++j) {
      const int width = SonvelDSP::erbWidths[size_t(j)];
      float sum = 0.0f;
      for (int b = 0; b < width; ++b)
        sum += power[size_t(bin + b)];
      bin += width;
      out[t * SonvelFeatures::kBands + j] =
          SonvelFeatures::erbStep(SonvelFeatures::bandDecibels(sum, width), states.erb[size_t(j)]);
    }
  }
}

void specFeatures(const float *real, const float *imag, int64_t nFrames,
                  SonvelFeatures::States &states, float *outReal, float *outImag) {
  for (int64_t t = 0; t < nFrames; ++t) {
    const float *re = real + t * kBins;
    const float *im = imag + t * kBins;
    float *fr = outReal + t * SonvelFeatures::kSpecBins;
    float *fi = outImag + t * SonvelFeatures::kSpecBins;
    for (int64_t k = 0; k < SonvelFeatures::kSpecBins; ++k)
      SonvelFeatures::specStep(re[k], im[k], states.spec[size_t(k)], fr[k], fi[k]);
  }
}

} // namespace

SonvelFeatures::States::States() {
  for (int64_t j = 0; j < kBands; ++j)
    erb[size_t(j)] = kErbStartDB - kErbStartSpanDB * static_cast<float>(j) / 31.0f;
  for (int64_t k = 0; k < kSpecBins; ++k)
    spec[size_t(k)] = kSpecStart + static_cast<float>(k) * kSpecStartStep;
}

SonvelFeatures::Features SonvelFeatures::compute(const float *real, const float *imag,
                                                 int64_t nFrames) {
  Features features;
  // A negative count would turn into a huge size in the resizes below.
  if (nFrames <= 0)
    return features;
  features.featErb.resize(size_t(nFrames * kBands));
  features.featSpecReal.resize(size_t(nFrames * kSpecBins));
  features.featSpecImag.resize(size_t(nFrames * kSpecBins));
  States states;
  erbFeatures(real, imag, nFrames, states, features.featErb.data());
  specFeatures(real, imag, nFrames, states, features.featSpecReal.data(),
               features.featSpecImag.data());
  return features;
}

} // namespace vkl
