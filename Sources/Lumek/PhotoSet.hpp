#pragma once

#include "Lumek/Analysis.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// Questions about a set of analysed photos; photos are named by their index in the list given.
// No state, no failures: any thread may call these at any time.
namespace vkl::lumek {

// [eyes open (1 or 0), area-weighted face quality rounded to 0.1 (0.5 without confident faces),
// keeper]; a greater vector (compared lexicographically) is the better photo.
std::vector<double> rank(const Analysis &analysis);

// The first photo with the greatest ranking vector; absent for an empty list.
std::optional<std::int64_t> best(const std::vector<Analysis> &analyses);

struct SimilarPhoto {
  std::int64_t index = 0;
  double similarity = 0;
  friend bool operator==(const SimilarPhoto &, const SimilarPhoto &) = default;
};

// The photos whose embedding is as long as the query's, most similar first (ties by index, NaN
// last), at most max(limit, 0) of them.
std::vector<SimilarPhoto> similar(const Analysis &query, const std::vector<Analysis> &analyses,
                                  std::int64_t limit);

// Near-duplicate groups of two or more, each best photo first, groups by their first index.
// With `dates` only photos that have a time take part, compared within the anchor's windows.
std::vector<std::vector<std::int64_t>>
duplicates(const std::vector<Analysis> &analyses,
           const std::optional<std::vector<std::optional<double>>> &dates = std::nullopt);

} // namespace vkl::lumek
