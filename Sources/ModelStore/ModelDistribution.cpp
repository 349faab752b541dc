/*
 * Chooses which file list of a model applies to this process and passes it to the model store as a
 * spec. The choice rests on one process-wide preferred runtime: its own list comes first, then the
 * list of the current platform. Resolving looks for files a caller placed, then downloads, and
 * moves from the runtime set to the platform set when the first fails. The preferred runtime is
 * read afresh on each call, so changing it midway can make two calls on one distribution pick
 * different lists.
 */
#include "ModelStore/ModelDistribution.hpp"

#include "ModelStore/ModelStoreError.hpp"

#include <atomic>

namespace vkl {
namespace {

// Indexed by enumerator value, so the texts must stand in the enum's order.
constexpr std::array<std::string_view, kAllModelPlatforms.size()> kPlatformTexts = {
    "apple", "android", "linux", "windows", "web"};
// Ties the table's length to the last enumerator; a new last enumerator has to be named here. A
// changed order is not noticed.
static_assert(static_cast<std::size_t>(ModelPlatform::web) + 1 == kPlatformTexts.size());

constexpr std::array<std::string_view, kAllModelRuntimes.size()> kRuntimeTexts = {
    "coreML", "coreAI", "liteRT"};
static_assert(static_cast<std::size_t>(ModelRuntime::liteRT) + 1 == kRuntimeTexts.size());

struct RuntimeEnding {
  std::string_view ending;
  ModelRuntime runtime;
};
// Tested in this order.
constexpr RuntimeEnding kRuntimeEndings[] = {
    {".aimodel", ModelRuntime::coreAI},
    {".mlmodelc", ModelRuntime::coreML},
    {".mlpackage", ModelRuntime::coreML},
    {".tflite", ModelRuntime::liteRT},
};

// Atomic because any thread may read it while another sets it.
std::atomic<ModelRuntime> processModelRuntime{ModelRuntime::coreML};

// Returns the error instead of throwing it, so each caller's `throw` shows the compiler and the
// reader that the path ends there.
ModelStoreError unsupportedHere() {
  return ModelStoreError::unsupportedPlatform(std::string(textValue(currentModelPlatform())));
}

} // namespace

std::string_view textValue(ModelPlatform platform) {
  return kPlatformTexts[static_cast<std::size_t>(platform)];
}

std::optional<ModelPlatform> modelPlatformFromText(std::string_view text) {
  for (ModelPlatform platform : kAllModelPlatforms)
    if (textValue(platform) == text)
      return platform;
  return std::nullopt;
}

std::string_view textValue(ModelRuntime runtime) {
  return kRuntimeTexts[static_cast<std::size_t>(runtime)];
}

std::optional<ModelRuntime> modelRuntimeFromText(std::string_view text) {
  for (ModelRuntime runtime : kAllModelRuntimes)
    if (textValue(runtime) == text)
      return runtime;
  return std::nullopt;
}

ModelRuntime currentModelRuntime() noexcept { return processModelRuntime.load(); }

void setCurrentModelRuntime(ModelRuntime runtime) noexcept { processModelRuntime.store(runtime); }

ModelRuntime workerModelRuntime(const SystemVersionProbe &probe) {
  return probe.isAtLeast(kCoreAISystemVersion) ? ModelRuntime::coreAI : ModelRuntime::coreML;
}

std::optional<ModelRuntime> inferredModelRuntime(std::string_view path) {
  // Model packages can be folders, listed with a final "/": "a/b.mlpackage/" must give the name
  // "b.mlpackage", not an empty one.
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const RuntimeEnding &row : kRuntimeEndings)
    if (name.size() >= row.ending.size() &&
        name.compare(name.size() - row.ending.size(), row.ending.size(), row.ending) == 0)
      return row.runtime;
  return std::nullopt;
}

