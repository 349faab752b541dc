/*
 * Maps each failure case to its fixed message and supplies the hook through which the image code
 * raises `invalidImage`.
 */
#include "Guardel/GuardelError.hpp"
#include "Guardel/ImagePixels.hpp"

#include <iterator>
#include <string>

namespace vkl {
namespace {

struct ErrorRow {
  GuardelError::Case errorCase;
  std::string_view message;
};

constexpr ErrorRow kErrorRows[] = {
    {GuardelError::Case::resourceMissing, "A Guardel model resource was not found."},
    {GuardelError::Case::invalidImage, "Guardel could not read the image."},
    {GuardelError::Case::predictionFailed, "On-device NSFW detection failed."},
};
// The count is of rows, so a new case needs a new row and a new number here.
static_assert(std::size(kErrorRows) == 3, "every error case needs its message");

} // namespace

std::string_view GuardelError::messageOf(Case errorCase) {
  for (const auto &row : kErrorRows)
    if (row.errorCase == errorCase)
      return row.message;
  return {};
}

GuardelError::GuardelError(Case errorCase)
    : MessageError(std::string(messageOf(errorCase))), case_(errorCase) {}

namespace guardel {

// Defined here so that ImagePixels.hpp need not include the error type.
void InvalidImage::raise() { throw GuardelError(GuardelError::Case::invalidImage); }

} // namespace guardel

} // namespace vkl
