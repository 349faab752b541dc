#pragma once

#include <stdexcept>
#include <string>

namespace vkl {

// The base of every error whose description is exactly its message.
class MessageError : public std::runtime_error {
public:
  explicit MessageError(const std::string &message) : std::runtime_error(message) {}
  // The message; `what()` returns the same text.
  const char *message() const noexcept { return what(); }
};

} // namespace vkl