// Any answer other than the platform default is therefore a key of `runtimeFiles`; `runtime`
// relies on this for its at() call. The default is returned even when no list exists for it.
ModelRuntime ModelDistribution::currentRuntime() const {
  const ModelRuntime preferred = currentModelRuntime();
  return runtimeFiles.count(preferred) ? preferred : platformDefaultModelRuntime();
}

std::optional<std::vector<std::string>> ModelDistribution::currentFiles() const {
  // The preferred runtime is looked up directly, not through currentRuntime: a list under coreML
  // in `runtimeFiles` also wins over the platform's list.
  if (auto it = runtimeFiles.find(currentModelRuntime()); it != runtimeFiles.end())
    return it->second;
  if (auto it = files.find(currentModelPlatform()); it != files.end())
    return it->second;
  return std::nullopt;
}

bool ModelDistribution::hasFallback() const {
  return currentRuntime() != platformDefaultModelRuntime() &&
         files.count(currentModelPlatform()) != 0;
}

// With no runtime files, currentRuntime gives the platform default and hasFallback is false. That
// is what ends the recursion in isAvailable after one step.
ModelDistribution ModelDistribution::platformDefault() const {
  return ModelDistribution{repo, revision, files, {}};
}

ModelSpec ModelDistribution::spec(std::vector<std::string> fileList,
                                  const std::optional<std::string> &cacheDirectory) const {
  return ModelSpec{repo, revision, std::move(fileList), cacheDirectory};
}

// The caller's folder as a model when it holds the current files, else none. Missing files are an
// ordinary answer here, so the store's error is swallowed, while other exceptions pass through.
std::optional<StoredModel>
ModelDistribution::userPlacedFiles(const std::optional<std::string> &cacheDirectory) const {
  // An empty folder text is no folder at all, never the working directory.
  if (!cacheDirectory || cacheDirectory->empty())
    return std::nullopt;
  StoredModel model = StoredModel::platformLocal(*cacheDirectory);
  const std::optional<std::vector<std::string>> list = currentFiles();
  if (!list)
    return std::nullopt;
  try {
    model.requireFiles(*list);
  } catch (const ModelStoreError &) {
    return std::nullopt;
  }
  // A meta folder marks a snapshot the store manages, perhaps half downloaded. Such a folder must
  // go through the manifest check, so the presence of its files is not enough.
  if (model.exists(".vkl-meta"))
    return std::nullopt;
  return model;
}

// Tries, in order: the caller's folder with the current files, the caller's folder with the
// platform files, a download of the runtime set, a download of the platform set. The last three
// steps need a fallback; without one, the current list is downloaded and its errors reach the
// caller.
StoredModel ModelDistribution::resolve(const std::optional<std::string> &cacheDirectory,
                                       const std::optional<std::string> &cacheRoot,
                                       const DownloadProgressCallback &progress) const {
  if (std::optional<StoredModel> placed = userPlacedFiles(cacheDirectory))
    return *placed;
  const ModelStore store = ModelStore::platformDefault(cacheRoot);
  const std::optional<std::vector<std::string>> list = currentFiles();
  if (hasFallback()) {
    const ModelDistribution platform = platformDefault();
    // Checked before the runtime download, so platform files already placed by the caller spare
    // any network use.
    if (std::optional<StoredModel> placed = platform.userPlacedFiles(cacheDirectory))
      return *placed;
    if (list) {
      try {
        // Both sets go to the same snapshot folder, since its location depends on repository and
        // revision, not on the files. If this fails after reporting progress, the platform
        // download reports to the same callback again, starting over.
        return store.download(spec(*list, cacheDirectory), progress);
      } catch (...) {
        // The runtime-specific set failed: the platform set is the answer now.
      }
    }
    const std::optional<std::vector<std::string>> platformList = platform.currentFiles();
    if (!platformList)
      throw unsupportedHere();
    return store.download(spec(*platformList, cacheDirectory), progress);
  }
  if (!list)
    throw unsupportedHere();
  return store.download(spec(*list, cacheDirectory), progress);
}

