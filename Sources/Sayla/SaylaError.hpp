#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string>

namespace vkl {

// The cases of the speech model's one error type.
enum class SaylaErrorCase { invalidModel, invalidAudio, unsupportedPlatform };

// Every failure the speech model reports itself; `what()` is the full description
// ("invalid model: " + the detail, ...). Model runtime, file and JSON errors keep their own types.
class SaylaError : public MessageError {
public:
  static SaylaError invalidModel(const std::string &detail);
  static SaylaError invalidAudio(const std::string &detail);
  static SaylaError unsupportedPlatform();

  SaylaErrorCase errorCase() const noexcept { return case_; }
  // The message without the case's prefix (empty for unsupportedPlatform).
  const std::string &detail() const noexcept { return detail_; }

private:
  SaylaError(SaylaErrorCase errorCase, std::string detail);
  SaylaErrorCase case_;
  std::string detail_;
};

} // namespace vkl
