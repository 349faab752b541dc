#pragma once

#include <string>

namespace vkl::flows::internal {

// A leading "~" (alone or before "/") replaced by the home folder: $HOME, else the password
// database's. Any other text comes back unchanged. Never throws.
std::string expandHome(const std::string &path);

// Makes the folder `path` (mode 0700) and any missing folder above it. The last folder must be
// new: one that already exists is refused, so a path that someone placed ahead of us is never
// taken over. Throws std::system_error with the system's error.
void makeNewFolder(const std::string &path);

// Makes the new folder `path` (mode 0700) in a folder that must exist already, so that nothing is
// made again once that folder is removed. Throws std::system_error with the system's error.
void makeNewFolderIn(const std::string &path);

// Removes `path` and, when it is a folder, everything in it. A symbolic link is removed itself,
// never followed, also one put in place of a folder while the removal runs. Errors are ignored:
// whatever cannot be removed stays. Never throws.
void removeTree(const std::string &path) noexcept;

} // namespace vkl::flows::internal
