/*
 * Turns tag text into comparable versions and picks the tag that meets a revision requirement. The
 * requirement's text and the candidates go through the same parser, so both sides follow one
 * grammar and compare as numbers, not strings. Text that does not parse gives an empty optional,
 * so an odd tag is skipped rather than ending the search.
 */
#include "ModelStore/Revision.hpp"

#include <limits>

namespace vkl {
namespace {

constexpr std::size_t kMaxVersionParts = 3;

std::optional<std::int64_t> parseDigits(const std::string &part) {
  if (part.empty())
    return std::nullopt;
  std::int64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const int digit = c - '0';
    // Checked before multiplying, because signed overflow is undefined: after 922337203685477580 a
    // 7 still fits and an 8 is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

} // namespace

std::optional<SemanticVersion> SemanticVersion::fromTag(const std::string &tag) {
  std::string text = tag;
  if (!text.empty() && text.front() == 'v')
    text.erase(0, 1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // Empty pieces are kept, so "1..2" gives "1", "" and "2", and parseDigits then refuses the
    // middle one.
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  if (parts.empty() || parts.size() > kMaxVersionParts)
    return std::nullopt;
  std::int64_t numbers[kMaxVersionParts] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::optional<std::int64_t> number = parseDigits(parts[i]);
    if (!number)
      return std::nullopt;
    numbers[i] = *number;
  }
  return SemanticVersion{numbers[0], numbers[1], numbers[2]};
}

std::optional<std::string> RevisionRequirement::exactRevision() const {
  if (kind_ == Kind::exact)
    return text_;
  return std::nullopt;
}

std::optional<std::string>
RevisionRequirement::bestMatch(const std::vector<std::string> &candidates) const {
  if (kind_ == Kind::exact) {
    for (const std::string &candidate : candidates)
      if (candidate == text_)
        return candidate;
    return std::nullopt;
  }
  const std::optional<SemanticVersion> lowest = SemanticVersion::fromTag(text_);
  if (!lowest)
    return std::nullopt;
  std::optional<std::string> best;
  SemanticVersion bestVersion;
  for (const std::string &candidate : candidates) {
    const std::optional<SemanticVersion> version = SemanticVersion::fromTag(candidate);
    // With lowest "1.2", "1.10" passes, while "1.1.9" is too low and "2.0" has another major.
    if (!version || version->major != lowest->major || *version < *lowest)
      continue;
    // Strictly greater only, so the first of equal versions stays.
    if (!best || *version > bestVersion) {
      best = candidate;
      bestVersion = *version;
    }
  }
  return best;
}

} // namespace vkl
