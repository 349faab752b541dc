#pragma once

#include "Lumek/Records.hpp"
#include "Lumek/Tag.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vkl::lumek {

// Tag confidences, normally 0 to 1; a tag the map lacks has no confidence.
using TagMap = std::map<Tag, double>;

// The confidence a caller demands of a tag.
enum class Level { recommended, strict };

// 0.5 for recommended, 0.9 for strict.
double cutoff(Level level) noexcept;

struct Scores {
  double aesthetic = 0;
  double keeper = 0;
  double cover = 0;
  friend bool operator==(const Scores &, const Scores &) = default;
};

// When two photos count as near-duplicates.
struct DuplicateRule {
  double similarity = 0;          // least embedding dot product
  double windowSeconds = 0;       // largest capture-time gap
  double windowSecondsPeople = 0; // the same when either photo shows people
  friend bool operator==(const DuplicateRule &, const DuplicateRule &) = default;
};

struct Face {
  Box box;
  double detectionConfidence = 0;
  std::vector<Point> landmarks;
  Pose pose;
  double quality = 0;
  TagMap confidences;

  std::optional<double> confidence(const Tag &tag) const;
  // The confidence (0 when absent) is at least the level's cutoff; NaN never is.
  bool has(const Tag &tag, Level level) const;
};

// One analysis of one photo. An absent list and an empty one are different values.
struct Analysis {
  std::string model;
  std::int64_t width = 0;
  std::int64_t height = 0;
  TagMap confidences;
  std::optional<Tag> kind;
  std::optional<Scores> scores;
  std::optional<std::int64_t> rotation;
  std::optional<std::vector<float>> embedding;
  std::optional<std::vector<Detection>> people;
  std::optional<std::vector<Detection>> pets;
  std::optional<std::vector<Face>> faces;
  std::optional<std::vector<Crop>> crops;
  std::optional<Details> details; // never written to JSON, never read from it
  std::optional<DuplicateRule> duplicates;

  std::optional<double> confidence(const Tag &tag) const;
  bool has(const Tag &tag, Level level) const;
  // Tags at or above the level's cutoff, most confident first, equal confidences by id.
  std::vector<Tag> tags(Level level) const;
  // The first crop whose pixel aspect is within a factor 1.1 of `aspect` (width over height),
  // else the first crop reshaped to `aspect` inside the image; absent without crops or for an
  // aspect that is not positive.
  std::optional<Box> bestCrop(double aspect) const;
  // The plain dot product of the embeddings; absent when either is absent or lengths differ.
  std::optional<double> similarity(const Analysis &other) const;
};

// Σ a[i] × b[i] with every product and the running sum in single precision, in index order,
// widened at the end; the lengths must match. 0 for two empty vectors.
double dotProduct(std::span<const float> a, std::span<const float> b) noexcept;

// Tag map ↔ the map from tag id to confidence that is written.
std::map<std::string, double> untagged(const TagMap &map);
TagMap tagged(const std::map<std::string, double> &map);

// JSON forms; reading throws nlohmann::json::exception with nothing read for a missing required
// key or another type. Writing keeps non-finite numbers, which `writeJSON` then refuses.
void to_json(nlohmann::json &json, const Scores &scores);
void from_json(const nlohmann::json &json, Scores &scores);
void to_json(nlohmann::json &json, const DuplicateRule &rule);
void from_json(const nlohmann::json &json, DuplicateRule &rule);
void to_json(nlohmann::json &json, const Face &face);
void from_json(const nlohmann::json &json, Face &face);
void to_json(nlohmann::json &json, const Analysis &analysis);
void from_json(const nlohmann::json &json, Analysis &analysis);

} // namespace vkl::lumek

template <> struct std::hash<vkl::lumek::Scores> {
  std::size_t operator()(const vkl::lumek::Scores &s) const noexcept {
    std::size_t seed = 0;
    for (double v : {s.aesthetic, s.keeper, s.cover})
      vkl::lumek::hashCombine(seed, vkl::lumek::hashDouble(v));
    return seed;
  }
};
template <> struct std::hash<vkl::lumek::DuplicateRule> {
  std::size_t operator()(const vkl::lumek::DuplicateRule &r) const noexcept {
    std::size_t seed = 0;
    for (double v : {r.similarity, r.windowSeconds, r.windowSecondsPeople})
      vkl::lumek::hashCombine(seed, vkl::lumek::hashDouble(v));
    return seed;
  }
};
