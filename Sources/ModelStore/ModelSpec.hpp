#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vkl {

// One snapshot request: a hub repository at one revision and the files wanted from it.
struct ModelSpec {
  // "velkor-labs/" followed by the model id.
  std::string repo;
  // The hub revision to fetch, such as a version tag.
  std::string revision;
  // Repository-relative paths in declaration order; one ending in "/" names a whole folder.
  std::vector<std::string> files;
  // A folder that replaces the computed snapshot folder. An empty text counts as none.
  std::optional<std::string> cacheDirectory;

  bool operator==(const ModelSpec &) const = default;
};

} // namespace vkl
