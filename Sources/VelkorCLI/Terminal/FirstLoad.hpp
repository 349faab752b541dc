#pragma once

#include <string>

namespace vkl {

// The progress label of a model's load, with a first-time note until the model has run once
// for its catalog revision on this machine.
struct FirstLoad {
  // "loading <id>" when the marker exists, else "loading <id>, slower the first time on this
  // machine". Reads the file system only. Never throws.
  static std::string label(const std::string &id);
  // <caches>/velkor/loaded/<id>-<revision>, the revision from the embedded catalog or
  // "unknown"; <caches> is $XDG_CACHE_HOME when absolute, else $HOME/.cache, else the
  // temporary folder. Never throws except std::bad_alloc.
  static std::string marker(const std::string &id);
  // Writes the empty marker file (and its folders) after a first successful run; failures are
  // ignored. Never throws.
  static void remember(const std::string &id);
};

} // namespace vkl
