/*
 * Finds a runner's registry row by scanning the table in order, first match winning, and tests a
 * text for blankness by trimming it.
 */
#include "VelkorRunners/RegisteredRunner.hpp"

#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <stdexcept>

namespace vkl::runners {

const RunnerRow &registryRow(const std::string &id) {
  for (const RunnerRow &row : Runners::table())
    if (row.id == id)
      return row;
  throw std::logic_error("no registry row for the runner " + id);
}

bool isBlank(std::string_view text) { return trimWhitespace(text).empty(); }

} // namespace vkl::runners
