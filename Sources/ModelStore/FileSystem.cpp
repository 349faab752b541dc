/*
 * Gives the store two disk back ends and the fallbacks that the base class offers to any other.
 * Reading and hashing follow one route in both: open without blocking, refuse anything but a
 * regular file, then loop over chunks until a read returns zero. The loops take a failure
 * callback, so each back end throws its own kind of error from shared code. Both digest overrides
 * go through the process-wide digest memo and stream the bytes only when it has no match. Writing
 * is where they differ: one fills a temporary file and renames it over the target, the other
 * truncates the target in place.
 */
#include "ModelStore/FileSystem.hpp"

#include "ModelStore/Internal/DigestMemo.hpp"
#include "ModelStore/Internal/Paths.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "ModelStore/SHA256.hpp"
#include "PlatformSupport/TemporaryFile.hpp"
#include "PlatformSupport/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vkl {
namespace {

namespace stdfs = std::filesystem;

// Whole-file reads use this chunk too, not only digests.
constexpr std::size_t kFoundationDigestChunkBytes = 1024 * 1024;
constexpr std::size_t kPOSIXChunkBytes = 64 * 1024;

// The error number comes in as an argument, so it is copied before the path and the exception are
// built, which may change errno.
[[noreturn]] void throwPlatform(const char *what, const std::string &path, int error) {
  throw stdfs::filesystem_error(what, stdfs::path(path),
                                std::error_code(error, std::generic_category()));
}

// Paths are opened without blocking, so that a FIFO or device is refused instead of waited on.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Asks the open descriptor, not the path, so the answer is about the very file that is read next,
// even if the path is replaced meanwhile. A failed fstat counts as not regular.
bool isRegularFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Repeats a call that a signal interrupted; any other error returns -1 with errno still set for
// the caller. The count may be short, so callers loop until 0.
ssize_t readRetrying(int fd, void *buffer, std::size_t count) {
  while (true) {
    const ssize_t got = ::read(fd, buffer, count);
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

ssize_t writeRetrying(int fd, const void *buffer, std::size_t count) {
  while (true) {
    const ssize_t put = ::write(fd, buffer, count);
    if (put >= 0 || errno != EINTR)
      return put;
  }
}

// Reads the whole open file; `fail` is called with errno on a read error.
template <typename Fail> FileBytes readAll(int fd, std::size_t chunk, Fail fail) {
  FileBytes bytes;
  std::vector<std::uint8_t> buffer(chunk);
  while (true) {
    const ssize_t got = readRetrying(fd, buffer.data(), buffer.size());
    // `fail` has to throw: if it returned, the code below would use -1 as a length.
    if (got < 0)
      fail(errno);
    if (got == 0)
      return bytes;
    // Only the first `got` bytes are from this read; the rest of the buffer is left from an
    // earlier one.
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
  }
}

// Holds one chunk in memory whatever the file's size. With full reads, a 2.5 MiB file at 1 MiB
// chunks takes updates of 1, 1 and 0.5 MiB, then a read of 0 ends the loop.
template <typename Fail> FileDigest digestAll(int fd, std::size_t chunk, Fail fail) {
  SHA256 sha;
  std::vector<std::uint8_t> buffer(chunk);
  std::int64_t total = 0;
  while (true) {
    const ssize_t got = readRetrying(fd, buffer.data(), buffer.size());
    if (got < 0)
      fail(errno);
    if (got == 0)
      break;
    sha.update(buffer.data(), static_cast<std::size_t>(got));
    total += got;
  }
  // The size is the count of bytes hashed, not one from fstat, so both fields describe the same
  // bytes.
  return {total, SHA256::hex(sha.finalize())};
}

} // namespace

// ---- defaults -------------------------------------------------------------------------------

std::vector<std::string> FileSystem::listDirectory(const std::string &) const { return {}; }

bool FileSystem::isDirectory(const std::string &) const { return false; }

// Needs memory for the whole file and bypasses the digest memo; the overrides below stream
// instead.
FileDigest FileSystem::digest(const std::string &path) const {
  const FileBytes bytes = read(path);
  return {static_cast<std::int64_t>(bytes.size()), SHA256::hexDigest(std::span(bytes))};
}

std::string FileSystem::createUniqueFile(const std::string &prefix) const {
  try {
    TemporaryFile file([&] { return randomFileName(prefix); });
    // Gives up the automatic removal, so the file outlives this object and belongs to the caller.
    return file.keep();
  } catch (const TemporaryFileError &error) {
    throw ModelStoreError::io("mkstemp(" + prefix + "XXXXXX): " + error.code().message());
  }
}

// ---- FoundationFileSystem -------------------------------------------------------------------

FoundationFileSystem::FoundationFileSystem(std::optional<std::string> cacheRoot) {
  if (cacheRoot && !cacheRoot->empty())
    cacheRoot_ = std::move(cacheRoot);
}

// stat follows links, so a link whose target is gone counts as missing.
bool FoundationFileSystem::exists(const std::string &path) const {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

std::optional<std::int64_t> FoundationFileSystem::size(const std::string &path) const {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

FileBytes FoundationFileSystem::read(const std::string &path) const {
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid())
    throwPlatform("open", path, errno);
  if (!isRegularFile(fd.get()))
    throwPlatform("not a regular file", path, EINVAL);
  return readAll(fd.get(), kFoundationDigestChunkBytes,
                 [&](int error) { throwPlatform("read", path, error); });
}

void FoundationFileSystem::write(const std::string &path,
                                 std::span<const std::uint8_t> bytes) const {
  const std::string folder = store::parentFolder(path);
  // "models/a.bin" gives "a.bin"; a path without a slash is the name itself.
  const std::string name =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The temporary file shares the target's folder because rename(2) cannot cross file systems.
  const std::string prefix = store::joinPath({folder, "." + name + ".tmp-"});
  std::optional<TemporaryFile> temporary;
  try {
    temporary.emplace([&] { return randomFileName(prefix); });
  } catch (const TemporaryFileError &error) {
    throwPlatform("create", path, error.code().value());
  }
  // The temporary file is removed on every path that throws.
  try {
    temporary->write(bytes);
  } catch (const TemporaryFileError &error) {
    throwPlatform("write", path, error.code().value());
  }
  // Set on the descriptor, hence before the close; fchmod is not subject to the umask, so the mode
  // is exactly 0644.
  if (::fchmod(temporary->fd(), 0644) != 0)
    throwPlatform("chmod", path, errno);
  // Closed before the rename, so that a write error reported only at close leaves the old target
  // in place.
  if (temporary->close() != 0)
    throwPlatform("close", path, errno);
  if (::rename(temporary->path().c_str(), path.c_str()) != 0)
    throwPlatform("rename", path, errno);
  // Comes last: until the rename has succeeded, the temporary file must still be removed on
  // failure.
  temporary->keep();
}

void FoundationFileSystem::makeDirectory(const std::string &path) const {
  std::error_code error;
  stdfs::create_directories(path, error);
  // An error is forgiven when a folder is there afterwards, as when another process made it first.
  if (error && !stdfs::is_directory(path))
    throw stdfs::filesystem_error("create_directories", stdfs::path(path), error);
}

void FoundationFileSystem::move(const std::string &from, const std::string &to) const {
  // rename(2) replaces a file in one step, and would replace an empty folder: a folder at the
  // target may hold another file's data, so it is refused whatever it holds.
  struct stat info {};
  // lstat looks at the link itself: a link to a folder is not refused, and the rename replaces the
  // link, not the folder.
  if (::lstat(to.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw stdfs::filesystem_error("move", stdfs::path(from), stdfs::path(to),
                                  std::error_code(EISDIR, std::generic_category()));
  // There is no fallback to copying, so a move to another file system throws.
  stdfs::rename(from, to);
}

void FoundationFileSystem::remove(const std::string &path) const noexcept {
  std::error_code ignored;
  // A link is removed itself, not what it points to.
  if (!path.empty())
    stdfs::remove_all(path, ignored);
}

std::string FoundationFileSystem::defaultCacheRoot() const {
  if (cacheRoot_)
    return *cacheRoot_;
  return userCachesFolder(CachesFallback::homeCache);
}

// Names come in the order the system gives them, without "." and "..", so a caller that needs a
// fixed order must sort.
std::vector<std::string> FoundationFileSystem::listDirectory(const std::string &path) const {
  std::vector<std::string> names;
  std::error_code error;
  stdfs::directory_iterator it(path, error);
  if (error)
    return {};
  for (const stdfs::directory_entry &entry : it) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

bool FoundationFileSystem::isDirectory(const std::string &path) const {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

FileDigest FoundationFileSystem::digest(const std::string &path) const {
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid())
    throw ModelStoreError::io("cannot open " + path + ": " + std::strerror(errno));
  if (!isRegularFile(fd.get()))
    throw ModelStoreError::io(path + " is not a regular file");
  // The memo checks and the hashing use this one descriptor, so the remembered identity belongs to
  // the bytes hashed. The callback runs, if at all, before this call returns, while `fd` is still
  // open.
  return store::rememberedDigest(fd.get(), path, [&] {
    return digestAll(fd.get(), kFoundationDigestChunkBytes,
                     [&](int error) { throwPlatform("read", path, error); });
  });
}

// ---- POSIXFileSystem ------------------------------------------------------------------------

POSIXFileSystem::POSIXFileSystem(std::string cacheRoot) : cacheRoot_(std::move(cacheRoot)) {}

// An empty path needs no check of its own: the call fails on it.
bool POSIXFileSystem::exists(const std::string &path) const {
  return ::access(path.c_str(), F_OK) == 0;
}

std::optional<std::int64_t> POSIXFileSystem::size(const std::string &path) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

FileBytes POSIXFileSystem::read(const std::string &path) const {
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid())
    throw ModelStoreError::io("open(" + path + ")");
  // A folder fails where reading it would; a FIFO the same way, without waiting on it.
  if (!isRegularFile(fd.get()))
    throw ModelStoreError::io("read(" + path + ")");
  return readAll(fd.get(), kPOSIXChunkBytes,
                 [&](int) { throw ModelStoreError::io("read(" + path + ")"); });
}

void POSIXFileSystem::write(const std::string &path, std::span<const std::uint8_t> bytes) const {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid())
    throw ModelStoreError::io("create(" + path + ")");
  std::size_t written = 0;
  // A write may take fewer bytes than offered: if 60 of 100 are taken, the next call offers the
  // last 40.
  while (written < bytes.size()) {
    const ssize_t put = writeRetrying(fd.get(), bytes.data() + written, bytes.size() - written);
    // Zero counts as a failure too, since a write that makes no progress would keep the loop going
    // forever.
    if (put < 1)
      throw ModelStoreError::io("write(" + path + ")");
    written += static_cast<std::size_t>(put);
  }
}

// Makes one level at a time, parents first. "a/b" makes "./a" then "./a/b"; "/a//b" makes "/a"
// then "/a/b", the empty component being skipped.
void POSIXFileSystem::makeDirectory(const std::string &path) const {
  std::string prefix = (!path.empty() && path.front() == '/') ? "" : ".";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    const std::string component = path.substr(start, slash - start);
    // After the last component this is size + 1, which ends the loop.
    start = slash + 1;
    if (component.empty())
      continue;
    prefix += "/" + component;
    // EEXIST is expected for parents already there, and for one that another process makes at the
    // same moment.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      throw ModelStoreError::io("mkdir(" + prefix + ")");
  }
}

void POSIXFileSystem::move(const std::string &from, const std::string &to) const {
  ::unlink(to.c_str());
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw ModelStoreError::io("rename(" + from + " -> " + to + ")");
}

void POSIXFileSystem::remove(const std::string &path) const noexcept { ::unlink(path.c_str()); }

std::string POSIXFileSystem::defaultCacheRoot() const { return cacheRoot_; }

bool POSIXFileSystem::isDirectory(const std::string &path) const {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

FileDigest POSIXFileSystem::digest(const std::string &path) const {
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid())
    throw ModelStoreError::io("open(" + path + ")");
  if (!isRegularFile(fd.get()))
    throw ModelStoreError::io("read(" + path + ")");
  // The memo is keyed by path and not by back end, so a digest computed through the other class
  // answers here as well.
  return store::rememberedDigest(fd.get(), path, [&] {
    return digestAll(fd.get(), kPOSIXChunkBytes,
                     [&](int) { throw ModelStoreError::io("read(" + path + ")"); });
  });
}

} // namespace vkl
