#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vkl {

enum class AudioIOErrorCase { decodeFailed, unsupported };
inline constexpr std::size_t audioIOErrorCaseCount = 2;

// The case's name, as the printed error shows it ("decodeFailed").
const char *textValue(AudioIOErrorCase errorCase);

// The error of decoding and writing audio files. `what()` is the printed form, the case name
// followed by the message in parentheses and double quotes: decodeFailed("no path or bytes").
class AudioIOError : public std::runtime_error {
public:
  AudioIOError(AudioIOErrorCase errorCase, std::string message);
  static AudioIOError decodeFailed(std::string message);
  static AudioIOError unsupported(std::string message);

  AudioIOErrorCase errorCase() const noexcept { return errorCase_; }
  // The payload alone, without the case name.
  const std::string &message() const noexcept { return message_; }

private:
  AudioIOErrorCase errorCase_;
  std::string message_;
};

// Shared by the error types of this library: `name("message")` with the message escaped the way
// a quoted string literal is printed (backslash, quote and control characters).
std::string describeErrorCase(const char *name, const std::string &message);

} // namespace vkl
