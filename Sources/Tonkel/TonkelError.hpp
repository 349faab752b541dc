#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string>
#include <string_view>

namespace vkl {

// Failures of the spoken-language model. `what()` is the case's message.
class TonkelError : public MessageError {
public:
  enum class Case { invalidModel, invalidAudio, modelNotFound, predictionFailed };

  // "Invalid Tonkel model: <reason>." and "Invalid audio: <reason>.".
  static TonkelError invalidModel(std::string reason) {
    return {Case::invalidModel, std::move(reason)};
  }
  static TonkelError invalidAudio(std::string reason) {
    return {Case::invalidAudio, std::move(reason)};
  }
  // "An Tonkel model resource was not found." (declared for callers; nothing here raises it).
  static TonkelError modelNotFound() { return {Case::modelNotFound, {}}; }
  // "On-device language identification failed.".
  static TonkelError predictionFailed() { return {Case::predictionFailed, {}}; }

  Case errorCase() const noexcept { return case_; }
  // The reason of invalidModel and invalidAudio; empty for the others.
  const std::string &reason() const noexcept { return reason_; }

  static std::string messageOf(Case errorCase, std::string_view reason);

  friend bool operator==(const TonkelError &a, const TonkelError &b) {
    return a.case_ == b.case_ && a.reason_ == b.reason_;
  }

private:
  TonkelError(Case errorCase, std::string reason);

  Case case_;
  std::string reason_;
};

} // namespace vkl
