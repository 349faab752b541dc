#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <vector>

namespace vkl::sayla {

// The geometry of a speech model, read from its "meta.json". Every key is required; unknown keys
// are ignored.
struct Configuration {
  std::int64_t sampleRate = 0;         // "sample_rate", Hz
  std::int64_t hopLength = 0;          // "hop_length", samples per mel frame
  std::int64_t nSamples = 0;           // "n_samples", samples per window
  std::int64_t nRows = 0;              // "n_rows", rows of the mel model's sample input
  std::int64_t nMels = 0;              // "n_mels"
  std::int64_t nFFT = 0;               // "n_fft"
  float preemph = 0;                   // "preemph", pre-emphasis coefficient
  std::int64_t nPaddedSamples = 0;     // "n_padded_samples"
  std::int64_t validFrames = 0;        // "valid_frames", mel frames per window
  std::int64_t encFrames = 0;          // "enc_frames", encoder frames per window
  std::int64_t jointHidden = 0;        // "joint_hidden"
  std::int64_t predHidden = 0;         // "pred_hidden"
  std::int64_t predLayers = 0;         // "pred_layers"
  std::int64_t vocabSize = 0;          // "vocab_size", text tokens (blank not counted)
  std::int64_t blankIdx = 0;           // "blank_idx", in 0 ... vocabSize
  std::vector<std::int64_t> durations; // "durations", frame advances of the duration classes
  std::int64_t decodeWidth = 0;        // "decode_width", encoder frames per decode step

  bool operator==(const Configuration &) const = default;

  // Throws SaylaError.invalidModel with the message of the first failing group:
  // "model metadata has invalid geometry", "model metadata has an invalid vocabulary",
  // "model metadata has invalid decode geometry". Beyond the sizes and ranges, it also refuses
  // what encoding and decoding rely on: validFrames >= 1, nFFT / 2 <= min(nRows * hopLength,
  // nPaddedSamples), no negative duration, and sizes whose products fit the integer range.
  void validate() const;

  // State values per lane: predHidden * predLayers (valid after validate()).
  std::int64_t stateSize() const { return predHidden * predLayers; }
  // Decode-step classes per frame: vocabSize + 1 + durations (valid after validate()).
  std::int64_t jointWidth() const {
    return vocabSize + 1 + static_cast<std::int64_t>(durations.size());
  }
};

// Reads the keys with their JSON types (integers must be JSON integers). Throws
// nlohmann::json::exception for a missing key or a wrong type.
void from_json(const nlohmann::json &json, Configuration &configuration);

} // namespace vkl::sayla
