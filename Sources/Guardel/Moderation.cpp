/*
 * Implements the plain values around the network: parsing raw option numbers, reducing regions to
 * one score, converting regions to and from JSON, and reaching the verdict.
 */
#include "Guardel/Moderation.hpp"

#include "JSON/JSONFields.hpp"

#include <algorithm>
#include <cmath>

namespace vkl::guardel {

std::optional<Policy> policyFromRawValue(long long rawValue) {
  // Searching the known cases keeps a number such as 7 from being cast to a policy that does not
  // exist.
  for (Policy policy : kAllPolicies)
    if (static_cast<long long>(policy) == rawValue)
      return policy;
  return std::nullopt;
}

std::optional<Quality> qualityFromRawValue(long long rawValue) {
  for (Quality quality : kAllQualities)
    if (static_cast<long long>(quality) == rawValue)
      return quality;
  return std::nullopt;
}

// NaN or infinity becomes 0.5, while 1.5 stays 1.5.
Options::Options(double threshold, Policy policy, Quality quality)
    : threshold(std::isfinite(threshold) ? threshold : defaultThreshold), policy(policy),
      quality(quality) {}

double Regions::score(Policy policy) const {
  // With nipples 0.9, genitals 0.2 and the rest 0.1, `allowTopless` gives 0.2 and `standard` 0.9.
  const double withoutNipples = std::max({genitals, buttocks, nude, sexAct});
  return policy == Policy::allowTopless ? withoutNipples : std::max(nipples, withoutNipples);
}

nlohmann::json toJSON(const Regions &regions) {
  return nlohmann::json{{"nipples", regions.nipples},
                        {"genitals", regions.genitals},
                        {"buttocks", regions.buttocks},
                        {"nude", regions.nude},
                        {"sexAct", regions.sexAct}};
}

Regions regionsFromJSON(const nlohmann::json &object) {
  return Regions{json::numberField(object, "nipples"), json::numberField(object, "genitals"),
                 json::numberField(object, "buttocks"), json::numberField(object, "nude"),
                 json::numberField(object, "sexAct")};
}

// `isNSFW` reads the member `score`, so `score` must stay declared before it. A score of 0.5 at
// threshold 0.5 is flagged.
Moderation::Moderation(const Regions &regions, const Options &options)
    : score(regions.score(options.policy)), isNSFW(score >= options.threshold), regions(regions) {}

} // namespace vkl::guardel
