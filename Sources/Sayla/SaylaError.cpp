/*
 * Builds the speech model's errors from a table that pairs each case with its message prefix. The
 * named factories are the way in: they call the private constructor, which composes the full
 * message for the base class and keeps the case and bare detail beside it.
 */
#include "Sayla/SaylaError.hpp"

#include <array>

namespace vkl {
namespace {

struct CaseText {
  SaylaErrorCase errorCase;
  const char *prefix; // the description is the prefix followed by the detail
};

constexpr std::array kCaseTexts = {
    CaseText{SaylaErrorCase::invalidModel, "invalid model: "},
    CaseText{SaylaErrorCase::invalidAudio, "invalid audio: "},
    CaseText{SaylaErrorCase::unsupportedPlatform,
             "Sayla has no inference backend on this platform"},
};
static_assert(kCaseTexts.size() == 3, "every SaylaErrorCase needs its text");

std::string description(SaylaErrorCase errorCase, const std::string &detail) {
  for (const auto &row : kCaseTexts)
    if (row.errorCase == errorCase)
      return row.prefix + detail;
  return detail;
}

} // namespace

// The base is initialised before the members, so description reads `detail` while it is still
// intact; only afterwards is it moved into detail_.
SaylaError::SaylaError(SaylaErrorCase errorCase, std::string detail)
    : MessageError(description(errorCase, detail)), case_(errorCase), detail_(std::move(detail)) {}

SaylaError SaylaError::invalidModel(const std::string &detail) {
  return SaylaError(SaylaErrorCase::invalidModel, detail);
}

SaylaError SaylaError::invalidAudio(const std::string &detail) {
  return SaylaError(SaylaErrorCase::invalidAudio, detail);
}

SaylaError SaylaError::unsupportedPlatform() {
  return SaylaError(SaylaErrorCase::unsupportedPlatform, "");
}

} // namespace vkl
