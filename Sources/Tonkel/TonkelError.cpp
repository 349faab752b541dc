#include "Tonkel/TonkelError.hpp"

#include <iterator>

namespace vkl {
namespace {

// A case's text is `prefix`, then the reason when the case carries one, then `suffix`.
struct ErrorRow {
  TonkelError::Case errorCase;
  std::string_view prefix;
  std::string_view suffix;
};

constexpr ErrorRow kErrorRows[] = {
    {TonkelError::Case::invalidModel, "Invalid Tonkel model: ", "."},
    {TonkelError::Case::invalidAudio, "Invalid audio: ", "."},
    // The article is the product's own text.
    {TonkelError::Case::modelNotFound, "An Tonkel model resource was not found.", ""},
    {TonkelError::Case::predictionFailed, "On-device language identification failed.", ""},
};
static_assert(std::size(kErrorRows) == 4, "every error case needs its message");

} // namespace

std::string TonkelError::messageOf(Case errorCase, std::string_view reason) {
  for (const auto &row : kErrorRows)
    if (row.errorCase == errorCase) {
      const bool carriesReason = errorCase == Case::invalidModel || errorCase == Case::invalidAudio;
      std::string text(row.prefix);
      if (carriesReason)
        text += reason;
      text += row.suffix;
      return text;
    }
  return {};
}

TonkelError::TonkelError(Case errorCase, std::string reason)
    : MessageError(messageOf(errorCase, reason)), case_(errorCase), reason_(std::move(reason)) {}

} // namespace vkl
