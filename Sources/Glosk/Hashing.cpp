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

// Every n-gram hash of one marked word, appended to `out`.
void hashMarkedWord(const std::vector<char32_t> &marked, const std::vector<std::int64_t> &orders,
                    std::uint32_t numBuckets, std::vector<std::uint32_t> &out) {
  const auto length = static_cast<std::int64_t>(marked.size());
  for (std::int64_t n : orders) {
    if (n < 0 || length < n) {
      continue;
    }
    for (std::int64_t i = 0; i + n <= length; ++i) {
      std::uint32_t hash = Hashing::offsetBasis;
      for (std::int64_t k = i; k < i + n; ++k) {
        hash = (hash ^ static_cast<std::uint32_t>(marked[static_cast<std::size_t>(k)])) *
               Hashing::prime;
      }
      out.push_back(hash % numBuckets);
    }
  }
}

} // namespace

const std::vector<std::int64_t> Hashing::ngramOrders{1, 2, 3, 4, 5};

std::uint32_t Hashing::fnv1a(std::string_view text) {
  std::uint32_t hash = offsetBasis;
  for (char32_t c : scalarsOf(text)) {
    hash = (hash ^ static_cast<std::uint32_t>(c)) * prime;
  }
  return hash;
}

std::vector<std::pair<std::uint32_t, std::int64_t>>
Hashing::sortedBuckets(std::string_view text, std::int64_t numBuckets,
                       const std::vector<std::int64_t> &orders) {
  std::vector<std::pair<std::uint32_t, std::int64_t>> counts;
  if (text.empty() || numBuckets < 1 || numBuckets > 4294967295) {
    return counts;
  }
  const auto b = static_cast<std::uint32_t>(numBuckets);
  const std::vector<char32_t> scalars = scalarsOf(text);
  std::vector<std::uint32_t> hashes;
  std::vector<char32_t> marked;
  forEachMarkedWord(scalars, marked, [&](const std::vector<char32_t> &word) {
    hashMarkedWord(word, orders, b, hashes);
  });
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
