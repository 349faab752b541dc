#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// A version read from a tag, only to compare tags: "v1" is 1.0.0, "1.2" is 1.2.0.
struct SemanticVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  // One lower-case "v" may lead; then one to three "."-separated parts of ASCII digits only
  // (leading zeros allowed), each within signed 64 bits. Anything else (an upper-case "V", a
  // sign, a pre-release suffix, a fourth or empty part) is no version. Never throws.
  static std::optional<SemanticVersion> fromTag(const std::string &tag);

  auto operator<=>(const SemanticVersion &) const = default;
};

// What revision a model asks for: exactly one, or the highest of a major version at or above a
// lowest one. A value.
class RevisionRequirement {
public:
  enum class Kind { exact, from };

  static RevisionRequirement exact(std::string revision) {
    return {Kind::exact, std::move(revision)};
  }
  static RevisionRequirement from(std::string lowest) { return {Kind::from, std::move(lowest)}; }

  Kind kind() const noexcept { return kind_; }
  // The revision of `exact`, or the lowest version text of `from`.
  const std::string &text() const noexcept { return text_; }
  // The revision of `exact`; none for `from`.
  std::optional<std::string> exactRevision() const;

  // `exact(r)`: r when a candidate equals it. `from(lowest)`: the candidate, as listed, with the
  // greatest version of lowest's major that is not below lowest (the first of equal versions);
  // none when `lowest` is no version or nothing qualifies.
  std::optional<std::string> bestMatch(const std::vector<std::string> &candidates) const;

  bool operator==(const RevisionRequirement &) const = default;

private:
  RevisionRequirement(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

} // namespace vkl
