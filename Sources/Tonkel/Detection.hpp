#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::tonkel {

// One candidate language of a recording.
struct LanguagePrediction {
  std::string language; // a reported code ("en", "fil", "no" …)
  double probability = 0;

  const std::string &id() const { return language; }
  bool operator==(const LanguagePrediction &) const = default;
};

// What identification found: at most five candidates, most likely first, and how many windows
// were classified.
struct Detection {
  // The least lead of the first candidate over the second that counts as reliable.
  static constexpr double reliableMargin = 0.25;

  std::vector<LanguagePrediction> candidates;
  std::int64_t windows = 0;

  // The first candidate's language; none without candidates.
  std::optional<std::string> language() const;
  // The first candidate's probability; 0 without candidates.
  double confidence() const;
  // False without candidates or when the first is a language easily confused with its
  // neighbours ("no", "sv", "da"); otherwise whether it leads the second (0 when alone) by at
  // least `reliableMargin`.
  bool isReliable() const;

  bool operator==(const Detection &) const = default;
};

// The code reported for a classifier code: "tl" as "fil", "nb" as "no", "yue" as "zh", any other
// as itself.
std::string_view reportedLanguage(std::string_view code);

// Whether a reported code is never called reliable ("no", "sv", "da").
bool isConfusableLanguage(std::string_view code);

// The reported codes of `codes`, repeats dropped (the first kept), in input order.
std::vector<std::string> canonicalLanguages(const std::vector<std::string> &codes);

} // namespace vkl::tonkel
