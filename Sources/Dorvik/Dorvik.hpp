#pragma once

#include "Dorvik/Diarization.hpp"
#include "Dorvik/Model.hpp"
#include "Dorvik/ModelAssets.hpp"
#include "Dorvik/ModelVariant.hpp"
#include "Inference/Tensor.hpp"
#include "ModelCatalog/LoadedModel.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// The speaker-diarization model: which speaker talks when in a recording. Holds only a
// load-once handle, so one object may be shared: the first diarization (or download) resolves,
// downloads and builds the model once for every caller, a failed load is tried again by the
// next call, and once loaded any number of diarizations may run at once.
class Dorvik {
public:
  using Model = dorvik::Model;
  using ModelAssets = dorvik::ModelAssets;
  using ModelVariant = dorvik::ModelVariant;
  using Diarization = dorvik::Diarization;

  // A handle on the variant's files (revision "v0.3.1") in `directory` when given, else in the
  // cache under `cacheRoot` (the store's default when absent), whose sessions open with
  // `computeUnits`. Loads nothing.
  Dorvik(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
         ModelVariant variant, ComputeUnits computeUnits);
  // The same with the store's default cache root.
  Dorvik(std::optional<std::string> directory, ModelVariant variant, ComputeUnits computeUnits);
  // A façade over a model built now from `assets`; always available, never downloads. Throws
  // the model's construction error.
  explicit Dorvik(ModelAssets assets, ModelVariant variant = ModelVariant::fp16);

  ModelVariant variant() const noexcept { return variant_; }

  // The speakers of the audio file at `path`, decoded to mono at the model rate. Throws
  // DorvikError.invalidAudio "<path> decoded to no audio" for a file without samples; the
  // decoder's, the load's and the pipeline's errors pass through.
  Diarization diarize(const std::string &path);
  // The same for a file given as a path object.
  Diarization diarizeFile(const std::filesystem::path &file);
  // The speakers of mono samples at `sampleRate` Hz (0 or less: the model rate). Throws
  // DorvikError.invalidAudio "no samples" for none, before the model is touched; the load's and
  // the pipeline's errors pass through (Model::diarize).
  Diarization diarize(const std::vector<float> &samples, double sampleRate);

  // Whether this façade's files are in place. Never downloads.
  bool isDownloaded() const;
  // Whether the declared fp16 files are in place in `directory` or the cache. Never throws.
  static bool isDownloaded(const std::optional<std::string> &directory,
                           const std::optional<std::string> &cacheRoot);
  // Downloads and builds the model, reporting fractions from 0 to 1 (from any thread) to
  // `progress` when it is set. Throws the load's error.
  void download(const std::function<void(double)> &progress);

private:
  using ModelPointer = std::shared_ptr<const Model>;

  std::shared_ptr<LoadedModel<ModelPointer>> model_;
  ModelVariant variant_;
};

} // namespace vkl
