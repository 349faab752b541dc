#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl::ampliko {

// The value of `flag`: the argument right after its first occurrence, whatever it is; none
// when the flag is absent or the last argument. `arguments` includes the program path.
std::optional<std::string> argValue(const std::vector<std::string> &arguments,
                                    const std::string &flag);

// A decimal integer with an optional sign within the signed 64-bit range; any other text is 0.
std::int64_t parseChannel(const std::string &text);

// What the command line asks for.
struct Arguments {
  bool list = false;                      // `--list` anywhere
  std::optional<std::string> deviceUID;   // absent when not given or empty
  std::optional<std::string> deviceLabel; // absent when not given or empty
  std::int64_t channel = 0;               // 0 = all channels; negative is refused by the meter
};

Arguments parseArguments(const std::vector<std::string> &arguments);

} // namespace vkl::ampliko
