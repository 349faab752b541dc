#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>

// The vocabulary of the moderation model: options, region probabilities and the verdict. Plain
// values, free to pass between threads.
namespace vkl::guardel {

// Which regions count toward the score.
enum class Policy { standard = 0, allowTopless = 1 };
// How many crops are scored: 1, 4 or 8.
enum class Quality { fast = 0, balanced = 1, accurate = 2 };

inline constexpr std::array<Policy, 2> kAllPolicies{Policy::standard, Policy::allowTopless};
inline constexpr std::array<Quality, 3> kAllQualities{Quality::fast, Quality::balanced,
                                                      Quality::accurate};

// The case of a raw value, or absent for any other integer.
std::optional<Policy> policyFromRawValue(long long rawValue);
std::optional<Quality> qualityFromRawValue(long long rawValue);

struct Options {
  static constexpr double defaultThreshold = 0.5;

  // A result is flagged when its score is at least this.
  double threshold;
  Policy policy;
  Quality quality;

  // A threshold that is not finite becomes 0.5; any other value is kept as given (no clamping).
  Options(double threshold, Policy policy, Quality quality);
  bool operator==(const Options &) const = default;
};

// The highest probability any crop gave each region.
struct Regions {
  double nipples;
  double genitals;
  double buttocks;
  double nude;
  double sexAct;

  // `standard`: the largest of all five; `allowTopless`: the largest without `nipples`.
  double score(Policy policy) const;
  bool operator==(const Regions &) const = default;
};

// {"nipples", "genitals", "buttocks", "nude", "sexAct"} with number values.
nlohmann::json toJSON(const Regions &regions);
// Requires all five keys with number values; throws the strict field readers' errors otherwise.
Regions regionsFromJSON(const nlohmann::json &object);

struct Moderation {
  double score; // regions.score(options.policy)
  bool isNSFW;  // score ≥ threshold (a NaN on either side gives false)
  Regions regions;

  Moderation(const Regions &regions, const Options &options);
  bool operator==(const Moderation &) const = default;
};

} // namespace vkl::guardel
