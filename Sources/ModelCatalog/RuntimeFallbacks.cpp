#include "ModelCatalog/RuntimeFallbacks.hpp"

namespace vkl {

RuntimeFallbacks &RuntimeFallbacks::shared() {
  // Never destroyed: loads on other threads may still consult it while the process ends.
  static RuntimeFallbacks *const instance = new RuntimeFallbacks();
  return *instance;
}

std::string RuntimeFallbacks::key(const std::string &repo, const std::string &revision,
                                  const std::string &directory) {
  return repo + "@" + revision + "@" + directory;
}

bool RuntimeFallbacks::contains(const std::string &key) const {
  std::lock_guard guard(lock_);
  return keys_.count(key) != 0;
}

void RuntimeFallbacks::insert(const std::string &key) {
  std::lock_guard guard(lock_);
  keys_.insert(key);
}

} // namespace vkl
