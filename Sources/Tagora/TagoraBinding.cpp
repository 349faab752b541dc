/*
 * Lets C callers create a topic model by its id: the exported function hands one shared, stateless
 * binding and the caller's strings to the common creation routine.
 */
#include "Tagora/TagoraBinding.hpp"

#include "NativeBindings/NativeRuntime.hpp"
#include "Tagora/Tagora.hpp"

namespace vkl {

const TagoraBinding &TagoraBinding::shared() {
  static const TagoraBinding binding;
  return binding;
}

std::string TagoraBinding::id() const { return "tagora"; }

std::shared_ptr<BoundModel> TagoraBinding::make(const std::optional<std::string> &cacheRoot,
                                                const std::optional<std::string> &directory) const {
  // The constructor takes the directory before the cache root, the reverse of this method's
  // parameters.
  return std::make_shared<Tagora>(TagoraVariant::multilingual, directory, cacheRoot);
}

} // namespace vkl

extern "C" void *tagora_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::TagoraBinding::shared(), modelId, cacheRoot, directory);
}
