/*
 * Splits a descriptor's bytes into lines, keeping whatever was read beyond the current line in a
 * buffer for the next call.
 */
#include "Worker/LineReader.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace vkl::worker {
namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

} // namespace

std::optional<std::string> LineReader::next() {
  std::size_t searched = 0;
  for (;;) {
    const std::size_t feed = pending_.find('\n', searched);
    if (feed != std::string::npos) {
      std::string line = pending_.substr(0, feed);
      pending_.erase(0, feed + 1);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      return line;
    }
    // No line feed so far, so the next search starts at the bytes about to be added.
    searched = pending_.size();
    if (ended_) {
      // An unfinished last line is returned once; the call after it finds the buffer empty.
      if (pending_.empty())
        return std::nullopt;
      std::string last;
      last.swap(pending_);
      return last;
    }
    char buffer[kReadBytes];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // A descriptor its opener made non-blocking has no data yet, which is not the end.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits without a timeout instead of spinning on read.
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
        continue;
    }
    if (n <= 0)
      ended_ = true;
    else
      pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

} // namespace vkl::worker
