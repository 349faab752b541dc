/*
 * Builds the message of a diarization error from a table that pairs a case with its prefix and
 * says whether the detail is shown.
 */
#include "Dorvik/DorvikError.hpp"

#include <iterator>

namespace vkl {
namespace {

struct ErrorRow {
  DorvikError::Case errorCase;
  std::string_view prefix; // before the detail text
  bool carriesText;
};

constexpr ErrorRow kErrorRows[] = {
    {DorvikError::Case::invalidModel, "Invalid Dorvik model: ", true},
    {DorvikError::Case::invalidAudio, "Invalid audio: ", true},
    {DorvikError::Case::predictionFailed, "On-device speaker labeling failed: ", true},
    {DorvikError::Case::modelNotFound, "A Dorvik model resource was not found", false},
};
// The literal counts table rows, so a new case needs its own row and a new number here.
static_assert(std::size(kErrorRows) == 4, "every error case needs its message");

} // namespace

// For invalidAudio with "no samples" this gives "Invalid audio: no samples."; a case without a row
// gives an empty string.
std::string DorvikError::messageOf(Case errorCase, std::string_view text) {
  for (const ErrorRow &row : kErrorRows)
    if (row.errorCase == errorCase)
      return std::string(row.prefix) + (row.carriesText ? std::string(text) : std::string()) + ".";
  return {};
}

// The base is initialized before the members, so the message is formed before text is moved away.
DorvikError::DorvikError(Case errorCase, std::string text)
    : MessageError(messageOf(errorCase, text)), case_(errorCase), text_(std::move(text)) {}

} // namespace vkl
