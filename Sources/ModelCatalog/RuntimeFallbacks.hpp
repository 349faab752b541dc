#pragma once

#include <mutex>
#include <set>
#include <string>

namespace vkl {

// The model variants whose runtime-specific files failed to download or prepare in this
// process, so later loads of the same variant go straight to the platform-default files.
// One instance per process; the set only grows. All members are thread-safe.
class RuntimeFallbacks {
public:
  // The process-wide instance, made on first use and never freed.
  static RuntimeFallbacks &shared();

  // repo, "@", revision, "@" and the load's directory argument (empty when none).
  static std::string key(const std::string &repo, const std::string &revision,
                         const std::string &directory);

  bool contains(const std::string &key) const;
  void insert(const std::string &key);

private:
  RuntimeFallbacks() = default;

  mutable std::mutex lock_; // guards keys_
  std::set<std::string> keys_;
};

} // namespace vkl
