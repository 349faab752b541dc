/*
 * Works out the names of output files and puts the files there, stepping aside from taken names
 * unless forced. Destination::choose settles the path and refuses hopeless cases before any work
 * starts. Destination::create and Destination::place claim a name later, when the file is opened
 * or moved, and there the system call itself decides whether the name is taken. That order matters
 * because a name seen free earlier may be gone by then.
 */
#include "VelkorCLI/Execution/Destination.hpp"

#include "PlatformSupport/FileMoves.hpp"
#include "VelkorCLI/RunError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vkl {

namespace {

namespace fs = std::filesystem;

// Numbering starts at 2 because the plain name counts as the first.
constexpr int kFirstNumber = 2;
constexpr int kLastNumber = 9999;

struct Parts {
  std::string folder; // with its trailing "/", or empty
  std::string stem;
  std::string extension; // without the dot, or empty
};

// Only the last dot splits: "/a/talk.tar.gz" gives "/a/", "talk.tar" and "gz", while ".env" is all
// stem.
Parts split(const std::string &path) {
  Parts parts;
  auto slash = path.rfind('/');
  parts.folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) {
    parts.stem = last;
  } else {
    parts.stem = last.substr(0, dot);
    parts.extension = last.substr(dot + 1);
  }
  return parts;
}

std::string numbered(const Parts &parts, int n) {
  return parts.folder + parts.stem + "-" + std::to_string(n) +
         (parts.extension.empty() ? "" : "." + parts.extension);
}

// A name is never reused: with stem-2 to stem-9999 all taken, nothing is written.
RunError everyNameTaken(const Parts &parts, const std::string &path) {
  return RunError("every name from " + numbered(parts, kFirstNumber) + " to " +
                  numbered(parts, kLastNumber) + " is taken, so " + path +
                  " would be overwritten. Choose another --output.");
}

// stat follows links, so a link whose target is missing counts as absent here. O_EXCL in create
// still treats such a link as a taken name.
bool exists(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string absolute(const std::string &path) {
  // Normalizing works on the text alone, so the path need not exist: "/a/./b/../c" becomes "/a/c".
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

} // namespace

Destination::File::~File() {
  // The move constructor leaves -1 behind, so each descriptor is closed by one File only.
  if (fd_ >= 0)
    ::close(fd_);
}

std::string Destination::sibling(const std::string &path, const std::string &suffix,
                                 const std::optional<std::string> &extension) {
  Parts parts = split(absolute(path));
  // An absent extension keeps the input's own, whereas an empty one gives a name with no
  // extension.
  const std::string ext = extension ? *extension : parts.extension;
  return parts.folder + parts.stem + suffix + (ext.empty() ? "" : "." + ext);
}

// The result is not reserved: another process can take the name once this returns.
std::string Destination::firstFreeName(const std::string &path) {
  const Parts parts = split(absolute(path));
  for (int n = kFirstNumber; n <= kLastNumber; ++n) {
    std::string candidate = numbered(parts, n);
    if (!exists(candidate))
      return candidate;
  }
  throw everyNameTaken(parts, path);
}

std::string Destination::numberedName(const std::string &path, int n) {
  return numbered(split(path), n);
}

bool Destination::sameFile(const std::string &a, const std::string &b) {
  struct stat first {
  }, second{};
  // A path that does not exist yet matches nothing, so a new output passes the check in choose.
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0)
    return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string Destination::choose(const std::string &candidate, const std::string &input,
                                const std::optional<std::string> &outputDir, bool force) {
  std::string path = candidate;
  if (outputDir) {
    fs::create_directories(*outputDir);
    // Only the last component of the candidate is kept: "/x/talk.txt" with "out" becomes
    // "out/talk.txt".
    path = (fs::path(*outputDir) / fs::path(candidate).filename()).string();
  }
  path = absolute(path);
  // Applies under force as well, where writing the output would otherwise destroy the input.
  if (sameFile(path, input))
    throw RunError("the output would replace the input. Choose another --output.");
  // A taken name is stepped aside from when the file is placed, since other runs may take the
  // numbered names meanwhile; only a name with none of them left is refused now, before any work.
  if (!force && exists(path))
    firstFreeName(path);
  return path;
}

Destination::File Destination::create(const std::string &given, bool force, unsigned mode) {
  const std::string path = absolute(given);
  if (force) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
      throw std::system_error(errno, std::generic_category(), "could not write " + path);
    return File(fd, path);
  }
  std::string name = path;
  const Parts parts = split(path);
  // The first round, n = 1, tries the plain name; numbered names follow from 2.
  for (int n = kFirstNumber - 1; n <= kLastNumber; ++n) {
    if (n >= kFirstNumber)
      name = numbered(parts, n);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0)
      return File(fd, name);
    // Only a taken name is worth another try. Other errors, such as a missing folder, are reported
    // at once instead of being repeated for thousands of names.
    if (errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "could not write " + name);
  }
  throw everyNameTaken(parts, path);
}

std::string Destination::place(const std::string &pending, const std::string &path, bool force) {
  const std::string target = absolute(path);
  if (force) {
    // rename replaces an existing target in one step but fails across file systems, so the pending
    // file must be on the target's.
    if (::rename(pending.c_str(), target.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "could not write " + target);
    return target;
  }
  // The move itself tells a taken name, so runs racing for one name take stem-2, stem-3 … in turn.
  const Parts parts = split(target);
  for (int n = kFirstNumber - 1; n <= kLastNumber; ++n) {
    const std::string name = n < kFirstNumber ? target : numbered(parts, n);
    // The error number comes back as the result, so errno is not read here.
    const int error = renameWithoutReplacing(pending, name);
    if (error == 0)
      return name;
    if (error != EEXIST)
      throw std::system_error(error, std::generic_category(), "could not write " + name);
  }
  throw everyNameTaken(parts, path);
}

} // namespace vkl
