/*
 * Joins the fixed prefix of an error's case to the caller's text.
 */
#include "Inference/InferenceError.hpp"

#include <array>

namespace vkl {
namespace {

constexpr std::array kPrefixes = {
    "Invalid tensor: ", "Inference session unavailable: ", "Inference failed: "};
static_assert(kPrefixes.size() == static_cast<size_t>(InferenceError::Case::runFailed) + 1);

} // namespace

const char *prefix(InferenceError::Case errorCase) {
  return kPrefixes[static_cast<size_t>(errorCase)];
}

// The base is built first and copies `text`, so moving it into `text_` afterwards is sound.
InferenceError::InferenceError(Case errorCase, std::string text)
    : MessageError(prefix(errorCase) + text), case_(errorCase), text_(std::move(text)) {}

} // namespace vkl
