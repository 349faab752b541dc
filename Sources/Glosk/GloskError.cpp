/*
 * Builds the errors of model loading. Each factory passes its case and payload to the private
 * constructor, which has `messageOf` compose the text for the base class and keeps the payload for
 * the accessors.
 */
#include "Glosk/GloskError.hpp"

#include <iterator>
#include <string_view>

namespace vkl::glosk {
namespace {

struct ErrorRow {
  GloskError::Case errorCase;
  std::string_view prefix;
};

// The fixed text of each case; the payload, where there is one, is put in by the factory.
constexpr ErrorRow kErrorRows[] = {
    {GloskError::Case::malformedMetadata, "glosk_meta.json is missing or malformed: "},
    {GloskError::Case::weightsSizeMismatch, "weights file is "},
    {GloskError::Case::bundledModelMissing,
     "the bundled model resources are missing from the package bundle"},
};
static_assert(std::size(kErrorRows) == 3, "every error case needs its message");

std::string messageOf(GloskError::Case errorCase, const std::string &detail, std::int64_t expected,
                      std::int64_t actual) {
  std::string prefix;
  // A case without a row would leave the prefix empty, which the assertion on the table's size
  // guards against.
  for (const auto &row : kErrorRows) {
    if (row.errorCase == errorCase) {
      prefix = row.prefix;
    }
  }
  switch (errorCase) {
  case GloskError::Case::malformedMetadata:
    return prefix + detail;
  case GloskError::Case::weightsSizeMismatch:
    // The actual size comes first in the text although it is the last parameter: expected 1000 and
    // actual 900 give "weights file is 900 bytes, expected 1000 for this metadata".
    return prefix + std::to_string(actual) + " bytes, expected " + std::to_string(expected) +
           " for this metadata";
  case GloskError::Case::bundledModelMissing:
    break;
  }
  return prefix;
}

} // namespace

// The base class is initialised before the members, so `messageOf` reads `detail` before it is
// moved into `detail_`.
GloskError::GloskError(Case errorCase, std::string detail, std::int64_t expected,
                       std::int64_t actual)
    : MessageError(messageOf(errorCase, detail, expected, actual)), case_(errorCase),
      detail_(std::move(detail)), expected_(expected), actual_(actual) {}

GloskError GloskError::malformedMetadata(const std::string &detail) {
  return GloskError(Case::malformedMetadata, detail, 0, 0);
}

GloskError GloskError::weightsSizeMismatch(std::int64_t expected, std::int64_t actual) {
  return GloskError(Case::weightsSizeMismatch, {}, expected, actual);
}

GloskError GloskError::bundledModelMissing() {
  return GloskError(Case::bundledModelMissing, {}, 0, 0);
}

} // namespace vkl::glosk
