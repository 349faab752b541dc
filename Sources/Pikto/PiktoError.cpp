/*
 * Keeps the text of each error case in one table, which the constructor searches to fill the base
 * class's message.
 */
#include "Pikto/PiktoError.hpp"

#include <iterator>
#include <string>

namespace vkl {
namespace {

struct ErrorRow {
  PiktoError::Case errorCase;
  std::string_view message;
};

// The first message is shipped as it reads, article included.
constexpr ErrorRow kErrorRows[] = {
    {PiktoError::Case::modelNotFound, "An Pikto model resource was not found."},
    {PiktoError::Case::predictionFailed, "On-device emoji prediction failed."},
};
// Counts rows only, so a new enum case needs its row and this number changed together.
static_assert(std::size(kErrorRows) == 2, "every error case needs its message");

} // namespace

std::string_view PiktoError::messageOf(Case errorCase) {
  for (const auto &r : kErrorRows) {
    if (r.errorCase == errorCase) {
      return r.message;
    }
  }
  // Reached only for a value without a row; the error's message is then empty.
  return {};
}

PiktoError::PiktoError(Case errorCase)
    : MessageError(std::string(messageOf(errorCase))), case_(errorCase) {}

} // namespace vkl
