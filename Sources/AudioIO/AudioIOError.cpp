/*
 * Builds the text of audio errors. The constructor turns the case into its name and hands it, with
 * the message, to describeErrorCase, whose escaped result becomes what(), while the raw message is
 * kept beside it.
 */
#include "AudioIO/AudioIOError.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace vkl {

namespace {

// Indexed by the enum's value, so the names must stand in the enum's order.
constexpr std::array<const char *, audioIOErrorCaseCount> kCaseNames = {"decodeFailed",
                                                                        "unsupported"};
static_assert(kCaseNames.size() == static_cast<std::size_t>(AudioIOErrorCase::unsupported) + 1);

} // namespace

const char *textValue(AudioIOErrorCase errorCase) {
  return kCaseNames[static_cast<std::size_t>(errorCase)];
}

std::string describeErrorCase(const char *name, const std::string &message) {
  std::string text = name;
  text += "(\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not look negative and fall under the 0x20
  // test; they are copied unchanged.
  for (unsigned char c : message) {
    switch (c) {
    case '"':
      text += "\\\"";
      break;
    case '\\':
      text += "\\\\";
      break;
    case '\n':
      text += "\\n";
      break;
    case '\r':
      text += "\\r";
      break;
    case '\t':
      text += "\\t";
      break;
    case '\0':
      text += "\\0";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
        text += escaped;
      } else {
        text += static_cast<char>(c);
      }
    }
  }
  text += "\")";
  return text;
}

// The base is initialised first, so the message is read for what() before it is moved into the
// member.
AudioIOError::AudioIOError(AudioIOErrorCase errorCase, std::string message)
    : std::runtime_error(describeErrorCase(textValue(errorCase), message)), errorCase_(errorCase),
      message_(std::move(message)) {}

AudioIOError AudioIOError::decodeFailed(std::string message) {
  return AudioIOError(AudioIOErrorCase::decodeFailed, std::move(message));
}

AudioIOError AudioIOError::unsupported(std::string message) {
  return AudioIOError(AudioIOErrorCase::unsupported, std::move(message));
}

} // namespace vkl
