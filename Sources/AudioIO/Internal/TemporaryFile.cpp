#include "AudioIO/Internal/TemporaryFile.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <system_error>
#include <unistd.h>

#include "PlatformSupport/Environment.hpp"

namespace vkl {

namespace {

constexpr const char *kPrefix = "vkl-audio-";
constexpr int kCreateAttempts = 8;

[[noreturn]] void throwErrno(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

std::string makeUUID() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwErrno("getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string temporaryFolder() {
  const auto folder = environmentVariable("TMPDIR");
  if (folder && !folder->empty()) {
    return *folder;
  }
  return "/tmp";
}

TemporaryAudioFile::TemporaryAudioFile(std::span<const std::uint8_t> bytes) {
  std::string folder = temporaryFolder();
  if (folder.back() != '/') {
    folder += '/';
  }
  int fd = -1;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    path_ = folder + kPrefix + makeUUID();
    fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      throwErrno(path_);
    }
  }
  if (fd < 0) {
    throwErrno(path_);
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ::close(fd);
      ::unlink(path_.c_str());
      errno = error;
      throwErrno(path_);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path_.c_str());
    errno = error;
    throwErrno(path_);
  }
}

TemporaryAudioFile::~TemporaryAudioFile() {
  // A failure to remove is ignored: the decode's outcome stands.
  ::unlink(path_.c_str());
}

} // namespace vkl
