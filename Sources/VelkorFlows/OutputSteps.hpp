#pragma once

#include "VelkorFlows/Steps.hpp"
#include "VelkorFlows/Value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vkl::flows {

// The output steps' shared pieces.
struct OutputSteps {
  // Rows of cells as lines in columns: each cell but a row's last padded with spaces to the
  // widest cell of its column (in terminal columns, a wide character counting 2), cells joined
  // by two spaces, white space at the end of each line removed. No rows give no line. Never
  // throws except std::bad_alloc; thread-safe.
  static std::vector<std::string> align(const std::vector<std::vector<std::string>> &rows);

  // The plain text lines that stand for a value when a step shows it.
  static std::vector<std::string> lines(const Value &value);

  // The run of `view`, `table` or `folder`; empty for any other type.
  static StepFunction runFor(std::string_view type);
};

} // namespace vkl::flows
