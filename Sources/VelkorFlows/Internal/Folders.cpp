#include "VelkorFlows/Internal/Folders.hpp"

#include "PlatformSupport/Environment.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vkl::flows::internal {

namespace {

std::optional<std::string> homeFolder() {
  if (auto home = environmentVariable("HOME"); home && !home->empty())
    return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

[[noreturn]] void fail(int error, const std::string &path) {
  throw std::system_error(error, std::generic_category(), "could not make the folder " + path);
}

// Removes the entry `name` of the folder open at `parent`.
void removeEntry(int parent, const char *name) noexcept {
  // A file or a link goes at once; only a real folder gets past here.
  if (unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
    return;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return;
  DIR *folder = fdopendir(fd);
  if (folder == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  try {
    while (const dirent *entry = readdir(folder)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    }
  } catch (...) {
    // Out of memory: what was listed still goes.
  }
  for (const std::string &entry : names)
    removeEntry(dirfd(folder), entry.c_str());
  closedir(folder);
  unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

std::string expandHome(const std::string &path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/'))
    return path;
  const std::optional<std::string> home = homeFolder();
  return home ? *home + path.substr(1) : path;
}

void makeNewFolder(const std::string &path) {
  if (path.empty())
    fail(ENOENT, path);
  // The folders above, each made when missing; one that exists may be a link (/tmp often is).
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string above = path.substr(0, slash);
    if (above.empty() || above.back() == '/')
      continue;
    if (mkdir(above.c_str(), 0700) != 0 && errno != EEXIST)
      fail(errno, path);
  }
  makeNewFolderIn(path);
}

void makeNewFolderIn(const std::string &path) {
  if (mkdir(path.c_str(), 0700) != 0)
    fail(errno, path);
}

void removeTree(const std::string &path) noexcept {
  try {
    const std::size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
      return;
    const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return;
    removeEntry(fd, name.c_str());
    close(fd);
  } catch (...) {
    // Out of memory: the folder stays behind.
  }
}

} // namespace vkl::flows::internal
