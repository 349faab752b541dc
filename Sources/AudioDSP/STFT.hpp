#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vkl {

template <class Buffers> class ScratchPool;
namespace spectral {
struct Scratch;
} // namespace spectral

// A frame-major spectrum: the value of bin k in frame f sits at f × bins + k.
class Spectrogram {
public:
  // Throws std::invalid_argument for a negative frame or bin count.
  Spectrogram(std::vector<float> re, std::vector<float> im, int frames, int bins);

  std::vector<float> re;
  std::vector<float> im;

  int frames() const { return frames_; }
  int bins() const { return bins_; }

  // sqrt(eps + re² + im²) per element of re. Throws std::invalid_argument when im is shorter.
  std::vector<float> magnitude(float eps) const;
  // atan2(im, re) per element of re. Throws std::invalid_argument when im is shorter.
  std::vector<float> phase() const;

private:
  int frames_;
  int bins_;
};

// The short-time Fourier transform as a dense product of the framed signal with cosine and sine
// tables of its own (computed once here), not a fast transform. Immutable after construction
// apart from working buffers kept between calls; several threads may call forward and inverse on
// one object (or its copies).
class STFT {
public:
  // window absent: the periodic Hann window of nFFT values. Throws std::invalid_argument for a
  // non-positive nFFT or hop, or a window whose length is not nFFT.
  STFT(int nFFT, int hop, std::optional<std::vector<float>> window, bool center);

  int nFFT() const { return nFFT_; }
  int hop() const { return hop_; }
  int bins() const { return bins_; }
  bool center() const { return center_; }
  const std::vector<float> &window() const { return window_; }

  // Bins 0 … nFFT / 2 of every windowed frame; no frames when the (padded) signal is shorter
  // than nFFT.
  Spectrogram forward(std::span<const float> signal) const;

  // Overlap-adds the frames' time signals, divided by the summed squared window (0 where that sum
  // is at most 1e-8), at most length samples. Throws std::invalid_argument when the spectrogram's
  // bins differ from this transform's or re or im hold fewer than frames × bins values.
  std::vector<float> inverse(const Spectrogram &spectrogram, int length) const;

private:
  friend class MelSpectrogram;

  // The forward transform into re and im (frames × bins values each, storage kept), with the
  // padded signal and the framed batches in scratch. Returns the frame count.
  std::size_t forwardInto(std::span<const float> signal, spectral::Scratch &scratch,
                          std::vector<float> &re, std::vector<float> &im) const;

  int nFFT_;
  int hop_;
  int bins_;
  bool center_;
  std::vector<float> window_;
  std::vector<float> fwdCos_;
  std::vector<float> fwdSin_;
  std::vector<float> invCos_;
  std::vector<float> invSin_;
  std::shared_ptr<ScratchPool<spectral::Scratch>> scratch_; // shared by copies
};

} // namespace vkl
