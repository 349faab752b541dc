#pragma once

#include "Tonkel/Detection.hpp"
#include "Tonkel/Frontend.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vkl {
class InferenceSession;
class StoredModel;
} // namespace vkl

namespace vkl::tonkel {

// The files of one spoken-language model, as read from a snapshot or supplied by a host.
struct ModelAssets {
  std::string languagesJSON;                 // "languages.json"
  std::string metaJSON;                      // "tonkel_meta.json"
  std::vector<std::uint8_t> melFilters;      // "mel_filters.f32"
  std::shared_ptr<InferenceSession> session; // on "tonkel.mlmodelc"

  // Reads, in this order, the languages and the meta file as UTF-8 text and the filter bytes,
  // then opens a session on the compiled classifier with compute units `all`. The first failing
  // read or session opening throws its own error.
  static ModelAssets tonkel(const StoredModel &files);
};

// The scoring core: resamples a recording, lets the front end choose windows, classifies each
// and averages the language probabilities. Immutable after construction; `identify` may run on
// several threads at once.
class Model {
public:
  // The number of candidates a detection lists at most.
  static constexpr std::size_t maxCandidates = 5;

  // Decodes the meta record (every key required and of its JSON type; the "litert" names are
  // required but not used), then the language list, then builds the front end. Throws the JSON
  // reader's error (nlohmann::json::exception) for a text that does not decode,
  // TonkelError.invalidModel("no languages") for an empty list, and the front end's errors.
  explicit Model(ModelAssets assets);

  // The language of `samples` at `sampleRate` Hz over `windows` windows (at least 1; the façade
  // refuses less). A positive rate more than 1 Hz from the model's is resampled first; 0, a
  // negative rate or NaN is taken as the model's. Throws TonkelError.invalidAudio("sample rate out
  // of range") for a positive rate that is not finite, outside 1 Hz to 1 MHz, or whose resampled
  // length would pass 2^31 samples; TonkelError.predictionFailed for a classifier answer that is
  // not float32 or not one score per language; session errors pass through. Thread-safe.
  Detection identify(const std::vector<float> &samples, double sampleRate,
                     std::int64_t windows) const;

  const std::vector<std::string> &languages() const { return languages_; }
  const std::string &inputName() const { return inputName_; }
  const std::string &outputName() const { return outputName_; }
  const Frontend &frontend() const { return frontend_; }
  const std::shared_ptr<InferenceSession> &session() const { return session_; }

  // e^(s − max) / Σ over the scores (the difference in single precision, the rest in double);
  // zeros when the sum is not above 0.
  static std::vector<double> softmax(std::span<const float> scores);

private:
  struct Decoded; // the meta record and the language list, read in that order
  Model(Decoded decoded, const ModelAssets &assets);

  std::vector<float> run(const std::vector<float> &features) const;

  std::vector<std::string> languages_;
  std::string inputName_;
  std::string outputName_;
  Frontend frontend_;
  std::shared_ptr<InferenceSession> session_;
};

} // namespace vkl::tonkel
