#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ModelCatalog/BoundModel.hpp"

namespace vkl {

// How one model's create function makes its bound model. One constant object per model.
class ModelBinding {
public:
  virtual ~ModelBinding() = default;

  // The model id the create function must be given, compared exactly ("sayla").
  virtual std::string id() const = 0;

  // A new, unloaded bound model over an optional cache root and model folder. Never throws.
  virtual std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                           const std::optional<std::string> &directory) const = 0;
};

} // namespace vkl
