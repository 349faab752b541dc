/*
 * Looks up the fixed message of a clip-selection error case in a table and builds the exception
 * from the two.
 */
#include "Snippa/SnippaError.hpp"

#include <iterator>
#include <string>

namespace vkl {
namespace {

struct ErrorRow {
  SnippaError::Case errorCase;
  std::string_view message;
};

constexpr ErrorRow kErrorRows[] = {
    {SnippaError::Case::modelNotFound, "A Snippa model resource was not found."},
    {SnippaError::Case::predictionFailed, "On-device clip selection failed."},
};
// A new case needs a row above and a higher number here.
static_assert(std::size(kErrorRows) == 2, "every error case needs its message");

} // namespace

std::string_view SnippaError::messageOf(Case errorCase) {
  for (const auto &row : kErrorRows)
    if (row.errorCase == errorCase)
      return row.message;
  // Reached only by a value without a row, whose message is then empty.
  return {};
}

SnippaError::SnippaError(Case errorCase)
    : MessageError(std::string(messageOf(errorCase))), case_(errorCase) {}

} // namespace vkl
