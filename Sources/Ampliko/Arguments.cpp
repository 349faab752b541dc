/*
 * Turns the command-line words into settings. Each option is searched for separately over the
 * whole list, so their order does not matter, and malformed input raises no error: it ends as an
 * absent value or channel 0.
 */
#include "Ampliko/Arguments.hpp"

#include <algorithm>
#include <charconv>

namespace vkl::ampliko {

std::optional<std::string> argValue(const std::vector<std::string> &arguments,
                                    const std::string &flag) {
  const auto it = std::find(arguments.begin(), arguments.end(), flag);
  // The first occurrence counts, and a flag in last place has no value.
  if (it == arguments.end() || std::next(it) == arguments.end())
    return std::nullopt;
  return *std::next(it);
}

std::int64_t parseChannel(const std::string &text) {
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // from_chars rejects a leading plus, so the sign is taken off here and only a minus is put
    // back: "+5" is parsed as "5".
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // Parse with the sign so that the most negative value is in range.
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto result =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // Catches overflow: "9223372036854775808" is one too large and gives 0.
  if (result.ec != std::errc() || result.ptr != signedDigits.data() + signedDigits.size())
    return 0;
  return value;
}

Arguments parseArguments(const std::vector<std::string> &arguments) {
  Arguments parsed;
  parsed.list = std::find(arguments.begin(), arguments.end(), "--list") != arguments.end();
  // Treats an empty value like a missing option.
  const auto nonEmpty = [](std::optional<std::string> value) {
    return value && !value->empty() ? value : std::nullopt;
  };
  parsed.deviceUID = nonEmpty(argValue(arguments, "--device-uid"));
  parsed.deviceLabel = nonEmpty(argValue(arguments, "--device-label"));
  if (const auto channel = argValue(arguments, "--channel"))
    parsed.channel = parseChannel(*channel);
  return parsed;
}

} // namespace vkl::ampliko
