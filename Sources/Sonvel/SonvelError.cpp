/*
 * Builds the exception text of a failed enhancement: the constructor hands case and detail to
 * messageOf, which finds the case's prefix in a table and wraps it around the detail.
 */
#include "Sonvel/SonvelError.hpp"

#include <iterator>
#include <string_view>

namespace vkl {
namespace {

struct ErrorRow {
  SonvelError::Case errorCase;
  std::string_view prefix;
};

constexpr ErrorRow kErrorRows[] = {
    {SonvelError::Case::inferenceFailed, "On-device speech enhancement failed: "},
    {SonvelError::Case::modelMissing, "A Sonvel model resource was not found: "},
};
static_assert(std::size(kErrorRows) == 2, "every error case needs its message");

} // namespace

std::string SonvelError::messageOf(Case errorCase, const std::string &detail) {
  for (const auto &row : kErrorRows) {
    if (row.errorCase == errorCase)
      return std::string(row.prefix) + detail + ".";
  }
  return detail;
}

// The base is initialised first, so messageOf reads the detail before the move empties it.
SonvelError::SonvelError(Case errorCase, std::string detail)
    : MessageError(messageOf(errorCase, detail)), case_(errorCase), detail_(std::move(detail)) {}

} // namespace vkl
