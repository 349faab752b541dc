/*
 * Builds a store error's message from a table of fixed prefixes and suffixes, and separately
 * judges by text alone, without consulting the disk, whether a repository path is safe.
 */
#include "ModelStore/ModelStoreError.hpp"

#include <array>

namespace vkl {
namespace {

struct CaseText {
  ModelStoreError::Case errorCase;
  const char *prefix;
  const char *suffix;
};

// One row per case, in the order of the enumeration.
constexpr std::array<CaseText, ModelStoreError::caseCount> kCaseTexts = {{
    {ModelStoreError::Case::invalidResponse, "", ""},
    {ModelStoreError::Case::unsupportedPlatform, "model does not support ", ""},
    {ModelStoreError::Case::localFileMissing, "required local model file is missing: ", ""},
    {ModelStoreError::Case::notInRepo, "", " is not in the repo at that revision"},
    {ModelStoreError::Case::integrityCheckFailed, "integrity check failed for ", ""},
    {ModelStoreError::Case::io, "", ""},
    {ModelStoreError::Case::invalidSpec, "invalid model specification", ""},
}};
// A case inserted before invalidSpec without raising caseCount stops the build here. Row order is
// not checked, though messageFor indexes by it.
static_assert(static_cast<int>(ModelStoreError::Case::invalidSpec) + 1 ==
              ModelStoreError::caseCount);

std::string messageFor(ModelStoreError::Case errorCase, const std::string &text) {
  const CaseText &row = kCaseTexts[static_cast<std::size_t>(errorCase)];
  if (errorCase == ModelStoreError::Case::invalidSpec)
    return row.prefix;
  return row.prefix + text + row.suffix;
}

} // namespace

// The base is initialised first, so the message reads text before it is moved into text_.
ModelStoreError::ModelStoreError(Case errorCase, std::string text)
    : MessageError(messageFor(errorCase, text)), errorCase_(errorCase), text_(std::move(text)) {}

bool isSafeRelativePath(std::string_view path) {
  // Strips one slash only: "a//" becomes "a/", whose last piece is empty, and "/" becomes empty;
  // both are refused.
  if (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  if (path.empty() || path.front() == '/')
    return false;
  // NUL would cut the path short at the first system call and name another file.
  if (path.find_first_of(std::string_view("\t\n\r\0", 4)) != std::string_view::npos)
    return false;
  std::size_t start = 0;
  // For "a/../b" the first pass accepts "a" and sets start to 2; the second finds ".." and returns
  // false.
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..")
      return false;
    if (slash == std::string_view::npos)
      return true;
    start = slash + 1;
  }
}

} // namespace vkl
