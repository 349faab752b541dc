#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string>
#include <string_view>

namespace vkl {

// Failures of the diarization model. `what()` is the case's prefix, the detail text and a
// closing "." (always appended, even after a detail that ends in one).
class DorvikError : public MessageError {
public:
  enum class Case { invalidModel, invalidAudio, predictionFailed, modelNotFound };

  DorvikError(Case errorCase, std::string text);

  static DorvikError invalidModel(std::string text) {
    return {Case::invalidModel, std::move(text)};
  }
  static DorvikError invalidAudio(std::string text) {
    return {Case::invalidAudio, std::move(text)};
  }
  static DorvikError predictionFailed(std::string text) {
    return {Case::predictionFailed, std::move(text)};
  }
  static DorvikError modelNotFound() { return {Case::modelNotFound, {}}; }

  Case errorCase() const noexcept { return case_; }
  // The lower-case detail text (empty for modelNotFound).
  const std::string &text() const noexcept { return text_; }

  // The message of a case with its detail text.
  static std::string messageOf(Case errorCase, std::string_view text);

private:
  Case case_;
  std::string text_;
};

} // namespace vkl
