#pragma once

#include <cstdint>
#include <vector>

namespace vkl::dorvik {

// Agglomerative clustering of voice vectors by average linkage over cosine distances. Pure
// functions; thread-safe.
namespace AverageLinkage {

struct Merge {
  std::int64_t kept;    // the cluster (its first embedding's index) that stays
  std::int64_t removed; // the cluster merged into it
  float distance;
  bool operator==(const Merge &) const = default;
};

// The merges in order: each time the active pair (i < j, scanned i then j) with the smallest
// distance 1 − dot (over the shorter vector), the earliest pair on ties, until no pair lies
// strictly below 1 − `cosine`; merged distances are the size-weighted averages, in single
// precision. Keeps one single-precision distance per pair (N × (N − 1) / 2) and takes time
// that grows as N² for the vectors of a recording; throws std::bad_alloc when that table does
// not fit.
std::vector<Merge> merges(const std::vector<std::vector<float>> &embeddings, float cosine);

// One cluster number per embedding, numbered by first appearance.
std::vector<std::int64_t> cluster(const std::vector<std::vector<float>> &embeddings, float cosine);

} // namespace AverageLinkage

} // namespace vkl::dorvik
