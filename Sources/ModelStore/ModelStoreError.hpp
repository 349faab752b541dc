#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string>
#include <string_view>

namespace vkl {

// The model store's one error type. `what()` is the case's message with its text filled in.
class ModelStoreError : public MessageError {
public:
  enum class Case {
    invalidResponse,      // the text unchanged
    unsupportedPlatform,  // "model does not support " + text
    localFileMissing,     // "required local model file is missing: " + text
    notInRepo,            // text + " is not in the repo at that revision"
    integrityCheckFailed, // "integrity check failed for " + text
    io,                   // the text unchanged
    invalidSpec,          // "invalid model specification"
  };
  static constexpr int caseCount = 7;

  ModelStoreError(Case errorCase, std::string text);

  static ModelStoreError invalidResponse(std::string text) {
    return {Case::invalidResponse, std::move(text)};
  }
  static ModelStoreError unsupportedPlatform(std::string platform) {
    return {Case::unsupportedPlatform, std::move(platform)};
  }
  static ModelStoreError localFileMissing(std::string path) {
    return {Case::localFileMissing, std::move(path)};
  }
  static ModelStoreError notInRepo(std::string repoAndFile) {
    return {Case::notInRepo, std::move(repoAndFile)};
  }
  static ModelStoreError integrityCheckFailed(std::string detail) {
    return {Case::integrityCheckFailed, std::move(detail)};
  }
  static ModelStoreError io(std::string text) { return {Case::io, std::move(text)}; }
  static ModelStoreError invalidSpec() { return {Case::invalidSpec, {}}; }

  Case errorCase() const noexcept { return errorCase_; }
  // The text the case carries (empty for `invalidSpec`).
  const std::string &text() const noexcept { return text_; }

private:
  Case errorCase_;
  std::string text_;
};

// The safe-path rule for repository-relative paths taken from declarations, listings and
// manifests: one final "/" is allowed; an empty text, a leading "/", an empty, "." or ".." piece,
// a tab, LF, CR or NUL byte make it unsafe. Pure; thread-safe.
bool isSafeRelativePath(std::string_view path);

} // namespace vkl
