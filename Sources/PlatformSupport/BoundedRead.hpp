#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vkl {

// The most bytes of text read whole from standard input or a file (a text, a transcript, a
// flow's text file): an endless input is refused at this size instead of filling the memory.
inline constexpr std::size_t wholeTextLimitBytes = 32u * 1024 * 1024;
// The limit as help texts and messages say it: "32 MB".
inline constexpr const char *wholeTextLimitText = "32 MB";

// A read that stopped at its limit; what() names the subject and the limit.
class TooMuchText : public std::runtime_error {
public:
  // "<subject> holds more than 32 MB of text, the most velkor reads at once." (the limit in
  // whole megabytes of 2^20 bytes).
  TooMuchText(const std::string &subject, std::size_t limit);
};

// Reads `fd` to its end (retrying EINTR) and returns the bytes. Stops and throws TooMuchText
// naming `subject` as soon as more than `limit` bytes came; throws std::system_error with the
// read's error. One thread per descriptor.
std::string readToEnd(int fd, const std::string &subject, std::size_t limit = wholeTextLimitBytes);

} // namespace vkl
