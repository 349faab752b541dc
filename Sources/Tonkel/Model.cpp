/*
 * Loads a spoken-language classifier's files and runs it over a recording. Construction decodes
 * the meta record and the language list, then builds the front end from them. `identify` brings
 * the samples to the model's rate, has the front end choose windows, and passes each through
 * `features`, `run` and `softmax`. The window probabilities are averaged, merged by reported code,
 * ranked and cut. Throughout, a score's position is its language's position in `languages_`, so
 * that list must keep the order of the file.
 */
#include "Tonkel/Model.hpp"

#include "AudioIO/Limits.hpp"
#include "AudioIO/Resample.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelCatalog/StoredSessions.hpp"
#include "ModelStore/StoredModel.hpp"
#include "Tonkel/TonkelError.hpp"
#include "Tonkel/TonkelModel.hpp"
#include "JSON/JSON.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vkl::tonkel {
namespace {

// Rates this close to the model's are used without resampling.
constexpr double resampleToleranceHz = 1.0;

// "tonkel_meta.json", each struct named after its key.
struct MetaIO {
  std::string input;
  std::string output;
};
struct MetaAffine {
  float add = 0;
  float divide = 0;
};
struct MetaFrontend {
  std::int64_t n_fft = 0;
  std::int64_t hop_length = 0;
  std::int64_t n_mels = 0;
  std::int64_t frames = 0;
  float clamp_min = 0;
  // Subtracted from log10 powers as it stands, so 1 here means a factor of ten in power.
  float floor_below_peak_db = 0;
  MetaAffine affine;
};
struct MetaArtifacts {
  MetaIO coreml;
  MetaIO litert;
};
struct Meta {
  std::int64_t sample_rate = 0; // "audio" → "sample_rate"
  MetaFrontend frontend;
  MetaArtifacts artifacts;
};

// A JSON number as the 32-bit float the model stores; one too large becomes infinite, which the
// front end refuses.
float float32Field(const nlohmann::json &object, std::string_view key) {
  return static_cast<float>(json::numberField(object, key));
}

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// same namespace as their structs.
void from_json(const nlohmann::json &j, MetaIO &io) {
  io.input = json::stringField(j, "input");
  io.output = json::stringField(j, "output");
}
void from_json(const nlohmann::json &j, MetaAffine &affine) {
  affine.add = float32Field(j, "add");
  affine.divide = float32Field(j, "divide");
}
void from_json(const nlohmann::json &j, MetaFrontend &f) {
  f.n_fft = json::integerField(j, "n_fft");
  f.hop_length = json::integerField(j, "hop_length");
  f.n_mels = json::integerField(j, "n_mels");
  f.frames = json::integerField(j, "frames");
  f.clamp_min = float32Field(j, "clamp_min");
  f.floor_below_peak_db = float32Field(j, "floor_below_peak_db");
  json::objectField(j, "affine").get_to(f.affine);
}
void from_json(const nlohmann::json &j, MetaArtifacts &a) {
  json::objectField(j, "coreml").get_to(a.coreml);
  json::objectField(j, "litert").get_to(a.litert);
}
void from_json(const nlohmann::json &j, Meta &meta) {
  meta.sample_rate = json::integerField(json::objectField(j, "audio"), "sample_rate");
  json::objectField(j, "frontend").get_to(meta.frontend);
  json::objectField(j, "artifacts").get_to(meta.artifacts);
}

// A type of its own, so that decoding goes through the overload below and not the library's
// conversion for vectors.
struct LanguageList {
  std::vector<std::string> codes;
};
void from_json(const nlohmann::json &j, LanguageList &list) {
  // Needed because iterating a JSON object visits its values, so the loop alone would accept one
  // as a list.
  if (!j.is_array())
    throw nlohmann::json::type_error::create(302, "languages must be an array of strings", &j);
  for (const nlohmann::json &code : j)
    list.codes.push_back(json::stringValue(code, "language"));
}

// Filled by position: the order must follow the fields of `Geometry`, and two swapped integers
// would still compile.
Frontend::Geometry geometryOf(const Meta &meta) {
  return Frontend::Geometry{meta.sample_rate,
                            meta.frontend.n_fft,
                            meta.frontend.hop_length,
                            meta.frontend.n_mels,
                            meta.frontend.frames,
                            meta.frontend.clamp_min,
                            meta.frontend.floor_below_peak_db,
                            meta.frontend.affine.add,
                            meta.frontend.affine.divide};
}

Meta decodeMeta(const std::string &text) { return JSONDecoder().decode<Meta>(text); }

std::vector<std::string> decodeLanguages(const std::string &text) {
  std::vector<std::string> codes = JSONDecoder().decode<LanguageList>(text).codes;
  if (codes.empty())
    throw TonkelError::invalidModel("no languages");
  return codes;
}

// Whether samples at `rate` go through the resampler to `modelRate`; refuses a rate that would
// make it allocate from an unchecked number.
bool needsResampling(double rate, double modelRate, std::size_t count) {
  // Written as a negation so that NaN also lands here and is taken as the model's rate.
  if (!(rate > 0))
    return false;
  if (!isAcceptedSampleRate(rate))
    throw TonkelError::invalidAudio("sample rate out of range");
  if (std::abs(rate - modelRate) <= resampleToleranceHz)
    return false;
  // Computed in double, so the length cannot wrap before it is compared. Ten seconds at 8 kHz,
  // 80,000 samples, become 160,000 at 16 kHz.
  const double resampled = std::round(modelRate / rate * static_cast<double>(count));
  if (!(resampled <= Resample::maxOutputSamples))
    throw TonkelError::invalidAudio("sample rate out of range");
  return true;
}

// Highest probability first, equal ones by code; NaN after every number, so the order is total.
bool ranksBefore(const LanguagePrediction &a, const LanguagePrediction &b) {
  const bool aIsNaN = std::isnan(a.probability);
  const bool bIsNaN = std::isnan(b.probability);
  if (aIsNaN != bIsNaN)
    return bIsNaN;
  if (!aIsNaN && a.probability != b.probability)
    return a.probability > b.probability;
  return a.language < b.language;
}

} // namespace

