#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string>

namespace vkl {

// Failures of the filler model. `what()` is the case's message.
class HeskoError : public MessageError {
public:
  enum class Case { inferenceFailed, modelMissing };

  // "On-device filler detection failed: <text>.".
  static HeskoError inferenceFailed(std::string text) {
    return {Case::inferenceFailed, std::move(text)};
  }
  // "A Hesko model resource was not found: <text>.".
  static HeskoError modelMissing(std::string text) { return {Case::modelMissing, std::move(text)}; }

  Case errorCase() const noexcept { return case_; }
  const std::string &text() const noexcept { return text_; }

  static std::string messageOf(Case errorCase, const std::string &text);

private:
  HeskoError(Case errorCase, std::string text);

  Case case_;
  std::string text_;
};

} // namespace vkl
