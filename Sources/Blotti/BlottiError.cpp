/*
 * Looks up each error case's fixed message in a table and passes it to the base class when an
 * error is constructed.
 */
#include "Blotti/BlottiError.hpp"

#include <iterator>
#include <string>

namespace vkl {
namespace {

struct ErrorRow {
  BlottiError::Case errorCase;
  std::string_view message;
};

constexpr ErrorRow kErrorRows[] = {
    {BlottiError::Case::resourceMissing, "A Blotti model resource was not found."},
    {BlottiError::Case::predictionFailed, "On-device PII detection failed."},
};
// A new case needs a row above and a higher count here.
static_assert(std::size(kErrorRows) == 2, "every error case needs its message");

} // namespace

std::string_view BlottiError::messageOf(Case errorCase) {
  for (const auto &r : kErrorRows) {
    if (r.errorCase == errorCase) {
      return r.message;
    }
  }
  // A case without a row gets an empty message.
  return {};
}

BlottiError::BlottiError(Case errorCase)
    : MessageError(std::string(messageOf(errorCase))), case_(errorCase) {}

} // namespace vkl
