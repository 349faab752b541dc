/*
 * Converts signals to spectra and back by multiplying batches of frames with cosine and sine
 * tables that the constructor fills. The forward path pads if centred, windows each frame and
 * writes real and imaginary parts through two products; the inverse path multiplies back, windows
 * again, overlap-adds and divides by the summed squared window. Both directions borrow their
 * working buffers from one pool, so nothing in those buffers may be relied on from an earlier
 * call. The frame layout, the padding and the window must agree between the two directions for a
 * signal to come back.
 */
#include "AudioDSP/STFT.hpp"

#include "AudioDSP/Internal/Scratch.hpp"
#include "AudioDSP/Internal/SpectralTables.hpp"
#include "AudioDSP/Padding.hpp"
#include "AudioDSP/Window.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vkl {
namespace {

// Frames go through the products in batches so that the framed copy of a long signal never
// needs to exist whole. The batch size is part of the results: OpenBLAS may round a product of
// more rows differently, so it stays as it is.
constexpr std::size_t batchFrames = 1024;
// Positions whose summed squared window is no greater than this become 0 in the inverse, because
// dividing by so small a sum would blow up rounding noise.
constexpr float windowSumFloor = 1e-8f;

// The two lists are public and can be resized after construction, so the length is checked at each
// use. A longer im is accepted and its excess ignored.
void requireIm(const Spectrogram &s) {
  if (s.im.size() < s.re.size()) {
    throw std::invalid_argument("Spectrogram: im is shorter than re");
  }
}

} // namespace

// The list sizes are not compared with the counts here; the inverse makes that check before it
// reads them.
Spectrogram::Spectrogram(std::vector<float> re, std::vector<float> im, int frames, int bins)
    : re(std::move(re)), im(std::move(im)), frames_(frames), bins_(bins) {
  if (frames < 0 || bins < 0) {
    throw std::invalid_argument("Spectrogram: negative frame or bin count");
  }
}

std::vector<float> Spectrogram::magnitude(float eps) const {
  requireIm(*this);
  std::vector<float> out(re.size());
  for (std::size_t i = 0; i < re.size(); ++i) {
    // With eps inside the root, an empty bin gives sqrt(eps) rather than 0.
    out[i] = std::sqrt(eps + (re[i] * re[i] + im[i] * im[i]));
  }
  return out;
}

std::vector<float> Spectrogram::phase() const {
  requireIm(*this);
  std::vector<float> out(re.size());
  for (std::size_t i = 0; i < re.size(); ++i) {
    out[i] = std::atan2(im[i], re[i]);
  }
  return out;
}

STFT::STFT(int nFFT, int hop, std::optional<std::vector<float>> window, bool center)
    : nFFT_(nFFT), hop_(hop), bins_(nFFT / 2 + 1), center_(center),
      scratch_(std::make_shared<spectral::ScratchSets>()) {
  if (nFFT <= 0 || hop <= 0) {
    throw std::invalid_argument("STFT: nFFT and hop must be positive");
  }
  // A window passed in is moved into the member, and its length is checked only after that, so the
  // default goes through the same test.
  window_ = window ? std::move(*window) : Window::hann(nFFT, true);
  if (window_.size() != static_cast<std::size_t>(nFFT)) {
    throw std::invalid_argument("STFT: the window must hold nFFT values");
  }
  const auto n = static_cast<std::size_t>(nFFT);
  const auto bins = static_cast<std::size_t>(bins_);
  // Each table holds nFFT × bins floats: an nFFT of 400 gives 201 bins and 80400 values per table,
  // so memory grows with the square of nFFT.
  fwdCos_.resize(n * bins);
  fwdSin_.resize(n * bins);
  invCos_.resize(bins * n);
  invSin_.resize(bins * n);
  const float length = static_cast<float>(nFFT);
  for (std::size_t k = 0; k < bins; ++k) {
    // One-sided inverse of a real signal: bins other than 0 and Nyquist stand for two.
    const bool single = k == 0 || (nFFT % 2 == 0 && k == n / 2);
    // An nFFT of 4 has bins 0, 1, 2 with scales 1/4, 2/4, 1/4. An nFFT of 5 has no Nyquist bin, so
    // its scales are 1/5, 2/5, 2/5.
    const float scale = (single ? 1.0f : 2.0f) / length;
    const float kc = static_cast<float>(k) * spectral::angleConstant;
    for (std::size_t i = 0; i < n; ++i) {
      // The order of these 32-bit operations is part of the results: dividing first would round
      // differently and shift table values slightly.
      const float theta = (kc * static_cast<float>(i)) / length;
      const float c = spectral::cos32(theta);
      const float s = spectral::sin32(theta);
      // Forward tables have one row per sample and inverse tables one row per bin, so each can
      // stand on the right of its product without a transpose. The sine is negated in both:
      // forward for the exponent's sign, inverse because the real part of (re + i·im)(cos + i·sin)
      // is re·cos − im·sin.
      fwdCos_[i * bins + k] = c;
      fwdSin_[i * bins + k] = -s;
      invCos_[k * n + i] = scale * c;
      invSin_[k * n + i] = -(scale * s);
    }
  }
}

Spectrogram STFT::forward(std::span<const float> signal) const {
  std::vector<float> re;
  std::vector<float> im;
  // The borrowed set is a temporary that lives to the end of this statement, so it is held for the
  // whole transform.
  const std::size_t frames = forwardInto(signal, *scratch_->borrow(), re, im);
  return Spectrogram(std::move(re), std::move(im), static_cast<int>(frames), bins_);
}

