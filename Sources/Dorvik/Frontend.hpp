#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vkl::dorvik {

class FourierPlan;

// Log-mel features of mono samples at the model rate, normalised by the recording's own mean.
// Frames of `frame` samples every `shift` samples, no padding: n samples make
// (n − frame) / shift + 1 frames when n ≥ frame, else none. Immutable once built; copies share
// the DFT plan; every member may be called from several threads at once.
class Frontend {
public:
  struct Geometry {
    std::int64_t sampleRate = 0; // Hz; carried, not used by the arithmetic
    std::int64_t frame = 0;      // samples per frame and window length
    std::int64_t shift = 0;      // samples between frame starts
    std::int64_t nFFT = 0;       // DFT length; nFFT / 2 + 1 bins
    std::int64_t mels = 0;
    float preemphasis = 0;
    float scale = 1;
    float logFloor = 0;
    bool operator==(const Geometry &) const = default;
  };

  struct Banks {
    std::vector<float> weights; // mels × bins, row-major by band
    std::int64_t mels = 0;
    std::int64_t bins = 0;
  };

  struct Means {
    std::vector<float> means; // one per band
    std::int64_t frames = 0;  // the recording's frame count
  };

  // Throws DorvikError.invalidModel for a sample rate outside 1 Hz to 1 MHz, a frame below 2
  // samples, a shift below 1, a DFT length below the frame, a damaged bank file (the texts of
  // `parseBanks`), a bank whose size differs from the geometry ("mel bank table is M x B, the
  // geometry says …"), and a DFT length FFTW cannot plan ("no DFT of length N").
  Frontend(const Geometry &geometry, const std::vector<std::uint8_t> &banksTable);

  // A bank file: u32 mels, u32 bins (little-endian), then mels × bins little-endian floats.
  // Throws DorvikError.invalidModel "mel bank table is truncated" below 8 bytes and "mel bank
  // table of M x B does not match L bytes" for a zero size or a length that differs (or does
  // not fit 64-bit arithmetic).
  static Banks parseBanks(const std::vector<std::uint8_t> &bytes);

  const Geometry &geometry() const noexcept { return geometry_; }
  const std::vector<float> &banksTransposed() const noexcept { return banksTransposed_; }
  const std::vector<float> &window() const noexcept { return window_; }
  std::int64_t bins() const noexcept { return geometry_.nFFT / 2 + 1; }

  // The recording's frame count for `sampleCount` samples.
  std::int64_t frameCount(std::size_t sampleCount) const noexcept;

  // The per-band mean of the log-mel values over every frame, computed `pieceFrames` frames at
  // a time (at least 1) into double totals; `mels` zeros and 0 frames below one frame.
  Means means(const std::vector<float> &samples, std::int64_t pieceFrames) const;

  // The log-mel values of frames [first, end) minus `means`, frame after frame. Every frame of
  // the range must lie inside the recording (std::out_of_range otherwise); an empty range gives
  // nothing.
  std::vector<float> features(const std::vector<float> &samples, std::int64_t first,
                              std::int64_t end, const std::vector<float> &means) const;

  // ln(max(v, logFloor)) of the mel energies of `frames` frames from `firstFrame`, frame after
  // frame; and their power spectra (frames × bins, unnormalised |X[b]|²).
  std::vector<float> logMel(const std::vector<float> &samples, std::int64_t firstFrame,
                            std::int64_t frames) const;
  std::vector<float> powerSpectra(const std::vector<float> &samples, std::int64_t firstFrame,
                                  std::int64_t frames) const;

  // The symmetric Hamming window: 0.54 − 0.46 · cos(2πi / (length − 1)), the cosine in double
  // precision, the rest in single.
  static std::vector<float> hamming(std::int64_t length);

private:
  Geometry geometry_;
  std::vector<float> banksTransposed_; // bins × mels
  std::vector<float> window_;
  std::shared_ptr<const FourierPlan> dft_;
};

} // namespace vkl::dorvik
