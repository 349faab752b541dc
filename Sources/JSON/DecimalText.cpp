/*
 * Turns a double into its shortest round-trip decimal text. The value is first split into bare
 * digits and a decimal exponent, and the exponent then decides where the point goes or whether an
 * exponent form is used.
 */
#include "JSON/DecimalText.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vkl {
namespace {

// The shortest digits of `value` and its decimal exponent: value = d.ddd × 10^exponent.
void shortestDigits(double value, std::string &digits, int &exponent) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // to_chars writes no terminator; the string copy supplies the one atoi needs below.
  const std::string text(buffer, error == std::errc() ? end : buffer);
  const size_t e = text.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i)
    if (text[i] >= '0' && text[i] <= '9')
      digits += text[i];
  exponent = std::atoi(text.c_str() + e + 1);
}

} // namespace

std::string decimalText(double value) {
  if (!std::isfinite(value))
    return value != value ? "nan" : value < 0 ? "-inf" : "inf";
  if (value == 0)
    return std::signbit(value) ? "-0.0" : "0.0";
  // Plain digits from 1e-4 up to 2^54; beyond, an exponent form such as 1e-05 or 1.5e+22.
  constexpr int kSmallestPlainExponent = -4;
  constexpr double kLargestPlain = 18014398509481984.0; // 2^54
  std::string digits;
  int exponent = 0;
  shortestDigits(std::fabs(value), digits, exponent);
  std::string text = value < 0 ? "-" : "";
  // Both limits themselves stay plain: 1e-4 gives "0.0001".
  if (exponent < kSmallestPlainExponent || std::fabs(value) > kLargestPlain) {
    text += digits.substr(0, 1);
    if (digits.size() > 1)
      text += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    text += exponent < 0 ? "e-" : "e+";
    text += (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
    return text;
  }
  // For 0.00025 the digits are 25 and the exponent is -4, so three zeros go before them.
  if (exponent < 0) {
    text += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    return text;
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;
  // 1000000 has the single digit 1 and seven whole places, so six zeros are added before ".0".
  if (digits.size() <= whole)
    return text + digits + std::string(whole - digits.size(), '0') + ".0";
  return text + digits.substr(0, whole) + "." + digits.substr(whole);
}

} // namespace vkl
