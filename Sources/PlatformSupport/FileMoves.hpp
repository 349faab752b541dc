#pragma once

#include <string>

namespace vkl {

// Renames `from` to `to` unless something stands at `to`, also on a file system without
// RENAME_NOREPLACE (through a hard link, then the old name removed). Returns 0, or the error:
// EEXIST for a taken name, EXDEV across file systems. Any thread.
int renameWithoutReplacing(const std::string &from, const std::string &to);

} // namespace vkl