// Has neither a look at caller-placed files nor a fallback: a failed runtime set throws.
StoredModel ModelDistribution::install(const std::optional<std::string> &cacheDirectory,
                                       const std::optional<std::string> &cacheRoot,
                                       const DownloadProgressCallback &progress) const {
  const std::optional<std::vector<std::string>> list = currentFiles();
  if (!list)
    throw unsupportedHere();
  return ModelStore::platformDefault(cacheRoot).download(spec(*list, cacheDirectory), progress);
}

bool ModelDistribution::isAvailable(const std::optional<std::string> &cacheDirectory,
                                    const std::optional<std::string> &cacheRoot) const {
  if (userPlacedFiles(cacheDirectory))
    return true;
  const std::optional<std::vector<std::string>> list = currentFiles();
  // The manifest must record exactly this list as requested, so a snapshot fetched for the
  // platform files does not count for the runtime files.
  if (list && ModelStore::platformDefault(cacheRoot).isDownloaded(spec(*list, cacheDirectory)))
    return true;
  // Asks the same questions for the platform files, matching what resolve would settle for.
  if (hasFallback())
    return platformDefault().isAvailable(cacheDirectory, cacheRoot);
  return false;
}

bool ModelDistribution::isInstalled(const std::optional<std::string> &cacheDirectory,
                                    const std::optional<std::string> &cacheRoot) const {
  const std::optional<std::vector<std::string>> list = currentFiles();
  return list && ModelStore::platformDefault(cacheRoot).isDownloaded(spec(*list, cacheDirectory));
}

StoredModel ModelDistribution::load(const std::string &path) const {
  const std::optional<std::vector<std::string>> list = currentFiles();
  if (!list)
    throw unsupportedHere();
  // Unlike userPlacedFiles, this accepts a folder with ".vkl-meta" and lets the missing-file error
  // reach the caller.
  StoredModel model = StoredModel::platformLocal(path);
  model.requireFiles(*list);
  return model;
}

ModelDistribution ModelDistribution::resolving(const RevisionRequirement &requirement,
                                               const std::optional<std::string> &cacheRoot) const {
  ModelDistribution copy = *this;
  // An exact requirement is its own answer, so no store is built and the hub is not asked.
  if (requirement.kind() == RevisionRequirement::Kind::exact)
    copy.revision = requirement.text();
  else
    copy.revision = ModelStore::platformDefault(cacheRoot).resolveRevision(requirement, repo);
  return copy;
}

std::vector<std::string>
ModelDistribution::downloadedRevisions(const RevisionRequirement &requirement,
                                       const std::optional<std::string> &cacheRoot) const {
  std::vector<std::string> kept;
  // Each name is offered alone, which turns bestMatch into a yes-or-no test. The order is the
  // store's sorted one.
  for (const std::string &revisionName :
       ModelStore::platformDefault(cacheRoot).downloadedRevisions(repo))
    if (requirement.bestMatch({revisionName}))
      kept.push_back(revisionName);
  return kept;
}

std::vector<std::string>
ModelDistribution::installedModels(const std::optional<std::string> &cacheRoot) const {
  return ModelStore::platformDefault(cacheRoot).downloadedModels(repo);
}

// Looks at the stored files only when a fallback could have supplied them. Otherwise the answer is
// the chosen runtime, whatever the model holds.
ModelRuntime ModelDistribution::runtime(const StoredModel &storedModel) const {
  const ModelRuntime chosen = currentRuntime();
  if (chosen != platformDefaultModelRuntime() && files.count(currentModelPlatform()) != 0) {
    try {
      // The runtime set is tested first, as in resolve; if one of its files is missing, the model
      // is taken to hold the platform set.
      storedModel.requireFiles(runtimeFiles.at(chosen));
      return chosen;
    } catch (const ModelStoreError &) {
      return platformDefaultModelRuntime();
    }
  }
  return chosen;
}

} // namespace vkl
