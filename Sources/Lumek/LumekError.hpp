#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <stdexcept>
#include <string_view>

namespace vkl {

// Failures of the photo model. `what()` is the case's message.
class LumekError : public MessageError {
public:
  enum class Case { resourceMissing, invalidImage, predictionFailed };

  explicit LumekError(Case errorCase);

  Case errorCase() const noexcept { return case_; }

  // "An Lumek model resource was not found.", "Lumek could not read the image." or
  // "On-device photo analysis failed.".
  static std::string_view messageOf(Case errorCase);

  friend bool operator==(const LumekError &a, const LumekError &b) { return a.case_ == b.case_; }

private:
  Case case_;
};

namespace lumek {

// An analysis whose stop token was set; nothing of it is kept.
class Cancelled : public std::runtime_error {
public:
  Cancelled() : std::runtime_error("the analysis was cancelled") {}
};

} // namespace lumek
} // namespace vkl
