/*
 * Counts a text's n-grams per hash bucket. `sortedBuckets` decodes the text, collects one bucket
 * number per n-gram through the shared word and gram walkers, then sorts and tallies them;
 * `buckets` only turns that result into a map.
 */
#include "Glosk/Hashing.hpp"

#include "Glosk/Internal/MarkedWords.hpp"

#include <algorithm>
#include <string>

namespace vkl::glosk {
namespace {

std::vector<char32_t> scalarsOf(std::string_view text) {
  std::vector<char32_t> scalars;
  decodeScalars(text, scalars);
  return scalars;
}

} // namespace

const std::vector<std::int64_t> Hashing::ngramOrders{1, 2, 3, 4, 5};

std::uint32_t Hashing::fnv1a(std::string_view text) {
  std::uint32_t hash = offsetBasis;
  for (char32_t c : scalarsOf(text)) {
    // Unsigned arithmetic wraps modulo 2^32, as FNV-1a requires. Empty text returns `offsetBasis`.
    hash = (hash ^ static_cast<std::uint32_t>(c)) * prime;
  }
  return hash;
}

std::vector<std::pair<std::uint32_t, std::int64_t>>
Hashing::sortedBuckets(std::string_view text, std::int64_t numBuckets,
                       const std::vector<std::int64_t> &orders) {
  std::vector<std::pair<std::uint32_t, std::int64_t>> counts;
  // An unusable bucket count yields no counts. This also keeps the cast below exact and the modulo
  // in `forEachGram` away from zero.
  if (text.empty() || numBuckets < 1 || numBuckets > 4294967295) {
    return counts;
  }
  const auto b = static_cast<std::uint32_t>(numBuckets);
  const std::vector<char32_t> scalars = scalarsOf(text);
  std::vector<std::uint32_t> hashes;
  std::vector<char32_t> marked;
  forEachMarkedWord(scalars, marked, [&](const std::vector<char32_t> &word) {
    forEachGram(word, orders, b,
                [&](std::uint32_t bucket, std::size_t, std::size_t) { hashes.push_back(bucket); });
  });
  // Sorting puts equal buckets side by side, so comparing with the last pair is enough: 7, 3, 7
  // becomes (3, 1), (7, 2).
  std::sort(hashes.begin(), hashes.end());
  for (std::uint32_t h : hashes) {
    if (!counts.empty() && counts.back().first == h) {
      ++counts.back().second;
    } else {
      counts.emplace_back(h, 1);
    }
  }
  return counts;
}

std::map<std::uint32_t, std::int64_t> Hashing::buckets(std::string_view text,
                                                       std::int64_t numBuckets,
                                                       const std::vector<std::int64_t> &orders) {
  const auto sorted = sortedBuckets(text, numBuckets, orders);
  return {sorted.begin(), sorted.end()};
}

} // namespace vkl::glosk
