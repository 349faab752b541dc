#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string>

namespace vkl {

// Failures of the speech-enhancement model. Each case carries a detail text; `what()` is the
// case's message built around it.
class SonvelError : public MessageError {
public:
  enum class Case { inferenceFailed, modelMissing };

  SonvelError(Case errorCase, std::string detail);

  static SonvelError inferenceFailed(std::string detail) {
    return SonvelError(Case::inferenceFailed, std::move(detail));
  }
  static SonvelError modelMissing(std::string detail) {
    return SonvelError(Case::modelMissing, std::move(detail));
  }

  Case errorCase() const noexcept { return case_; }
  const std::string &detail() const noexcept { return detail_; }

  // "On-device speech enhancement failed: <detail>." or
  // "A Sonvel model resource was not found: <detail>.".
  static std::string messageOf(Case errorCase, const std::string &detail);

private:
  Case case_;
  std::string detail_;
};

} // namespace vkl
