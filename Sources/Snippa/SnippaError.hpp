#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string_view>

namespace vkl {

// Failures of the clip-selection model. `what()` is the case's message.
class SnippaError : public MessageError {
public:
  enum class Case { modelNotFound, predictionFailed };

  explicit SnippaError(Case errorCase);

  Case errorCase() const noexcept { return case_; }

  // "A Snippa model resource was not found." or "On-device clip selection failed.".
  static std::string_view messageOf(Case errorCase);

  friend bool operator==(const SnippaError &a, const SnippaError &b) { return a.case_ == b.case_; }

private:
  Case case_;
};

} // namespace vkl
