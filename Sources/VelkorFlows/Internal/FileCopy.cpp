/*
 * Builds a file completely under a hidden name in the target's folder and then renames it into
 * place, so no half-written file appears under the final name. `copyOf` and `holding` choose the
 * name, call `create`, write the data and close it; the caller may then call `sync`, and last one
 * of the two place methods. Until a placement succeeds the destructor deletes the file, and
 * `listed_` covers a signal; success ends both.
 */
#include "VelkorFlows/Internal/FileCopy.hpp"

#include "PlatformSupport/FileMoves.hpp"
#include "PlatformSupport/RemovedOnSignal.hpp"
#include "PlatformSupport/TemporaryFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vkl::flows::internal {
namespace {

[[noreturn]] void raise(int error) { throw std::system_error(error, std::generic_category()); }

// Owns one open descriptor. The constructor throws `errno` for a negative one, so an `open` call
// can be wrapped directly. The destructor ignores close errors, so written files call `close`
// themselves to learn of a late write error.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {
    if (fd_ < 0)
      raise(errno);
  }
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }
  void close() {
    const int result = ::close(fd_);
    // Cleared before the throw, or the destructor would close the same number a second time.
    fd_ = -1;
    if (result != 0)
      raise(errno);
  }

private:
  int fd_;
};

// `write` may take only part: if 60 of 100 bytes go, the loop sends the other 40.
void writeAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR)
        continue;
      raise(errno);
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
}

// The data of `from` into `to`: in the kernel where both file systems allow it, else through a
// buffer.
void copyData(int from, int to) {
  bool kernel = true;
  char buffer[1 << 16];
  while (true) {
    if (kernel) {
      // Null offsets make the call move both files' own positions, so if the kernel gives up
      // midway, the buffer loop goes on from the same place.
      const ssize_t done = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 62, 0);
      if (done > 0)
        continue;
      if (done == 0)
        return;
      if (errno == EINTR)
        continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        raise(errno);
      kernel = false;
    }
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0)
      return;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      raise(errno);
    }
    writeAll(to, buffer, static_cast<std::size_t>(got));
  }
}

} // namespace

int PendingFile::create(int mode) {
  int fd = -1;
  int error = 0;
  listed_ = RemovedOnSignal::making(path_, RemovedOnSignal::Kind::file, [&] {
    fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Kept at once, since later calls may change `errno` before `raise` needs it.
    error = errno;
    return fd >= 0;
  });
  if (fd < 0)
    raise(error);
  return fd;
}

std::string hiddenName(const std::string &folder, const std::string &name) {
  return (std::filesystem::path(folder) / ("." + name + "." + randomUUID() + ".part")).string();
}

PendingFile PendingFile::copyOf(const std::string &source, const std::string &folder) {
  Descriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (::fstat(from.get(), &st) != 0)
    raise(errno);
  ::posix_fadvise(from.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  PendingFile pending(hiddenName(folder, std::filesystem::path(source).filename().string()));
  // Private while the data goes in; the source's mode is set at the end. The times must also
  // follow the writing, which would change them.
  Descriptor to(pending.create(0600));
  copyData(from.get(), to.get());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(to.get(), st.st_mode & 07777) != 0 || ::futimens(to.get(), times) != 0)
    raise(errno);
  to.close();
  return pending;
}

PendingFile PendingFile::holding(std::string_view bytes, const std::string &folder,
                                 const std::string &name) {
  PendingFile pending(hiddenName(folder, name));
  Descriptor to(pending.create(0666));
  writeAll(to.get(), bytes.data(), bytes.size());
  to.close();
  return pending;
}

PendingFile::PendingFile(PendingFile &&other) noexcept
    : path_(std::move(other.path_)), placed_(other.placed_), listed_(std::move(other.listed_)) {
  // The emptied path keeps the moved-from object's destructor from deleting the file.
  other.path_.clear();
}

PendingFile::~PendingFile() {
  if (!placed_ && !path_.empty())
    ::unlink(path_.c_str());
}

// After a failure the file is still pending, so the caller can try another name.
int PendingFile::placeWithoutReplacing(const std::string &target) {
  const int error = renameWithoutReplacing(path_, target);
  placed_ = error == 0;
  if (placed_)
    listed_.release();
  return error;
}

int PendingFile::placeReplacing(const std::string &target) {
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return errno;
  placed_ = true;
  listed_.release();
  return 0;
}

// Must run before placing, because afterwards `path_` no longer names the file.
int PendingFile::sync() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

} // namespace vkl::flows::internal