std::size_t STFT::forwardInto(std::span<const float> signal, spectral::Scratch &scratch,
                              std::vector<float> &re, std::vector<float> &im) const {
  if (center_) {
    // Half a frame on each side centres frame f on input sample f × hop. From here signal views
    // scratch.signal, which must therefore stay unchanged until the last frame is copied.
    Padding::reflect(signal, nFFT_ / 2, scratch.signal);
    signal = scratch.signal;
  }
  const auto n = static_cast<std::size_t>(nFFT_);
  const auto bins = static_cast<std::size_t>(bins_);
  const auto hop = static_cast<std::size_t>(hop_);
  // Guards the unsigned subtraction below from wrapping. The outputs are cleared because kept
  // storage may still hold an earlier spectrum.
  if (signal.size() < n) {
    re.clear();
    im.clear();
    return 0;
  }
  // With 1000 samples, n = 400 and hop = 160 this is 600 / 160 + 1 = 4 frames. The last covers
  // samples 480 to 879, and the 120 after it are not analysed.
  const std::size_t frames = (signal.size() - n) / hop + 1;
  // Callers narrow the count to int, so a larger one has to stop here.
  if (frames > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("STFT.forward: too many frames");
  }
  // Every value is written by the products (which ignore what was there), so kept storage need
  // not be cleared.
  re.resize(frames * bins);
  im.resize(frames * bins);
  std::vector<float> &framed = scratch.framed;
  framed.resize(std::min(frames, batchFrames) * n);
  // 2500 frames run as batches of 1024, 1024 and 452; each batch writes its rows at first × bins
  // in the outputs.
  for (std::size_t first = 0; first < frames; first += batchFrames) {
    const std::size_t rows = std::min(batchFrames, frames - first);
    for (std::size_t r = 0; r < rows; ++r) {
      const float *x = signal.data() + (first + r) * hop;
      float *row = framed.data() + r * n;
      for (std::size_t i = 0; i < n; ++i) {
        row[i] = x[i] * window_[i];
      }
    }
    const int m = static_cast<int>(rows);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, bins_, nFFT_, 1.0f, framed.data(),
                nFFT_, fwdCos_.data(), bins_, 0.0f, re.data() + first * bins, bins_);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, bins_, nFFT_, 1.0f, framed.data(),
                nFFT_, fwdSin_.data(), bins_, 0.0f, im.data() + first * bins, bins_);
  }
  return frames;
}

std::vector<float> STFT::inverse(const Spectrogram &spectrogram, int length) const {
  // Tested before the fit check, so a spectrogram without frames gives an empty signal whatever
  // its bin count.
  if (spectrogram.frames() <= 0) {
    return {};
  }
  const auto frames = static_cast<std::size_t>(spectrogram.frames());
  const auto n = static_cast<std::size_t>(nFFT_);
  const auto bins = static_cast<std::size_t>(bins_);
  const auto hop = static_cast<std::size_t>(hop_);
  if (spectrogram.bins() != bins_ || spectrogram.re.size() < frames * bins ||
      spectrogram.im.size() < frames * bins) {
    throw std::invalid_argument("STFT.inverse: the spectrogram does not fit this transform");
  }
  const std::size_t total = n + (frames - 1) * hop;
  const auto scratch = scratch_->borrow();
  std::vector<float> &out = scratch->signal;
  std::vector<float> &windowSum = scratch->windowSum;
  std::vector<float> &time = scratch->framed;
  out.assign(total, 0.0f);
  windowSum.assign(total, 0.0f);
  time.resize(std::min(frames, batchFrames) * n);
  for (std::size_t first = 0; first < frames; first += batchFrames) {
    const std::size_t rows = std::min(batchFrames, frames - first);
    const int m = static_cast<int>(rows);
    // The first product has a beta of 0 and overwrites what the last batch left in time; the
    // second has a beta of 1 and adds the imaginary part's share. Swapping their order without
    // swapping the betas would lose one half.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, nFFT_, bins_, 1.0f,
                spectrogram.re.data() + first * bins, bins_, invCos_.data(), nFFT_, 0.0f,
                time.data(), nFFT_);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, nFFT_, bins_, 1.0f,
                spectrogram.im.data() + first * bins, bins_, invSin_.data(), nFFT_, 1.0f,
                time.data(), nFFT_);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t start = (first + r) * hop;
      const float *row = time.data() + r * n;
      for (std::size_t i = 0; i < n; ++i) {
        // The forward pass already applied the window once, so each sample now carries its square,
        // which is what windowSum collects for the division.
        out[start + i] += window_[i] * row[i];
        windowSum[start + i] += window_[i] * window_[i];
      }
    }
  }
  for (std::size_t i = 0; i < total; ++i) {
    out[i] = windowSum[i] > windowSumFloor ? out[i] / windowSum[i] : 0.0f;
  }
  // Removes the half frame that centring added at each end. Four frames of 400 at hop 160 span 880
  // samples, of which 480 remain.
  const std::size_t dropped = center_ ? n / 2 : 0;
  const auto available = static_cast<long long>(total) - 2 * static_cast<long long>(dropped);
  // A length beyond what is available is not filled up with zeros, and one of 0 or less gives an
  // empty result.
  const long long kept = std::min<long long>(available, length);
  if (kept <= 0) {
    return {};
  }
  // Copied rather than moved, because out belongs to the scratch set and keeps its storage for the
  // next call.
  return {out.begin() + static_cast<std::ptrdiff_t>(dropped),
          out.begin() + static_cast<std::ptrdiff_t>(dropped) + kept};
}

} // namespace vkl
