#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string_view>

namespace vkl {

// Failures of the topic model. `what()` is the case's message.
class TagoraError : public MessageError {
public:
  enum class Case { modelNotFound, predictionFailed };

  explicit TagoraError(Case errorCase);

  Case errorCase() const noexcept { return case_; }

  // "A Tagora model resource was not found." or "On-device topic tagging failed.".
  static std::string_view messageOf(Case errorCase);

  friend bool operator==(const TagoraError &a, const TagoraError &b) { return a.case_ == b.case_; }

private:
  Case case_;
};

} // namespace vkl