ModelAssets ModelAssets::tonkel(const StoredModel &files) {
  ModelAssets assets;
  assets.languagesJSON = files.readString(TonkelModel::languages);
  assets.metaJSON = files.readString(TonkelModel::meta);
  const FileBytes filters = files.read(TonkelModel::melFilters);
  assets.melFilters.assign(filters.begin(), filters.end());
  assets.session = inferenceSession(files, TonkelModel::coreML, ComputeUnits::all);
  return assets;
}

// Members initialise in declaration order, so with both texts bad it is the meta record's error
// that is thrown.
struct Model::Decoded {
  Meta meta;
  std::vector<std::string> languages;

  explicit Decoded(const ModelAssets &assets)
      : meta(decodeMeta(assets.metaJSON)), languages(decodeLanguages(assets.languagesJSON)) {}
};

// Decoded first, in the order of the files, before the front end reads the filters.
Model::Model(ModelAssets assets) : Model(Decoded(assets), assets) {}

// The moves empty only the language list and the tensor names; `geometryOf` reads just the numbers
// of `decoded.meta`, so it may run after them.
Model::Model(Decoded decoded, const ModelAssets &assets)
    : languages_(std::move(decoded.languages)),
      inputName_(std::move(decoded.meta.artifacts.coreml.input)),
      outputName_(std::move(decoded.meta.artifacts.coreml.output)),
      frontend_(geometryOf(decoded.meta), assets.melFilters), session_(assets.session) {}

