#pragma once

#include <optional>
#include <string>

namespace vkl {

// Durations for a person. Each takes seconds as a finite, non-negative double. Never throws.
struct Format {
  // Compact, for summaries: "0.05s", "3.4s", "42s", "5m", "5m 7s", "1h 05m".
  static std::string elapsed(double seconds);
  // A clock position: "4:05" below an hour, "1:02:03" from an hour on.
  static std::string stamp(double seconds);
  // Words: "1 second", "5 minutes", "2 hours 5 minutes".
  static std::string spoken(double seconds);
  // "12x realtime" for 600 s of material over 50 s; absent unless elapsed is above 0.
  static std::optional<std::string> realtime(double material, double elapsed);
};

} // namespace vkl
