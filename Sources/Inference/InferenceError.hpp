#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string>

namespace vkl {

// The inference library's own error; errors of the model runtime pass through unchanged.
class InferenceError : public MessageError {
public:
  enum class Case { invalidTensor, sessionUnavailable, runFailed };

  InferenceError(Case errorCase, std::string text);

  Case errorCase() const noexcept { return case_; }
  // The text the case carries (the message without its prefix).
  const std::string &text() const noexcept { return text_; }

  static InferenceError invalidTensor(std::string text) {
    return {Case::invalidTensor, std::move(text)};
  }
  static InferenceError sessionUnavailable(std::string text) {
    return {Case::sessionUnavailable, std::move(text)};
  }
  static InferenceError runFailed(std::string text) { return {Case::runFailed, std::move(text)}; }

private:
  Case case_;
  std::string text_;
};

// "Invalid tensor: ", "Inference session unavailable: ", "Inference failed: ".
const char *prefix(InferenceError::Case errorCase);

} // namespace vkl
