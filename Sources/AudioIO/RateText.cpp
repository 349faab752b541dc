/*
 * Formats a sample rate as text, handling non-finite values first and choosing between fixed and
 * scientific notation by magnitude.
 */
#include "AudioIO/RateText.hpp"

#include <charconv>
#include <cmath>

namespace vkl {

std::string rateText(double rate) {
  if (std::isnan(rate)) {
    return "nan";
  }
  if (std::isinf(rate)) {
    return rate > 0 ? "inf" : "-inf";
  }
  char buffer[64];
  const double magnitude = std::fabs(rate);
  const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, rate,
                    fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  // to_chars writes 48000 as "48000", which becomes "48000.0"; scientific text such as "1e+16"
  // stays as it is.
  if (fixed && text.find('.') == std::string::npos) {
    text += ".0";
  }
  return text;
}

} // namespace vkl
