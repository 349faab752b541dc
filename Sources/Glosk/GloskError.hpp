#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <cstdint>
#include <string>

namespace vkl::glosk {

// Failures of loading the text-language model. `what()` is the case's message.
class GloskError : public MessageError {
public:
  enum class Case { malformedMetadata, weightsSizeMismatch, bundledModelMissing };

  // "glosk_meta.json is missing or malformed: " followed by `detail`.
  static GloskError malformedMetadata(const std::string &detail);
  // "weights file is <actual> bytes, expected <expected> for this metadata".
  static GloskError weightsSizeMismatch(std::int64_t expected, std::int64_t actual);
  // "the bundled model resources are missing from the package bundle".
  static GloskError bundledModelMissing();

  Case errorCase() const noexcept { return case_; }
  // The reader's detail of `malformedMetadata`, else empty.
  const std::string &detail() const noexcept { return detail_; }
  // The byte counts of `weightsSizeMismatch`, else 0.
  std::int64_t expectedSize() const noexcept { return expected_; }
  std::int64_t actualSize() const noexcept { return actual_; }

private:
  GloskError(Case errorCase, std::string detail, std::int64_t expected, std::int64_t actual);

  Case case_;
  std::string detail_;
  std::int64_t expected_ = 0;
  std::int64_t actual_ = 0;
};

} // namespace vkl::glosk
