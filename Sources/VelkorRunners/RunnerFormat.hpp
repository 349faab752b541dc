#pragma once

#include "VelkorCLI/RunError.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace vkl::runners {

// A score or probability as the runners print it: "%.2f".
inline std::string twoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The first check of every file runner: RunError "no file at <path>.".
inline void requireFile(const std::string &path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    throw RunError("no file at " + path + ".");
}

} // namespace vkl::runners
