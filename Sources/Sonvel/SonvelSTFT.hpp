#pragma once

#include <cstdint>
#include <vector>

struct fftwf_plan_s;

namespace vkl {

// The short-time transform pair of speech enhancement: frames of `fftSize` samples every
// `hopSize`, `nFreq` bins kept per frame, frame-major spectra (frame t, bin k at t·nFreq + k).
// Immutable after construction; forward and inverse may run on several threads at once.
class SonvelSTFT {
public:
  // The sizes every enhancement uses: 20 ms frames every 10 ms at 48 kHz.
  static constexpr int64_t kFrameSamples = 960;
  static constexpr int64_t kHopSamples = 480;

  struct Spectrum {
    std::vector<float> real;
    std::vector<float> imag;
    int64_t nFrames = 0;
  };

  // Builds the window, `wnorm` and both DFT plans (under the process's planner lock). A size
  // FFTW cannot plan is a programming error and throws std::logic_error.
  SonvelSTFT(int64_t fftSize = kFrameSamples, int64_t hopSize = kHopSamples);
  ~SonvelSTFT();
  SonvelSTFT(const SonvelSTFT &) = delete;
  SonvelSTFT &operator=(const SonvelSTFT &) = delete;

  int64_t fftSize() const noexcept { return fftSize_; }
  int64_t hopSize() const noexcept { return hopSize_; }
  int64_t nFreq() const noexcept { return nFreq_; }
  // sin(π/2 · sin²(π(i + 0.5)/N)), computed in double, stored as float.
  const std::vector<float> &window() const noexcept { return window_; }
  // (2·hop) / (N·N) in single precision.
  float wnorm() const noexcept { return wnorm_; }

  // Analyses a buffer the caller has already padded; frames start at its sample 0. Fewer than
  // fftSize samples give no frames.
  Spectrum forward(const std::vector<float> &prePadded) const;
  // Overlap-adds the windowed inverse DFTs of nFrames frames (bins above nFreq filled by
  // conjugate symmetry) and drops the first fftSize − hopSize samples: hop·nFrames samples.
  // `real` and `imag` hold at least nFrames·nFreq values.
  std::vector<float> inverse(const float *real, const float *imag, int64_t nFrames) const;

private:
  int64_t fftSize_;
  int64_t hopSize_;
  int64_t nFreq_;
  std::vector<float> window_;
  float wnorm_;
  fftwf_plan_s *fwd_ = nullptr;
  fftwf_plan_s *inv_ = nullptr;
};

} // namespace vkl
