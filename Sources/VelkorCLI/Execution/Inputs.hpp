#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vkl {

struct Inputs {
  // The inputs after folders were opened.
  struct Expanded {
    std::vector<std::string> files;
    // Folder entries left out for their extension, as named inside their folder.
    std::vector<std::string> skipped;
    // More than one path was given, or a path was a folder.
    bool several = false;
    bool operator==(const Expanded &) const = default;
  };

  // Opens the folders among `paths` (sorted by code point, dot names skipped, subfolders only
  // when `recursive`, each folder at most once so a link loop ends) and keeps their entries
  // whose lower-cased extension is in `extensions` (all when absent). Other paths are kept as
  // typed. Throws RunError "no <noun> files in <paths>." when nothing was kept, and the
  // platform's error (std::filesystem::filesystem_error) for a folder that cannot be listed.
  static Expanded expand(const std::vector<std::string> &paths,
                         const std::optional<std::set<std::string>> &extensions,
                         const std::string &noun, bool recursive);
};

// The extension of a path's last component after its last dot, lower-cased ("" without one).
std::string lowercaseExtension(const std::string &path);

} // namespace vkl