// Subtracting the largest score keeps every exponent at or below 0, so `exp` cannot overflow.
// Scores {2, 1} give 1 and 0.368, which become about 0.731 and 0.269.
std::vector<double> Model::softmax(std::span<const float> scores) {
  float largest = -std::numeric_limits<float>::infinity();
  for (const float s : scores)
    if (s > largest)
      largest = s;
  std::vector<double> e(scores.size());
  double sum = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const float difference = scores[i] - largest;
    e[i] = std::exp(static_cast<double>(difference));
    sum += e[i];
  }
  // Also true for a NaN sum, which arises from a NaN score or from an infinite largest one (∞ −
  // ∞). Empty scores give an empty result.
  if (!(sum > 0))
    return std::vector<double>(scores.size(), 0.0);
  for (double &value : e)
    value /= sum;
  return e;
}

std::vector<float> Model::run(const std::vector<float> &features) const {
  const Frontend::Geometry &g = frontend_.geometry();
  TensorMap inputs;
  // A batch of one; the band-major matrix from `features` already has this layout.
  inputs.emplace(inputName_, Tensor::float32(features, {1, g.mels, g.frames}));
  const std::vector<Tensor> outputs = session_->run(inputs, {outputName_});
  if (outputs.empty())
    throw TonkelError::predictionFailed();
  std::optional<std::vector<float>> scores = outputs.front().float32Values();
  // `identify` indexes the result by language, so a different count must stop here.
  if (!scores || scores->size() != languages_.size())
    throw TonkelError::predictionFailed();
  return std::move(*scores);
}

Detection Model::identify(const std::vector<float> &input, double sampleRate,
                          std::int64_t windows) const {
  const Frontend::Geometry &g = frontend_.geometry();
  const auto modelRate = static_cast<double>(g.sampleRate);
  std::span<const float> samples = input;
  // Declared outside the branch because `samples` may view it until the last window is classified.
  std::vector<float> resampled;
  if (needsResampling(sampleRate, modelRate, input.size())) {
    resampled = Resample::linear(input, sampleRate, modelRate);
    samples = resampled;
  }

  const std::vector<std::int64_t> offsets = frontend_.windowOffsets(samples, windows);
  std::vector<double> sums(languages_.size(), 0.0);
  const auto length = static_cast<std::size_t>(frontend_.windowLength());
  for (const std::int64_t offset : offsets) {
    // An empty recording still yields offset 0 and an empty cut, which `features` pads to a window
    // of silence.
    const auto start = std::min(samples.size(), static_cast<std::size_t>(offset));
    const std::size_t end = std::min(samples.size(), start + length);
    const std::vector<double> probabilities =
        softmax(run(frontend_.features(samples.subspan(start, end - start))));
    for (std::size_t i = 0; i < sums.size(); ++i)
      sums[i] += probabilities[i];
  }

  // There is at least one offset, so this never divides by zero. A window whose softmax gave zeros
  // still counts, which lowers the averages.
  const double share = 1.0 / static_cast<double>(offsets.size());
  std::vector<LanguagePrediction> totals;
  for (std::size_t i = 0; i < languages_.size(); ++i) {
    // Codes that share a reported one are added up before ranking: 0.3 for "yue" and 0.2 for "zh"
    // make one "zh" at 0.5, which might otherwise lose to a language at 0.4.
    const std::string_view code = reportedLanguage(languages_[i]);
    auto found = std::find_if(totals.begin(), totals.end(),
                              [&](const LanguagePrediction &p) { return p.language == code; });
    if (found == totals.end())
      found = totals.insert(totals.end(), LanguagePrediction{std::string(code), 0.0});
    found->probability += sums[i] * share;
  }
  std::sort(totals.begin(), totals.end(), ranksBefore);
  // Cut only after sorting, and the rest is not rescaled, so the listed probabilities may add up
  // to less than 1.
  if (totals.size() > maxCandidates)
    totals.resize(maxCandidates);
  // The windows actually classified, which can be fewer than were asked for.
  return Detection{std::move(totals), static_cast<std::int64_t>(offsets.size())};
}

} // namespace vkl::tonkel
