#pragma once

#include <optional>
#include <string>

namespace vkl::worker {

// Reads request lines from a descriptor: a line ends at a line feed, and a carriage return right
// before it goes with it; a last line without a line feed ends at end of input. Reads only as
// far as it needs, so what follows a line stays unread until asked for. Not thread-safe.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its ending, blocking until it is complete (also on a non-blocking
  // descriptor); none at end of input (a read error counts as end of input).
  std::optional<std::string> next();

private:
  int fd_;
  std::string pending_;
  bool ended_ = false;
};

} // namespace vkl::worker
