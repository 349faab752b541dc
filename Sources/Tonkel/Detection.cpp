/*
 * Maps classifier codes to reported ones and judges a finished list of candidates. The members of
 * `Detection` look only at the first two entries, so `candidates` must already be sorted, most
 * likely first. Confusable languages are held as reported codes: "nb" has to become "no" before
 * the check recognises it.
 */
#include "Tonkel/Detection.hpp"

#include <algorithm>
#include <set>

namespace vkl::tonkel {
namespace {

struct Alias {
  std::string_view classifierCode;
  std::string_view reported;
};

constexpr Alias kLanguageAliases[] = {
    {"tl", "fil"},
    {"nb", "no"},
    {"yue", "zh"},
};

constexpr std::string_view kConfusableLanguages[] = {"no", "sv", "da"};

} // namespace

// Without an alias the result views the caller's own characters, so it must not outlive them.
std::string_view reportedLanguage(std::string_view code) {
  for (const Alias &alias : kLanguageAliases)
    if (alias.classifierCode == code)
      return alias.reported;
  return code;
}

bool isConfusableLanguage(std::string_view code) {
  return std::find(std::begin(kConfusableLanguages), std::end(kConfusableLanguages), code) !=
         std::end(kConfusableLanguages);
}

// Repeats are judged after mapping: {"nb", "no", "tl"} gives {"no", "fil"}.
std::vector<std::string> canonicalLanguages(const std::vector<std::string> &codes) {
  std::vector<std::string> reported;
  std::set<std::string, std::less<>> seen;
  for (const std::string &code : codes) {
    std::string mapped(reportedLanguage(code));
    if (seen.insert(mapped).second)
      reported.push_back(std::move(mapped));
  }
  return reported;
}

std::optional<std::string> Detection::language() const {
  if (candidates.empty())
    return std::nullopt;
  return candidates.front().language;
}

double Detection::confidence() const {
  return candidates.empty() ? 0 : candidates.front().probability;
}

bool Detection::isReliable() const {
  if (candidates.empty() || isConfusableLanguage(candidates.front().language))
    return false;
  const double second = candidates.size() > 1 ? candidates[1].probability : 0;
  return candidates.front().probability - second >= reliableMargin;
}

} // namespace vkl::tonkel
