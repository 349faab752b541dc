#include "PlatformSupport/Integers.hpp"

#include <charconv>

namespace vkl {

std::optional<std::int64_t> parseInteger(std::string_view text) noexcept {
  // from_chars takes a "-" but no "+"; after the one sign only digits may follow.
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits =
      text.empty() || (text.front() != '+' && !negative) ? text : text.substr(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9')
    return std::nullopt;
  if (!negative)
    text = digits;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

} // namespace vkl
