#pragma once

#include "AudioDSP/STFT.hpp"

#include <optional>
#include <span>
#include <vector>

namespace vkl {

// Log-mel features: values frame-major, mels values per frame.
struct LogMel {
  std::vector<float> values;
  int frames;
  int mels;
  bool operator==(const LogMel &) const = default;
};

// An STFT with a bank of triangular mel bands (no area normalisation). Immutable after
// construction; several threads may call logMel on one object.
class MelSpectrogram {
public:
  // fMax absent: sampleRate / 2; window absent: the periodic Hann window. With htk the band
  // points are spaced evenly on the HTK mel scale, otherwise evenly in hertz. Throws
  // std::invalid_argument for a negative mels and for the STFT's own caller errors.
  MelSpectrogram(double sampleRate, int nFFT, int hop, int mels, double fMin,
                 std::optional<double> fMax, bool htk, std::optional<std::vector<float>> window,
                 bool center);

  const STFT &stft() const { return stft_; }
  int mels() const { return mels_; }
  double sampleRate() const { return sampleRate_; }

  // ln(eps + Σ_k P[f, k] × filters[b, k]) with P the power (power set) or the magnitude of
  // each bin.
  LogMel logMel(std::span<const float> signal, float eps, bool power) const;

private:
  STFT stft_;
  int mels_;
  double sampleRate_;
  std::vector<float> filters_;
  int bins_;
};

} // namespace vkl
