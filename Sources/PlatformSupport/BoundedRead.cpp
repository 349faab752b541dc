/*
 * Collects a descriptor's bytes block by block until end of input, checking the limit before each
 * block is kept, so the result never grows past it.
 */
#include "PlatformSupport/BoundedRead.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace vkl {

namespace {

constexpr std::size_t kBlockBytes = 65536;
constexpr std::size_t kBytesPerMegabyte = 1024 * 1024;

} // namespace

TooMuchText::TooMuchText(const std::string &subject, std::size_t limit)
    : std::runtime_error(subject + " holds more than " + std::to_string(limit / kBytesPerMegabyte) +
                         " MB of text, the most velkor reads at once.") {}

std::string readToEnd(int fd, const std::string &subject, std::size_t limit) {
  std::string bytes;
  char block[kBlockBytes];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw std::system_error(errno, std::generic_category(), subject);
    if (n == 0)
      return bytes;
    // Subtracting cannot wrap, since the stored size never exceeds the limit. With a limit of 10
    // and 8 bytes held, 2 more fit and 3 throw.
    if (static_cast<std::size_t>(n) > limit - bytes.size())
      throw TooMuchText(subject, limit);
    bytes.append(block, static_cast<std::size_t>(n));
  }
}

} // namespace vkl
