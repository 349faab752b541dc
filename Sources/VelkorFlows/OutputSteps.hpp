#pragma once

#include "VelkorFlows/Steps.hpp"
#include "VelkorFlows/Value.hpp"

#include <cstddef>
#include <functional>
#include <span>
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
  // The same lines, of `rows` rows whose cells `cells` gives, each handed to `line` with its
  // row as it is laid out and then dropped: a table of many rows keeps no copy of its cells.
  // The views given to `line` last until it returns.
  static void align(std::size_t rows,
                    const std::function<std::span<const std::string_view>(std::size_t row)> &cells,
                    const std::function<void(std::size_t row, std::string_view line)> &line);

  // The plain text lines that stand for a value when a step shows it.
  static std::vector<std::string> lines(const Value &value);

  // The run of `view`, `table` or `folder`; empty for any other type.
  static StepFunction runFor(std::string_view type);
};

} // namespace vkl::flows
