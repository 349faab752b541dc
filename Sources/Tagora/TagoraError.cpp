/*
 * Maps each error case to a fixed message through a small table, which the constructor reads to
 * fill the text held by the base class.
 */
#include "Tagora/TagoraError.hpp"

#include <iterator>
#include <string>

namespace vkl {
namespace {

struct ErrorRow {
  TagoraError::Case errorCase;
  std::string_view message;
};

constexpr ErrorRow kErrorRows[] = {
    {TagoraError::Case::modelNotFound, "A Tagora model resource was not found."},
    {TagoraError::Case::predictionFailed, "On-device topic tagging failed."},
};
static_assert(std::size(kErrorRows) == 2, "every error case needs its message");

} // namespace

std::string_view TagoraError::messageOf(Case errorCase) {
  for (const auto &row : kErrorRows)
    if (row.errorCase == errorCase)
      return row.message;
  // Reached only for a value without a row; the error then carries an empty message.
  return {};
}

TagoraError::TagoraError(Case errorCase)
    : MessageError(std::string(messageOf(errorCase))), case_(errorCase) {}

} // namespace vkl
