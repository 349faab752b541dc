#pragma once

#include <string>
#include <string_view>

namespace vkl {

struct Invocation {
  // "vk" when the last path component of argv[0] is exactly "vk", else "velkor" (also without
  // arguments). Computed once per process; any thread.
  static const std::string &name();
  // The same rule applied to a given argv[0].
  static std::string nameFor(std::string_view programPath);
};

} // namespace vkl
