/*
 * Gives each failure of the photo model its fixed message through one table, which the error's
 * constructor searches by case; InvalidImage::raise throws the invalid-image case.
 */
#include "Lumek/LumekError.hpp"
#include "Lumek/ImagePixels.hpp"

#include <iterator>
#include <string>

namespace vkl {
namespace {

struct ErrorRow {
  LumekError::Case errorCase;
  std::string_view message;
};

constexpr ErrorRow kErrorRows[] = {
    {LumekError::Case::resourceMissing, "An Lumek model resource was not found."},
    {LumekError::Case::invalidImage, "Lumek could not read the image."},
    {LumekError::Case::predictionFailed, "On-device photo analysis failed."},
};
// The count is a literal, so a new case means changing the table and this number together.
static_assert(std::size(kErrorRows) == 3, "every error case needs its message");

} // namespace

std::string_view LumekError::messageOf(Case errorCase) {
  for (const auto &row : kErrorRows)
    if (row.errorCase == errorCase)
      return row.message;
  // Reached only for a value without a row, giving an empty message.
  return {};
}

LumekError::LumekError(Case errorCase)
    : MessageError(std::string(messageOf(errorCase))), case_(errorCase) {}

namespace lumek {

void InvalidImage::raise() { throw LumekError(LumekError::Case::invalidImage); }

} // namespace lumek

} // namespace vkl
