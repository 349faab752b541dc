/*
 * Binds the two store operations a load needs to the distribution's own methods, passing arguments
 * on unchanged and letting errors through.
 */
#include "ModelCatalog/LoadedModel.hpp"

namespace vkl {

DistributionAccess DistributionAccess::store() {
  return {[](const ModelDistribution &d) { return d.hasFallback(); },
          [](const ModelDistribution &d, const std::optional<std::string> &directory,
             const std::optional<std::string> &cacheRoot,
             const DownloadProgressCallback &progress) {
            return d.resolve(directory, cacheRoot, progress);
          }};
}

} // namespace vkl
