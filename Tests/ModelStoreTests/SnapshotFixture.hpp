#pragma once

#include "ModelStore/Manifest.hpp"
#include "ModelStore/SHA256.hpp"
#include "TemporaryFolder.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vkl::test {

// Writes `files` (path -> content) into `folder` and a manifest recording them with the given
// requested list, as a finished download leaves a snapshot.
inline Manifest writeSnapshot(const std::string &folder,
                              const std::vector<std::pair<std::string, std::string>> &files,
                              const std::vector<std::string> &requested) {
  Manifest manifest;
  manifest.requested = requested;
  for (const auto &[path, content] : files) {
    writeFile(folder + "/" + path, content);
    manifest.entries.push_back(
        {path, static_cast<std::int64_t>(content.size()), SHA256::hexDigest(content)});
  }
  writeFile(folder + "/.vkl-meta/manifest", manifest.serialized());
  return manifest;
}

} // namespace vkl::test
