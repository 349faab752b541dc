/*
 * Builds the message of an error from a table row: the prefix of its case, then the caller's text
 * and a full stop.
 */
#include "Hesko/HeskoError.hpp"

#include <iterator>
#include <string_view>

namespace vkl {
namespace {

struct ErrorRow {
  HeskoError::Case errorCase;
  std::string_view prefix;
};

constexpr ErrorRow kErrorRows[] = {
    {HeskoError::Case::inferenceFailed, "On-device filler detection failed: "},
    {HeskoError::Case::modelMissing, "A Hesko model resource was not found: "},
};
static_assert(std::size(kErrorRows) == 2, "every error case needs its message");

} // namespace

std::string HeskoError::messageOf(Case errorCase, const std::string &text) {
  for (const auto &row : kErrorRows)
    if (row.errorCase == errorCase)
      return std::string(row.prefix) + text + ".";
  // Reached only for a value without a row.
  return {};
}

// The base is initialised before the members, so the message is built before text is moved away.
HeskoError::HeskoError(Case errorCase, std::string text)
    : MessageError(messageOf(errorCase, text)), case_(errorCase), text_(std::move(text)) {}

} // namespace vkl
