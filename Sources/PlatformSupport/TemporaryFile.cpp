/*
 * Chooses folders and random names for temporary files and creates files and folders that are
 * tracked for removal. Random names draw their bytes from fillRandom. A TemporaryFile asks its
 * callback for a path, creates it exclusively and then holds path, descriptor and RemovedOnSignal
 * entry together; write() fills the file, and keep() tells both the destructor and the entry to
 * leave it. Folder lookups try the environment first and then fall back.
 */
#include "PlatformSupport/TemporaryFile.hpp"

#include "PlatformSupport/Environment.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace vkl {

namespace {

void fillRandom(unsigned char *bytes, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    // getrandom may return fewer bytes than asked for, so each round requests only the rest; an
    // interrupted call is repeated.
    const ssize_t n = ::getrandom(bytes + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string passwordHomeFolder() {
  struct passwd entry {};
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  // The strings of the entry live in buffer, so pw_dir is copied into the result before buffer
  // goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
}

} // namespace

std::string temporaryFolder() {
  if (auto folder = environmentVariable("TMPDIR"); folder && !folder->empty())
    return *folder;
  return "/tmp";
}

std::string randomUUID() {
  unsigned char bytes[16];
  fillRandom(bytes, sizeof bytes);
  // Only the top bits are fixed: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
  // 32 digits, 4 hyphens and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string randomFileName(const std::string &prefix, const std::string &suffix) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  fillRandom(bytes, sizeof bytes);
  std::string name = prefix;
  // The null at the end of kLetters is not counted, which leaves 62 characters: byte 200 gives
  // index 14, "O".
  for (unsigned char byte : bytes)
    name += kLetters[byte % (sizeof kLetters - 1)];
  return name + suffix;
}

TemporaryFile::TemporaryFile(const std::function<std::string()> &nextPath, unsigned mode) {
  for (int attempt = 0; attempt < createAttempts; ++attempt) {
    // A taken path leads to a new call, so nextPath should give a different path each time.
    path_ = nextPath();
    int error = 0;
    listed_ = RemovedOnSignal::making(path_, RemovedOnSignal::Kind::file, [&] {
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      // Saved at once, since later calls may change errno before it is examined below.
      error = errno;
      return fd_.valid();
    });
    if (fd_.valid())
      return;
    if (error != EEXIST)
      throw TemporaryFileError(error, path_);
  }
  throw TemporaryFileError(EEXIST, path_);
}

// Does not run when the constructor throws, so a path that was already taken by another file is
// not unlinked here.
TemporaryFile::~TemporaryFile() {
  fd_.reset();
  // A failure to remove is ignored: the outcome of the work stands.
  if (!kept_)
    ::unlink(path_.c_str());
}

void TemporaryFile::write(std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    // A result of 0 for a non-empty request is reported as EIO; otherwise the loop could spin
    // without progress.
    if (n <= 0)
      throw TemporaryFileError(n < 0 ? errno : EIO, path_);
    written += static_cast<std::size_t>(n);
  }
}

std::string TemporaryFile::keep() {
  kept_ = true;
  listed_.release();
  return path_;
}

RemovedOnSignal makePrivateFolder(std::string &pattern) {
  int error = 0;
  RemovedOnSignal listed = RemovedOnSignal::making(pattern, RemovedOnSignal::Kind::folder, [&] {
    // mkdtemp writes the chosen name into the caller's string.
    const bool made = ::mkdtemp(pattern.data()) != nullptr;
    error = errno;
    return made;
  });
  if (!listed.listed())
    throw TemporaryFileError(error, pattern);
  return listed;
}

std::string userCachesFolder(CachesFallback fallback) {
  if (auto xdg = environmentVariable("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return *xdg;
  if (auto home = environmentVariable("HOME"); home && !home->empty())
    return *home + "/.cache";
  switch (fallback) {
  case CachesFallback::homeCache:
    return passwordHomeFolder() + "/.cache";
  case CachesFallback::temporaryFolder:
    break;
  }
  return temporaryFolder();
}

} // namespace vkl
