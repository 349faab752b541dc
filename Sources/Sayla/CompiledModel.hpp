#pragma once

#include "MLRuntime/Model.hpp"

#include <filesystem>
#include <memory>

namespace vkl::sayla {

// The model interface the speech engine needs from the platform: a compiled model opened with a
// configuration, its description, and predictions that write into caller-owned arrays. The
// engine is written against this seam so its decoder can also run against a scripted model.
class CompiledModel {
public:
  virtual ~CompiledModel() = default;

  virtual const mlrt::ModelDescription &description() const = 0;
  // The configuration it was opened with (compute units, function name).
  virtual const mlrt::ModelConfiguration &configuration() const = 0;

  // One blocking prediction: reads `inputs` by name and writes every output into its backing in
  // `options`. First checks the arrays against the description: a missing input, an input shape
  // the constraint does not allow, or a backing whose type or shape differs from its output
  // throws mlrt::ModelError(featureType) naming the feature; then model errors pass through.
  // As thread-safe as the model behind it.
  void predict(const mlrt::FeatureDictionary &inputs, const mlrt::PredictionOptions &options) const;

protected:
  virtual void run(const mlrt::FeatureDictionary &inputs,
                   const mlrt::PredictionOptions &options) const = 0;
};

// Opens compiled model folders.
class ModelLoader {
public:
  virtual ~ModelLoader() = default;

  // Opens `folder` with `configuration`; the platform's load errors pass through.
  virtual std::shared_ptr<const CompiledModel>
  load(const std::filesystem::path &folder,
       const mlrt::ModelConfiguration &configuration) const = 0;

  // The loader backed by our model runtime (MLRuntime). Thread-safe.
  static std::shared_ptr<const ModelLoader> runtime();
};

} // namespace vkl::sayla
