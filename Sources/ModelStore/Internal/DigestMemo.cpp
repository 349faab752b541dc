/*
 * Keeps file digests for the life of the process, keyed by path and valid only while the file's
 * stat identity is unchanged. One entry point looks up or computes, the other stores a digest
 * already known; both share one locked map.
 */
#include "ModelStore/Internal/DigestMemo.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <sys/stat.h>

namespace vkl::store {
namespace {

// Change time is compared as well because a program can set the modification time back, but not
// this one.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
  long long changedSeconds = 0;
  long changedNanoseconds = 0;
  bool operator==(const Identity &) const = default;
};

struct Remembered {
  Identity identity;
  FileDigest digest;
};

std::mutex memoLock; // guards memo
std::map<std::string, Remembered> memo;

std::optional<Identity> identityOf(const struct stat &info) {
  if (!S_ISREG(info.st_mode))
    return std::nullopt;
  return Identity{info.st_dev,         info.st_ino,          info.st_size,
                  info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                  info.st_ctim.tv_nsec};
}

std::optional<Identity> identityOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::nullopt;
  return identityOf(info);
}

} // namespace

FileDigest rememberedDigest(int fd, const std::string &path,
                            const std::function<FileDigest()> &compute) {
  const std::optional<Identity> before = identityOf(fd);
  if (before) {
    std::lock_guard guard(memoLock);
    // The path is compared as text, so two spellings of one file have separate entries.
    if (const auto it = memo.find(path); it != memo.end() && it->second.identity == *before)
      return it->second.digest;
  }
  // Runs without the lock, so a long hash does not hold up other files; threads that miss together
  // each compute.
  FileDigest digest = compute();
  // Only a file that did not change while it was read is remembered.
  if (before && identityOf(fd) == before) {
    std::lock_guard guard(memoLock);
    memo[path] = Remembered{*before, digest};
  }
  return digest;
}

void rememberDigest(int fd, const std::string &path, const FileDigest &digest) noexcept {
  struct stat named {};
  const std::optional<Identity> opened = identityOf(fd);
  // Both identities must agree, or the path now names another file.
  if (!opened || ::stat(path.c_str(), &named) != 0 || identityOf(named) != opened ||
      opened->size != digest.size)
    return;
  try {
    std::lock_guard guard(memoLock);
    memo[path] = Remembered{*opened, digest};
  } catch (...) {
    // Not remembered: the digest is computed when asked.
  }
}

} // namespace vkl::store
