#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string_view>

namespace vkl {

// Failures of the emoji model. `what()` is the case's message.
class PiktoError : public MessageError {
public:
  enum class Case { modelNotFound, predictionFailed };

  explicit PiktoError(Case errorCase);

  Case errorCase() const noexcept { return case_; }

  // The message of a case: "An Pikto model resource was not found." or
  // "On-device emoji prediction failed.".
  static std::string_view messageOf(Case errorCase);

  friend bool operator==(const PiktoError &a, const PiktoError &b) { return a.case_ == b.case_; }

private:
  Case case_;
};

} // namespace vkl
