#include "ModelStore/ModelStore.hpp"

#include "ModelStore/Internal/Paths.hpp"
#include "ModelStore/Manifest.hpp"
#include "ModelStore/ModelStoreError.hpp"

#include <algorithm>

namespace vkl {
namespace {

constexpr std::string_view kModelsFolder = "velkor-models";
constexpr std::string_view kMetaFolder = ".vkl-meta";
constexpr std::string_view kManifestName = "manifest";
constexpr std::size_t kSHA256HexLength = 64;

bool isHexDigest(const std::string &text) {
  return text.size() == kSHA256HexLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

} // namespace

ModelStore::ModelStore(std::shared_ptr<ModelTransport> transport,
                       std::shared_ptr<const FileSystem> fs, std::string endpoint)
    : transport_(std::move(transport)), fs_(std::move(fs)), endpoint_(std::move(endpoint)) {}

std::string ModelStore::location(const ModelSpec &spec) const {
  // An empty folder text (a C host passing "") would put the snapshot in the working directory.
  if (spec.cacheDirectory && !spec.cacheDirectory->empty())
    return *spec.cacheDirectory;
  return store::joinPath({fs_->defaultCacheRoot(), kModelsFolder, spec.repo, spec.revision});
}

bool ModelStore::isDownloaded(const ModelSpec &spec) const {
  if (!isSafeRelativePath(spec.repo) || !isSafeRelativePath(spec.revision))
    return false;
  if (spec.files.empty() ||
      !std::all_of(spec.files.begin(), spec.files.end(),
                   [](const std::string &file) { return isSafeRelativePath(file); }))
    return false;
  const std::string loc = location(spec);
  try {
    const FileBytes bytes = fs_->read(store::joinPath({loc, kMetaFolder, kManifestName}));
    const std::optional<Manifest> manifest = Manifest::parse(std::span(bytes));
    if (!manifest || manifest->requested != spec.files || manifest->entries.empty())
      return false;
    for (const Manifest::Entry &entry : manifest->entries) {
      if (!isSafeRelativePath(entry.path) || entry.size < 0 || !isHexDigest(entry.sha256))
        return false;
      const FileDigest found = fs_->digest(store::joinPath({loc, entry.path}));
      if (found.size != entry.size || found.sha256 != entry.sha256)
        return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

StoredModel ModelStore::storedModel(const ModelSpec &spec) const {
  return StoredModel(location(spec), fs_);
}

} // namespace vkl
