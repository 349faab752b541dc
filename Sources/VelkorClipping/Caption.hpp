#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace vkl {

// One caption cue, times in seconds; two lines are separated by one "\n".
struct Caption {
  double start = 0;
  double end = 0;
  std::string text;

  bool operator==(const Caption &) const = default;
};

// {"start", "end", "text"}. Never throws except std::bad_alloc.
void to_json(nlohmann::json &json, const Caption &caption);

} // namespace vkl
