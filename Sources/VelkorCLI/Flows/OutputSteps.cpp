/*
 * Lays out rows of cells as text columns, measuring all rows first and padding them in a second
 * pass.
 */
#include "VelkorCLI/Flows/OutputSteps.hpp"

#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <algorithm>

namespace vkl::flows {

namespace {

constexpr std::string_view kColumnGap = "  ";

bool isTrailingBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

std::vector<std::string> OutputSteps::align(const std::vector<std::vector<std::string>> &rows) {
  std::vector<int> widths;
  for (const auto &row : rows) {
    // Rows may differ in length; the longest one sets the number of columns.
    if (row.size() > widths.size())
      widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c)
      widths[c] = std::max(widths[c], displayWidth(row[c]));
  }
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto &row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0)
        line += kColumnGap;
      line += row[c];
      // The last cell gets no padding. With "a" and "abc" in the first column, "a" gets two
      // spaces, then the gap.
      if (c + 1 < row.size())
        line.append(static_cast<std::size_t>(widths[c] - displayWidth(row[c])), ' ');
    }
    while (!line.empty() && isTrailingBlank(line.back()))
      line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

} // namespace vkl::flows
