#include "ModelStore/Internal/Partials.hpp"

#include <cerrno>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkl::store {
namespace {

// mkstemp replaces exactly six characters.
constexpr std::size_t kUniqueSuffixLength = 6;

// True when `name` ends in `marker` followed by a unique suffix.
bool endsWithUnique(std::string_view name, std::string_view marker) {
  if (name.size() < marker.size() + kUniqueSuffixLength)
    return false;
  return name.substr(name.size() - kUniqueSuffixLength - marker.size(), marker.size()) == marker;
}

bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int lockNonBlocking(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Removes `path` when no transfer holds it: a lock taken here means its writer is gone.
void removeIfUnlocked(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat opened {};
  struct stat named {};
  if (lockNonBlocking(fd) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      sameFile(opened, named) && S_ISREG(named.st_mode))
    ::unlink(path.c_str());
  ::close(fd);
}

} // namespace

bool lockNewPartial(int fd, const std::string &path) noexcept {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0)
    return true; // no locks on this file system: nothing to check against
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(opened, named);
}

bool isPartialName(const std::string &name) {
  const std::string_view text(name);
  if (text.size() > 5 && text.substr(text.size() - 5) == ".part")
    return true;
  if (endsWithUnique(text, ".dl-"))
    return text.find(".part-") != std::string_view::npos;
  return endsWithUnique(text, ".part-");
}

void sweepStalePartials(const std::string &metaFolder) noexcept {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::recursive_directory_iterator it(metaFolder, fs::directory_options::none, error);
  if (error)
    return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error)
      return;
    try {
      if (it->is_regular_file(error) && !it->is_symlink(error) &&
          isPartialName(it->path().filename().string()))
        removeIfUnlocked(it->path().string());
    } catch (...) {
      // A name that cannot be converted is not ours.
    }
  }
}

} // namespace vkl::store
