#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string_view>

namespace vkl {

// Failures of the redaction model. `what()` is the case's message.
class BlottiError : public MessageError {
public:
  enum class Case { resourceMissing, predictionFailed };

  explicit BlottiError(Case errorCase);

  Case errorCase() const noexcept { return case_; }

  // The message of a case: "A Blotti model resource was not found." or
  // "On-device PII detection failed.".
  static std::string_view messageOf(Case errorCase);

  friend bool operator==(const BlottiError &a, const BlottiError &b) { return a.case_ == b.case_; }

private:
  Case case_;
};

} // namespace vkl
