#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ModelCatalog/OSFloor.hpp"
#include "ModelStore/ModelDistribution.hpp"
#include "ModelStore/StoredModel.hpp"

namespace vkl {

// How a model module describes itself: its catalog id, product name, pinned revision, files per
// platform and runtime, and the system floor its files need. One constant object per model;
// every member is a pure description and may be called from any thread.
class ModelDeclaration {
public:
  virtual ~ModelDeclaration() = default;

  // The catalog id, command verb and repository leaf ("sayla").
  virtual std::string id() const = 0;
  // The product name, capitalised ("Sayla").
  virtual std::string product() const = 0;
  // The pinned revision of the repository ("v0.4.0").
  virtual std::string revision() const = 0;
  // The version of the shared model core the declaration was written for.
  virtual std::string sdkVersion() const = 0;
  virtual std::string summary() const = 0;
  // Relative paths per platform.
  virtual std::map<ModelPlatform, std::vector<std::string>> files() const = 0;
  // Paths that replace the platform's list when a runtime-specific variant is in use; none by
  // default.
  virtual std::map<ModelRuntime, std::vector<std::string>> runtimeFiles() const { return {}; }
  virtual OSFloor osFloor() const { return OSFloor::packageFloor; }
  // The main model file or folder of a platform (`artifactFor`, so that it does not hide the
  // no-argument `artifact` in the declarations that override it).
  virtual std::string artifactFor(ModelPlatform platform) const = 0;

  // "velkor-labs/" followed by id().
  std::string repo() const;
  // {repo, revision, files, runtimeFiles}.
  ModelDistribution distribution() const;
  // The apple artifact.
  std::string artifact() const { return artifactFor(ModelPlatform::apple); }
  // Whether files() has an entry for `platform` (an empty list counts).
  bool supports(ModelPlatform platform) const;
  // distribution().resolve with the same arguments; its errors pass through.
  StoredModel resolve(const std::optional<std::string> &directory,
                      const std::optional<std::string> &cacheRoot,
                      const DownloadProgressCallback &progress = {}) const;
  // distribution().isAvailable with the same arguments. Never throws.
  bool isAvailable(const std::optional<std::string> &directory,
                   const std::optional<std::string> &cacheRoot) const;
};

} // namespace vkl
