#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <stdexcept>
#include <string_view>

namespace vkl {

// Failures of the moderation model. `what()` is the case's message.
class GuardelError : public MessageError {
public:
  enum class Case { resourceMissing, invalidImage, predictionFailed };

  explicit GuardelError(Case errorCase);

  Case errorCase() const noexcept { return case_; }

  // "A Guardel model resource was not found.", "Guardel could not read the image." or
  // "On-device NSFW detection failed.".
  static std::string_view messageOf(Case errorCase);

  friend bool operator==(const GuardelError &a, const GuardelError &b) {
    return a.case_ == b.case_;
  }

private:
  Case case_;
};

namespace guardel {

// An analysis whose stop token was set; nothing of it is kept.
class Cancelled : public std::runtime_error {
public:
  Cancelled() : std::runtime_error("the analysis was cancelled") {}
};

} // namespace guardel
} // namespace vkl
