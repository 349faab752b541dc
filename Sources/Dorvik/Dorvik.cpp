/*
 * Turns a recording, given as a path or as samples, into a diarization through a model held behind
 * a shared load-once handle. Two constructors only describe how to build that model from a
 * variant's distribution, while the third builds it at once and wraps it in an in-memory handle.
 * The path overload needs the model before it can decode, because the target rate comes from the
 * model's own geometry.
 */
#include "Dorvik/Dorvik.hpp"

#include "AudioIO/AudioIO.hpp"
#include "Dorvik/DorvikError.hpp"
#include "Dorvik/DorvikModel.hpp"

namespace vkl {

Dorvik::Dorvik(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
               ModelVariant variant, ComputeUnits computeUnits)
    : model_(LoadedModel<ModelPointer>::fromDistribution(
          variant.distribution(), std::move(directory), std::move(cacheRoot),
          LoadedModel<ModelPointer>::PlainBuild(
              [variant, computeUnits](const StoredModel &stored) -> ModelPointer {
                // Variant and compute units are captured by value, since this build can run long
                // after the constructor has returned.
                return std::make_shared<const Model>(
                    ModelAssets::dorvik(stored, variant, computeUnits));
              }))),
      variant_(variant) {}

Dorvik::Dorvik(std::optional<std::string> directory, ModelVariant variant,
               ComputeUnits computeUnits)
    : Dorvik(std::move(directory), std::nullopt, variant, computeUnits) {}

Dorvik::Dorvik(ModelAssets assets, ModelVariant variant) : variant_(variant) {
  const auto built = std::make_shared<const Model>(std::move(assets));
  model_ = LoadedModel<ModelPointer>::inMemory([built] { return built; });
}

Dorvik::Diarization Dorvik::diarize(const std::string &path) {
  // Holding the pointer for the whole call keeps the model that supplied the rate alive until it
  // has diarized the samples.
  const ModelPointer model = model_->value();
  const auto rate = static_cast<double>(model->frontend().geometry().sampleRate);
  const std::vector<float> samples = AudioIO::decode(path, rate);
  if (samples.empty())
    throw DorvikError::invalidAudio(path + " decoded to no audio");
  return model->diarize(samples, rate);
}

Dorvik::Diarization Dorvik::diarizeFile(const std::filesystem::path &file) {
  return diarize(file.string());
}

Dorvik::Diarization Dorvik::diarize(const std::vector<float> &samples, double sampleRate) {
  if (samples.empty())
    throw DorvikError::invalidAudio("no samples");
  return model_->value()->diarize(samples, sampleRate);
}

bool Dorvik::isDownloaded() const { return model_->isDownloaded(); }

bool Dorvik::isDownloaded(const std::optional<std::string> &directory,
                          const std::optional<std::string> &cacheRoot) {
  return DorvikModel::shared().isAvailable(directory, cacheRoot);
}

void Dorvik::download(const std::function<void(double)> &progress) {
  // Calling an empty std::function throws, so the wrapper tests the callback before passing a
  // fraction on.
  model_->download([&progress](double fraction) {
    if (progress)
      progress(fraction);
  });
}

} // namespace vkl
