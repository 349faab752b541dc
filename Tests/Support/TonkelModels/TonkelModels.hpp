#pragma once

// Writes tiny spoken-language model file sets for tests: "tonkel.mlmodelc" (input "mel" fp32
// [1, mels, frames], output "logits" fp32 [L]: the mean of each band over the frames, through one
// linear layer), "languages.json", "tonkel_meta.json" and "mel_filters.f32". Band energy steers
// the scores: the low bands lift "en" and lower "de", the high bands the other way round, so a
// low tone comes out as "en" and a high one as "de".
//
//   vkl::testsupport::TinyTonkel tiny;              // 16 kHz, one-second windows
//   vkl::testsupport::writeTinyTonkel(folder, tiny);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vkl::testsupport {

struct TinyTonkel {
  std::int64_t sampleRate = 16000;
  std::int64_t nFFT = 400;
  std::int64_t hop = 160;
  std::int64_t mels = 64;
  std::int64_t frames = 100;
  float clampMin = 1e-10f;
  float floorDecades = 8.0f;
  float affineAdd = 4.0f;
  float affineDivide = 4.0f;
  std::vector<std::string> languages = {"en", "de", "nb", "no", "tl"};
  std::string inputName = "mel";
  std::string outputName = "logits";
  // Band weight of the two steering rows.
  float steering = 2.0f;
  // Classifier outputs beyond the languages (negative: fewer).
  int extraOutputs = 0;
  // Replacements for the generated files, for broken copies.
  std::optional<std::string> metaJSON;
  std::optional<std::string> languagesJSON;
  std::optional<std::vector<std::uint8_t>> melFilters;

  std::int64_t bins() const { return nFFT / 2 + 1; }
  // Hz of the lowest "low" band and of the "high" bands' middle, for tones that steer.
  static constexpr double lowToneHz = 300;
  static constexpr double highToneHz = 5000;

  // Band r weighs 1 over bins 3r, 3r + 1 and 3r + 2 (those below `bins()`), 0 elsewhere;
  // mels × bins, row-major.
  std::vector<float> filterWeights() const;
  std::string defaultMetaJSON() const;
  std::string defaultLanguagesJSON() const;
  // The classifier's weight matrix [outputs, mels] row-major: "en" (row 0) +steering over the
  // first quarter of the bands and −steering over the third, "de" (row 1) the opposite, every
  // other row 0.
  std::vector<float> classifierWeights() const;
  int outputCount() const { return static_cast<int>(languages.size()) + extraOutputs; }
};

// "mel_filters.f32": rows, columns (u32 little-endian), then the floats.
std::vector<std::uint8_t> melFilterFile(std::uint32_t rows, std::uint32_t columns,
                                        const std::vector<float> &weights);

// Writes the four entries into `folder` (created when needed). Throws std::runtime_error when a
// file cannot be written.
void writeTinyTonkel(const std::filesystem::path &folder, const TinyTonkel &model = {});

} // namespace vkl::testsupport
