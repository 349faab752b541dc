#pragma once

#include "ModelStore/FileSystem.hpp"

#include <functional>
#include <string>

namespace vkl::store {

// The digest of the file open as `fd` at `path`: `compute` runs once per process while the
// file's device, inode, size, modification and change times stay the same, so one run checks a
// snapshot's files once however often it asks. Throws what `compute` throws. Thread-safe.
FileDigest rememberedDigest(int fd, const std::string &path,
                            const std::function<FileDigest()> &compute);

// Remembers `digest` for `path` as the digest of the file open as `fd`, when `path` names that
// very file with that size (a file another process put there since is hashed when asked). For a
// file whose bytes were hashed as they were written. Never throws.
void rememberDigest(int fd, const std::string &path, const FileDigest &digest) noexcept;

} // namespace vkl::store
