#pragma once

#include <string>

namespace vkl::store {

// Takes an exclusive lock on the open file `fd` created at `path` and checks that `path` still
// names it (a sweep in another process may have removed the new file before it was locked).
// Returns false when `path` no longer names the file. Never throws.
bool lockNewPartial(int fd, const std::string &path) noexcept;

// True for the names a transfer writes below the snapshot's meta folder: "<file>.part",
// "<file>.part-XXXXXX" and its body "<file>.part-XXXXXX.dl-XXXXXX".
bool isPartialName(const std::string &name);

// Removes every partial below `metaFolder` (recursively) that no live transfer holds locked:
// those a killed process left behind. Never throws.
void sweepStalePartials(const std::string &metaFolder) noexcept;

} // namespace vkl::store
