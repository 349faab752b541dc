#pragma once

#include "ModelStore/ModelStore.hpp"
#include "ModelStore/Revision.hpp"
#include "ModelStore/StoredModel.hpp"
#include "PlatformSupport/SystemVersionProbe.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// The platform a file set is made for.
enum class ModelPlatform { apple, android, linux, windows, web };

inline constexpr std::array<ModelPlatform, 5> kAllModelPlatforms = {
    ModelPlatform::apple, ModelPlatform::android, ModelPlatform::linux, ModelPlatform::windows,
    ModelPlatform::web};

// "apple", "android", "linux", "windows", "web".
std::string_view textValue(ModelPlatform platform);
// Exactly one of the five texts (case-sensitive), else none.
std::optional<ModelPlatform> modelPlatformFromText(std::string_view text);
// Always `apple` here: the store fetches the compiled Core ML file sets, which our runtime opens.
constexpr ModelPlatform currentModelPlatform() { return ModelPlatform::apple; }

// The inference runtime a file set is made for.
enum class ModelRuntime { coreML, coreAI, liteRT };

inline constexpr std::array<ModelRuntime, 3> kAllModelRuntimes = {
    ModelRuntime::coreML, ModelRuntime::coreAI, ModelRuntime::liteRT};

// "coreML", "coreAI", "liteRT".
std::string_view textValue(ModelRuntime runtime);
std::optional<ModelRuntime> modelRuntimeFromText(std::string_view text);
constexpr ModelRuntime platformDefaultModelRuntime() { return ModelRuntime::coreML; }
// The runtime this process prefers: `coreML` unless the program chose another at start-up (the
// worker does, by `workerModelRuntime`). Thread-safe.
ModelRuntime currentModelRuntime() noexcept;
// Chooses this process's preferred runtime; a program calls it once at start-up, before any
// model is declared. Thread-safe.
void setCurrentModelRuntime(ModelRuntime runtime) noexcept;
// The worker's rule: `coreAI` on macOS 27 or later as `probe` answers, else `coreML`. The real
// probe answers no on Linux, so the worker keeps `coreML` here. Thread-safe.
ModelRuntime workerModelRuntime(const SystemVersionProbe &probe);
// The runtime a model file's name implies (last non-empty "/"-piece): ".aimodel" coreAI,
// ".mlmodelc" or ".mlpackage" coreML, ".tflite" liteRT (case-sensitive); else none.
std::optional<ModelRuntime> inferredModelRuntime(std::string_view path);

// Where a model's weights live: one repository, one revision, and the files to take per platform
// and, for variants of another runtime, per runtime. Built once by a model declaration and copied
// freely. Every operation uses the default store `ModelStore::platformDefault(cacheRoot)` (an
// empty cache root counts as none) and may run on any thread.
struct ModelDistribution {
  std::string repo;
  std::string revision;
  std::map<ModelPlatform, std::vector<std::string>> files;
  std::map<ModelRuntime, std::vector<std::string>> runtimeFiles;

  bool operator==(const ModelDistribution &) const = default;

  // The current runtime when `runtimeFiles` lists it, else the platform default.
  ModelRuntime currentRuntime() const;
  // The current runtime's files, else the current platform's, else none.
  std::optional<std::vector<std::string>> currentFiles() const;
  // A runtime set with the platform set behind it: the current runtime is not the platform
  // default and the current platform has a list too.
  bool hasFallback() const;
  // The same distribution without runtime files.
  ModelDistribution platformDefault() const;

  // A usable copy: a caller's folder holding the files (and no ".vkl-meta"), or a verified
  // snapshot, downloaded when needed (falling back to the platform files when a runtime set fails).
  // Throws ModelStoreError.unsupportedPlatform("apple") when no file list fits, else what the
  // download throws.
  StoredModel resolve(const std::optional<std::string> &cacheDirectory = std::nullopt,
                      const std::optional<std::string> &cacheRoot = std::nullopt,
                      const DownloadProgressCallback &progress = {}) const;
  // Always goes through the download engine with `currentFiles` (returning at once when complete).
  StoredModel install(const std::optional<std::string> &cacheDirectory = std::nullopt,
                      const std::optional<std::string> &cacheRoot = std::nullopt,
                      const DownloadProgressCallback &progress = {}) const;
  // Whether a usable copy is on disk (caller's folder or verified snapshot). Never throws.
  bool isAvailable(const std::optional<std::string> &cacheDirectory = std::nullopt,
                   const std::optional<std::string> &cacheRoot = std::nullopt) const;
  // Whether the snapshot of `currentFiles` passes the manifest check. Never throws.
  bool isInstalled(const std::optional<std::string> &cacheDirectory = std::nullopt,
                   const std::optional<std::string> &cacheRoot = std::nullopt) const;
  // A stored model over `path` after `requireFiles(currentFiles)`. Throws unsupportedPlatform
  // when there is no file list, localFileMissing naming the first missing file.
  StoredModel load(const std::string &path) const;
  // A copy whose revision the requirement chooses (the hub's tags, else the cache). Never throws.
  ModelDistribution resolving(const RevisionRequirement &requirement,
                              const std::optional<std::string> &cacheRoot = std::nullopt) const;
  // Cached revisions (manifest present) that satisfy the requirement, in code-point order.
  std::vector<std::string>
  downloadedRevisions(const RevisionRequirement &requirement,
                      const std::optional<std::string> &cacheRoot = std::nullopt) const;
  // Snapshot folders of this repository in the cache.
  std::vector<std::string>
  installedModels(const std::optional<std::string> &cacheRoot = std::nullopt) const;
  // The runtime whose files the stored model holds.
  ModelRuntime runtime(const StoredModel &storedModel) const;

private:
  std::optional<StoredModel>
  userPlacedFiles(const std::optional<std::string> &cacheDirectory) const;
  ModelSpec spec(std::vector<std::string> fileList,
                 const std::optional<std::string> &cacheDirectory) const;
};

} // namespace vkl
