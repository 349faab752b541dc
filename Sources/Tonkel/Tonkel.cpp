/*
 * Identifies the language of samples, of a media file or of a request in the C interface's byte
 * format. Every form ends in the sample overload of identify, which checks the request and then
 * asks model() for the network behind model_, the load-once handle that each constructor fills.
 * The file form loads the model before it decodes, because the model's geometry sets the decoding
 * rate. run() reads the request, writes the detection out in a fixed field order, and turns every
 * exception into an empty result.
 */
#include "Tonkel/Tonkel.hpp"

#include "AudioIO/AudioIO.hpp"
#include "FFIBuffer/FFIBuffer.hpp"
#include "Tonkel/TonkelError.hpp"
#include "Tonkel/TonkelModel.hpp"

#include <cmath>

namespace vkl {
namespace {

using ModelPointer = std::shared_ptr<const Tonkel::Model>;

// The doubles that truncate to a signed 64-bit integer: [-2^63, 2^63).
constexpr double int64Low = -9223372036854775808.0;
// The upper bound is exclusive because 2^63 is exact as a double while 2^63 - 1 is not.
constexpr double int64High = 9223372036854775808.0;

void requireRequest(const std::vector<float> &samples, std::int64_t windows) {
  if (samples.empty())
    throw TonkelError::invalidAudio("no samples");
  if (windows < 1)
    throw TonkelError::invalidAudio("windows must be at least 1");
}

} // namespace

Tonkel::Tonkel(std::optional<std::string> directory, std::optional<std::string> cacheRoot)
    : model_(LoadedModel<ModelPointer>::fromDeclaration(
          TonkelModel::shared(), std::move(directory), std::move(cacheRoot),
          [](const StoredModel &stored) -> ModelPointer {
            return std::make_shared<const Model>(ModelAssets::tonkel(stored));
          })) {}

Tonkel::Tonkel(std::optional<std::string> directory) : Tonkel(std::move(directory), std::nullopt) {}

Tonkel::Tonkel(ModelAssets assets) {
  // Built here rather than inside the lambda, so a bad asset set throws from the constructor. The
  // lambda then hands out this same instance.
  ModelPointer built = std::make_shared<const Model>(std::move(assets));
  model_ = LoadedModel<ModelPointer>::inMemory([built] { return built; });
}

std::shared_ptr<const Tonkel::Model> Tonkel::model() { return model_->value(); }

bool Tonkel::isDownloaded() { return model_->isDownloaded(); }

bool Tonkel::isDownloaded(const std::optional<std::string> &directory,
                          const std::optional<std::string> &cacheRoot) {
  return TonkelModel::shared().isAvailable(directory, cacheRoot);
}

void Tonkel::download(const std::function<void(double)> &progress) { model_->download(progress); }

Tonkel::Detection Tonkel::identify(const std::vector<float> &samples, double sampleRate,
                                   std::int64_t windows) {
  requireRequest(samples, windows);
  return model()->identify(samples, sampleRate, windows);
}

Tonkel::Detection Tonkel::identify(const std::string &path, std::int64_t windows) {
  const ModelPointer loaded = model();
  // The samples are decoded at this rate, so the same value must be passed on to identify below.
  const auto rate = static_cast<double>(loaded->frontend().geometry().sampleRate);
  const std::vector<float> samples = AudioIO::decode(path, rate);
  if (samples.empty())
    throw TonkelError::invalidAudio(path + " decoded to no audio");
  return identify(samples, rate, windows);
}

Tonkel::Detection Tonkel::identifyFile(const std::filesystem::path &file, std::int64_t windows) {
  return identify(file.string(), windows);
}

std::vector<std::string> Tonkel::supportedLanguages() {
  return tonkel::canonicalLanguages(model()->languages());
}

std::int64_t Tonkel::windowsOption(FFIReader &options) {
  if (options.isEmpty())
    return defaultWindows;
  // Truncation comes first, so 2.9 gives 2, while 0.5 gives 0 and ends up as the default 3.
  const double given = std::trunc(options.f64());
  // NaN fails both comparisons.
  if (!(given >= int64Low && given < int64High))
    return defaultWindows;
  // The range check above must stay before this cast: converting a double that does not fit the
  // integer type is undefined behaviour.
  const auto windows = static_cast<std::int64_t>(given);
  return windows >= 1 ? windows : defaultWindows;
}

std::optional<std::vector<std::uint8_t>> Tonkel::run(FFIReader input, FFIReader options) {
  try {
    const std::vector<float> samples = input.f32Array();
    const double sampleRate = input.f64();
    // Written as a negation so that a NaN rate is refused along with zero and negative ones.
    if (samples.empty() || !(sampleRate > 0))
      return std::nullopt;
    const Detection detection = identify(samples, sampleRate, windowsOption(options));
    FFIWriter writer;
    // The count goes first so that a reader knows how many code and probability pairs follow.
    writer.u32(static_cast<std::int64_t>(detection.candidates.size()));
    for (const tonkel::LanguagePrediction &candidate : detection.candidates) {
      writer.string(candidate.language);
      writer.f64(candidate.probability);
    }
    writer.f64(static_cast<double>(detection.windows));
    writer.f64(detection.isReliable() ? 1.0 : 0.0);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(writer.bytes);
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace vkl
