#pragma once

#include <cstdint>
#include <memory>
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

  // FFTW's input and output arrays for the frames of one thread.
  class FrameScratch {
  public:
    explicit FrameScratch(int64_t fftSize);
    ~FrameScratch();
    FrameScratch(const FrameScratch &) = delete;
    FrameScratch &operator=(const FrameScratch &) = delete;

  private:
    friend class SonvelSTFT;
    float *in_;  // fftSize complex values, interleaved
    float *out_; // the same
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

  // One frame of `forward`: the windowed DFT of fftSize samples, bins 0 … nFreq − 1 scaled by
  // `wnorm`, written to real[k·stride] and imag[k·stride]. With `zeroNonFinite` a NaN or
  // infinite sample counts as 0. `scratch` is the calling thread's.
  void forwardFrame(const float *samples, float *real, float *imag, int64_t stride,
                    FrameScratch &scratch, bool zeroNonFinite = false) const;
  // One frame of `inverse`: the inverse DFT of the bins read from real[k·stride] and
  // imag[k·stride] (k < nFreq, the rest by conjugate symmetry), times the window: fftSize
  // samples, before any overlap-add.
  void inverseFrame(const float *real, const float *imag, int64_t stride, float *samples,
                    FrameScratch &scratch) const;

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
