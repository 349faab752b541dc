/*
 * Turns a signal into log band values. The STFT fills two buffers borrowed from its scratch pool,
 * the complex bins collapse in place to power or magnitude, and one matrix product with the filter
 * bank sums them into bands before the logarithm. The filter bank is built once in the constructor
 * and is just read afterwards, so what changes during a call is the borrowed scratch set and the
 * result.
 */
#include "AudioDSP/MelSpectrogram.hpp"

#include "AudioDSP/Internal/Scratch.hpp"
#include "AudioDSP/Internal/SpectralTables.hpp"

#include <cblas.h>

#include <cmath>
#include <stdexcept>

namespace vkl {
namespace {

// Runs in the initialiser list ahead of the filter bank, so a negative count is refused before it
// can size a table. Zero passes.
int checkedMels(int mels) {
  if (mels < 0) {
    throw std::invalid_argument("MelSpectrogram: negative mels");
  }
  return mels;
}

} // namespace

MelSpectrogram::MelSpectrogram(double sampleRate, int nFFT, int hop, int mels, double fMin,
                               std::optional<double> fMax, bool htk,
                               std::optional<std::vector<float>> window, bool center)
    : stft_(nFFT, hop, std::move(window), center), mels_(checkedMels(mels)),
      sampleRate_(sampleRate),
      filters_(spectral::melFilterbank(sampleRate, nFFT, mels, fMin,
                                       fMax ? *fMax : sampleRate / 2.0, htk)),
      bins_(stft_.bins()) {}

LogMel MelSpectrogram::logMel(std::span<const float> signal, float eps, bool power) const {
  // The spectrum and its power are working buffers only, kept between calls.
  const auto scratch = stft_.scratch_->borrow();
  std::vector<float> &p = scratch->re; // the spectrum's real part, then the power in its place
  std::vector<float> &im = scratch->im;
  const std::size_t frames = stft_.forwardInto(signal, *scratch, p, im);
  if (frames == 0) {
    return {{}, 0, mels_};
  }
  for (std::size_t i = 0; i < p.size(); ++i) {
    const float squared = p[i] * p[i] + im[i] * im[i];
    p[i] = power ? squared : std::sqrt(squared);
  }
  const int frameCount = static_cast<int>(frames);
  std::vector<float> values(frames * static_cast<std::size_t>(mels_), 0.0f);
  // BLAS does not accept a leading dimension of 0, so a bank without bands skips the product and
  // returns empty values with the true frame count.
  if (mels_ > 0) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, frameCount, mels_, bins_, 1.0f, p.data(),
                bins_, filters_.data(), bins_, 0.0f, values.data(), mels_);
  }
  // A band with no energy gives ln(eps), so eps must be above 0 for silence to stay finite.
  for (float &v : values) {
    v = std::log(eps + v);
  }
  return {std::move(values), frameCount, mels_};
}

} // namespace vkl
