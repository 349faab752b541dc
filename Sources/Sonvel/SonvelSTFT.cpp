/*
 * Converts audio to short-time spectra and back with FFTW, one windowed complex DFT per frame. The
 * constructor prepares the window, the scale and two plans, which the const methods only read
 * afterwards. forward and inverse walk the frames and leave the work on each to forwardFrame and
 * inverseFrame, which callers can also use directly. What changes during a run lives in a
 * FrameScratch, so concurrent calls need one each.
 */
#include "Sonvel/SonvelSTFT.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace vkl {
namespace {

// FFTW's planner is not thread-safe; execution of a finished plan is.
std::mutex &plannerLock() {
  // One lock for all instances, since the planner's state belongs to the whole process.
  static std::mutex lock;
  return lock;
}

// Room for n complex values, that is 2n floats, aligned as FFTW's plans expect; it must go back
// through fftwf_free.
float *complexArray(int64_t n) {
  auto *p = static_cast<float *>(fftwf_malloc(sizeof(fftwf_complex) * size_t(n)));
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

fftwf_complex *complexView(float *interleaved) {
  return reinterpret_cast<fftwf_complex *>(interleaved);
}

std::vector<float> powerComplementaryWindow(int64_t n) {
  std::vector<float> window(static_cast<size_t>(n));
  const double half = static_cast<double>(n / 2);
  for (int64_t i = 0; i < n; ++i) {
    // For even n, moving i by n/2 turns s² into 1 − s², so the squares of the two window values
    // add up to 1. Applying the window in both directions therefore overlaps to unity gain when
    // the hop is half a frame.
    const double s = std::sin((static_cast<double>(i) + 0.5) * (std::numbers::pi / 2) / half);
    window[static_cast<size_t>(i)] = static_cast<float>(std::sin(std::numbers::pi / 2 * s * s));
  }
  return window;
}

} // namespace

// With the default sizes wnorm_ is 2·480 / 960² = 1/960. That cancels the factor 960 which FFTW's
// unnormalised forward and backward pair adds, so inverseFrame applies no scale of its own.
SonvelSTFT::SonvelSTFT(int64_t fftSize, int64_t hopSize)
    : fftSize_(fftSize), hopSize_(hopSize), nFreq_(fftSize / 2 + 1),
      window_(powerComplementaryWindow(fftSize)),
      wnorm_(static_cast<float>(2 * hopSize) / static_cast<float>(fftSize * fftSize)) {
  if (fftSize < 2 || hopSize < 1 || fftSize > (int64_t{1} << 24))
    throw std::logic_error("SonvelSTFT needs 2 ≤ fftSize ≤ 2^24 and hopSize ≥ 1");
  // Plans are made on scratch arrays of FFTW's own alignment; every run passes arrays from
  // fftwf_malloc through the new-array interface, so one plan serves concurrent calls.
  FrameScratch scratch(fftSize);
  fftwf_complex *in = complexView(scratch.in_);
  fftwf_complex *out = complexView(scratch.out_);
  const int n = static_cast<int>(fftSize);
  // Held to the end of the constructor, because destroying a plan on the failure path needs the
  // lock as much as making one.
  const std::lock_guard guard(plannerLock());
  // Both plans go from in to out, two distinct arrays, so every later run must also be out of
  // place.
  fwd_ = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
  inv_ = fftwf_plan_dft_1d(n, in, out, FFTW_BACKWARD, FFTW_ESTIMATE);
  // The destructor does not run when a constructor throws, so a plan that did succeed is released
  // here.
  if (fwd_ == nullptr || inv_ == nullptr) {
    if (fwd_ != nullptr)
      fftwf_destroy_plan(fwd_);
    if (inv_ != nullptr)
      fftwf_destroy_plan(inv_);
    throw std::logic_error("FFTW cannot plan a DFT of this length");
  }
}

SonvelSTFT::~SonvelSTFT() {
  const std::lock_guard guard(plannerLock());
  fftwf_destroy_plan(fwd_);
  fftwf_destroy_plan(inv_);
}

SonvelSTFT::FrameScratch::FrameScratch(int64_t fftSize) : in_(complexArray(fftSize)) {
  try {
    out_ = complexArray(fftSize);
  } catch (...) {
    // The destructor will not run for this half-built object, so the first array is freed here.
    fftwf_free(in_);
    throw;
  }
}

SonvelSTFT::FrameScratch::~FrameScratch() {
  fftwf_free(in_);
  fftwf_free(out_);
}

void SonvelSTFT::forwardFrame(const float *samples, float *real, float *imag, int64_t stride,
                              FrameScratch &scratch, bool zeroNonFinite) const {
  fftwf_complex *in = complexView(scratch.in_);
  fftwf_complex *out = complexView(scratch.out_);
  if (zeroNonFinite) {
    for (int64_t n = 0; n < fftSize_; ++n) {
      const float x = samples[n];
      in[n][0] = (std::isfinite(x) ? x : 0.0f) * window_[static_cast<size_t>(n)];
      in[n][1] = 0.0f;
    }
  } else {
    for (int64_t n = 0; n < fftSize_; ++n) {
      in[n][0] = samples[n] * window_[static_cast<size_t>(n)];
      in[n][1] = 0.0f;
    }
  }
  fftwf_execute_dft(fwd_, in, out);
  // The input is real, so the bins above nFreq_ are conjugates of these and need not be stored.
  for (int64_t k = 0; k < nFreq_; ++k) {
    real[k * stride] = out[k][0] * wnorm_;
    imag[k * stride] = out[k][1] * wnorm_;
  }
}

void SonvelSTFT::inverseFrame(const float *real, const float *imag, int64_t stride, float *samples,
                              FrameScratch &scratch) const {
  fftwf_complex *in = complexView(scratch.in_);
  fftwf_complex *out = complexView(scratch.out_);
  in[0][0] = real[0];
  in[0][1] = imag[0];
  // Bins 1 … N − nFreq have their conjugate mirror above nFreq; the rest stand alone.
  const int64_t mirrored = fftSize_ - nFreq_;
  // For 960 samples mirrored is 479: bin 1 also fills 959, and bin 479 fills 481.
  for (int64_t k = 1; k <= mirrored; ++k) {
    const float re = real[k * stride], im = imag[k * stride];
    in[k][0] = re;
    in[k][1] = im;
    in[fftSize_ - k][0] = re;
    in[fftSize_ - k][1] = -im;
  }
  // For an even size this leaves just the middle bin, 480 of 960; for an odd size nothing.
  for (int64_t k = std::max<int64_t>(1, mirrored + 1); k < nFreq_; ++k) {
    in[k][0] = real[k * stride];
    in[k][1] = imag[k * stride];
  }
  fftwf_execute_dft(inv_, in, out);
  // Only the real part is kept, so an imaginary value in bin 0 or in the middle bin of an even
  // size has no effect.
  for (int64_t n = 0; n < fftSize_; ++n)
    samples[n] = out[n][0] * window_[static_cast<size_t>(n)];
}

SonvelSTFT::Spectrum SonvelSTFT::forward(const std::vector<float> &prePadded) const {
  Spectrum spectrum;
  const int64_t length = static_cast<int64_t>(prePadded.size());
  if (length < fftSize_)
    return spectrum;
  // Only whole frames count: 1920 samples give (1920 − 960) / 480 + 1 = 3 frames, and a shorter
  // remainder at the end is ignored.
  spectrum.nFrames = (length - fftSize_) / hopSize_ + 1;
  const size_t values = static_cast<size_t>(spectrum.nFrames * nFreq_);
  spectrum.real.assign(values, 0.0f);
  spectrum.imag.assign(values, 0.0f);
  FrameScratch scratch(fftSize_);
  for (int64_t t = 0; t < spectrum.nFrames; ++t)
    forwardFrame(prePadded.data() + t * hopSize_, spectrum.real.data() + t * nFreq_,
                 spectrum.imag.data() + t * nFreq_, 1, scratch);
  return spectrum;
}

std::vector<float> SonvelSTFT::inverse(const float *real, const float *imag,
                                       int64_t nFrames) const {
  if (nFrames <= 0)
    return {};
  // Must start at zero, as overlapping frames are added into it.
  std::vector<float> output(static_cast<size_t>(fftSize_ + hopSize_ * (nFrames - 1)), 0.0f);
  FrameScratch scratch(fftSize_);
  std::vector<float> frame(static_cast<size_t>(fftSize_));
  for (int64_t t = 0; t < nFrames; ++t) {
    inverseFrame(real + t * nFreq_, imag + t * nFreq_, 1, frame.data(), scratch);
    float *target = output.data() + t * hopSize_;
    for (int64_t n = 0; n < fftSize_; ++n)
      target[n] += frame[static_cast<size_t>(n)];
  }
  // Three default frames span 1920 samples; dropping the first 480, which only one frame covers,
  // leaves 1440 = 3·480.
  const int64_t lead = fftSize_ - hopSize_;
  if (lead != 0 && static_cast<int64_t>(output.size()) > lead)
    output.erase(output.begin(), output.begin() + lead);
  return output;
}

} // namespace vkl
