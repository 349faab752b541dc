/*
 * Turns seconds into short texts for people. The duration methods round once to whole seconds and
 * choose their unit from that number, so a carry moves into the next unit instead of printing 60
 * seconds.
 */
#include "VelkorCLI/Terminal/Format.hpp"

#include <cmath>
#include <cstdio>

namespace vkl {

namespace {

constexpr long long kSecondsPerMinute = 60;
constexpr long long kSecondsPerHour = 3600;

// Nearest whole number, halves away from zero.
long long rounded(double seconds) { return static_cast<long long>(std::llround(seconds)); }

// The arguments must match the format exactly, hence long long with %lld; snprintf cuts off a text
// longer than 63 characters.
std::string printed(const char *format, auto... values) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

std::string counted(long long n, const char *unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

} // namespace

std::string Format::elapsed(double s) {
  const long long r = rounded(s);
  if (s < 0.1)
    return printed("%.2fs", s);
  if (s < 10 && r <= 59)
    return printed("%.1fs", s);
  // Tests the rounded value: 59.6 becomes 60 and prints "1m", and 3599.5 becomes 3600 and prints
  // "1h 00m".
  if (r <= 59)
    return std::to_string(r) + "s";
  if (r <= kSecondsPerHour - 1 && r % kSecondsPerMinute == 0)
    return std::to_string(r / kSecondsPerMinute) + "m";
  if (r <= kSecondsPerHour - 1)
    return std::to_string(r / kSecondsPerMinute) + "m " + std::to_string(r % kSecondsPerMinute) +
           "s";
  // Leftover seconds are dropped, not rounded: 3659 prints "1h 00m".
  return printed("%lldh %02lldm", r / kSecondsPerHour, (r / kSecondsPerMinute) % 60);
}

std::string Format::stamp(double s) {
  const long long r = rounded(s);
  if (r < kSecondsPerHour)
    return printed("%lld:%02lld", (r % kSecondsPerHour) / kSecondsPerMinute, r % kSecondsPerMinute);
  return printed("%lld:%02lld:%02lld", r / kSecondsPerHour,
                 (r % kSecondsPerHour) / kSecondsPerMinute, r % kSecondsPerMinute);
}

std::string Format::spoken(double s) {
  const long long r = rounded(s);
  // From a minute on, smaller remainders are dropped: 119 gives "1 minute", and 7200 gives "2
  // hours" with no minutes part.
  if (r < kSecondsPerMinute)
    return counted(r, "second");
  if (r < kSecondsPerHour)
    return counted(r / kSecondsPerMinute, "minute");
  std::string text = counted(r / kSecondsPerHour, "hour");
  if (long long m = (r / kSecondsPerMinute) % 60; m != 0)
    text += " " + counted(m, "minute");
  return text;
}

std::optional<std::string> Format::realtime(double material, double elapsed) {
  // Written as a negation so that NaN is refused along with zero and negative times.
  if (!(elapsed > 0))
    return std::nullopt;
  // The limit of 9e18 below stays under the long long maximum, about 9.22e18, so rounding cannot
  // overflow.
  const double speed = material / elapsed;
  // A tiny elapsed time gives a speed too large to print as a whole number.
  if (!std::isfinite(speed) || std::fabs(speed) > 9e18)
    return std::nullopt;
  return std::to_string(rounded(speed)) + "x realtime";
}

} // namespace vkl
