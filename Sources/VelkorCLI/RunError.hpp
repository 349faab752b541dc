#pragma once

#include "PlatformSupport/MessageError.hpp"

namespace vkl {

// The error of the command-line program: one finished message, printed after "Error: " with
// exit status 1.
class RunError : public MessageError {
public:
  explicit RunError(const std::string &description) : MessageError(description) {}
  const char *description() const noexcept { return what(); }
};

// A command's refusal of its arguments (an unknown model id, an unknown page): printed like a
// parse error, with the command's usage, and exit status 64.
class ValidationError : public MessageError {
public:
  explicit ValidationError(const std::string &message) : MessageError(message) {}
};

} // namespace vkl
