/*
 * Trims blanks and turns text into numbers and back without regard to the process's locale. The
 * functions stand alone, sharing only the constant blank table and one C locale made on first use.
 */
#include "VelkorFlows/Internal/NumberText.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace vkl::flows::internal {
namespace {

// The UTF-8 forms of the blanks that `trimBlanks` removes.
constexpr std::string_view kBlanks[] = {
    "\t",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Gives the blank's length in bytes, not characters; 0 ends the loops in `trimBlanks`.
std::size_t blankAtStart(std::string_view text) {
  for (const std::string_view blank : kBlanks)
    if (text.starts_with(blank))
      return blank.size();
  return 0;
}

std::size_t blankAtEnd(std::string_view text) {
  for (const std::string_view blank : kBlanks)
    if (text.ends_with(blank))
      return blank.size();
  return 0;
}

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::string_view trimBlanks(std::string_view text) {
  // A no-break space and a space before "x" go in two rounds, 2 bytes and then 1.
  while (const std::size_t n = blankAtStart(text))
    text.remove_prefix(n);
  while (const std::size_t n = blankAtEnd(text))
    text.remove_suffix(n);
  return text;
}

std::optional<double> readCNumber(std::string_view text) {
  // strtod itself skips leading white space, which would let "\n42" through.
  if (text.empty() || isCSpace(text.front()))
    return std::nullopt;
  const std::string terminated(text);
  char *end = nullptr;
  const double value = strtod_l(terminated.c_str(), &end, cLocale());
  // Comparing with the full size also refuses a text with a zero byte inside, where strtod stops
  // early.
  if (end != terminated.c_str() + terminated.size())
    return std::nullopt;
  return value;
}

std::string shortestText(double value) {
  // Handled apart because `to_chars` can write a sign before a NaN.
  if (std::isnan(value))
    return "nan";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  // The shortest form of a double takes far fewer than 64 characters, so `to_chars` cannot run out
  // of room.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

} // namespace vkl::flows::internal
