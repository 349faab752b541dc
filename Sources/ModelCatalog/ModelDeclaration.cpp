/*
 * Derives the non-virtual answers of a declaration from its virtual ones; resolving and checking
 * availability each build a fresh distribution and forward to it, so nothing is cached here.
 */
#include "ModelCatalog/ModelDeclaration.hpp"

namespace vkl {

std::string ModelDeclaration::repo() const { return "velkor-labs/" + id(); }

ModelDistribution ModelDeclaration::distribution() const {
  // Order matters: repo and revision are both strings, so swapping them would still compile.
  return ModelDistribution{repo(), revision(), files(), runtimeFiles()};
}

bool ModelDeclaration::supports(ModelPlatform platform) const {
  return files().count(platform) != 0;
}

StoredModel ModelDeclaration::resolve(const std::optional<std::string> &directory,
                                      const std::optional<std::string> &cacheRoot,
                                      const DownloadProgressCallback &progress) const {
  return distribution().resolve(directory, cacheRoot, progress);
}

bool ModelDeclaration::isAvailable(const std::optional<std::string> &directory,
                                   const std::optional<std::string> &cacheRoot) const {
  return distribution().isAvailable(directory, cacheRoot);
}

} // namespace vkl
