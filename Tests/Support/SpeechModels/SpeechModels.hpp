#pragma once

// Writes a tiny speech model folder for tests: "mel.mlmodelc", "encoder.mlmodelc",
// "decoder.mlmodelc" (default function "main" plus narrow functions "decoder_<n>"), "meta.json",
// "vocab.json" and "embedding.f16", with simple, predictable behaviour:
//
// - mel: one band, 8 × the mean square of each hop of samples (a sine of amplitude 0.5 gives 1);
// - encoder: per encoder frame (8 mel frames) channel 0 the mean band level E and channel 1 the
//   onset clip(E − E of the frame before, 0, 1); frames outside the key bias read 0;
// - decoder: at a frame whose onset exceeds 0.2 the piece "▁to" with duration 0, then, seeing
//   "▁to" as its last token, "ne" with duration 4; everywhere else blank with duration 1.
//
// So every tone burst of amplitude 0.5 or more that lasts 0.1 s or more and starts after a quiet
// encoder frame, 0.4 s or more after the burst before, decodes to the word "tone" at the encoder
// frame where it begins (the frame holding its start, or the next one when it starts in the last
// fifth of a frame). Amplitude 0.2 or less decodes to nothing. With the default geometry a window holds 6 s at 16 kHz (longer than the 3 s
// boundary search); one encoder frame is 80 ms.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vkl::speechmodels {

// The values of "meta.json".
struct SpeechGeometry {
  std::int64_t sampleRate = 16000;
  std::int64_t hopLength = 160;
  std::int64_t nSamples = 96000;
  std::int64_t nRows = 602;
  std::int64_t nMels = 1;
  std::int64_t nFFT = 320;
  float preemph = 0.97f;
  std::int64_t nPaddedSamples = 96320;
  std::int64_t validFrames = 601;
  std::int64_t encFrames = 76;
  std::int64_t jointHidden = 2;
  std::int64_t predHidden = 2;
  std::int64_t predLayers = 1;
  std::int64_t vocabSize = 4;
  std::int64_t blankIdx = 4;
  std::vector<std::int64_t> durations = {0, 1, 2, 4};
  std::int64_t decodeWidth = 4;

  // The "meta.json" object with every key.
  nlohmann::json metaJSON() const;
  // vocabSize + 1 + durations.
  std::int64_t jointWidth() const {
    return vocabSize + 1 + static_cast<std::int64_t>(durations.size());
  }
};

// The pieces: "▁to" and "ne" spell the word of a tone burst.
inline const std::vector<std::string> kSpeechVocabulary = {"\u2581to", "ne", "\u2581tick", "s"};
// The word every tone burst decodes to.
inline constexpr const char *kToneWord = "tone";

struct SpeechModelOptions {
  SpeechGeometry geometry;
  // Lanes of the decoder's default function.
  std::int64_t lanes = 8;
  // Lane counts of the functions "decoder_<n>".
  std::vector<std::int64_t> narrowLanes = {1, 2, 4};
  std::vector<std::string> vocabulary = kSpeechVocabulary;
};

// Writes the six entries into `folder` (created as needed). The models follow the default
// geometry's layout (nMels 1, jointHidden 2, predHidden 2, predLayers 1, vocabulary of 4 with
// blank last, durations {0, 1, 2, 4}); other sizes may change (window, frames, decode width,
// lanes). Throws std::runtime_error when a file cannot be written, std::invalid_argument for a
// geometry the models cannot follow.
void writeSpeechModel(const std::filesystem::path &folder, const SpeechModelOptions &options = {});

// Writes just the decode-step folder ("decoder.mlmodelc") for `options`.
void writeDecodeStep(const std::filesystem::path &modelFolder, const SpeechModelOptions &options);

// Writes raw little-endian half-precision values.
void writeEmbedding(const std::filesystem::path &file, const std::vector<float> &values);

// Mono samples at `sampleRate`: silence with a sine of `frequency` Hz and `amplitude` from each
// start second for `burstSeconds`, `totalSeconds` long.
std::vector<float> toneBursts(const std::vector<double> &startSeconds, double burstSeconds,
                              double totalSeconds, double sampleRate = 16000,
                              double frequency = 440, float amplitude = 0.5f);

} // namespace vkl::speechmodels
