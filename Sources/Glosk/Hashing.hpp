#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace vkl::glosk {

// Hashing of character n-grams into buckets. All functions are pure and thread-safe.
struct Hashing {
  static constexpr std::uint32_t offsetBasis = 2166136261u;
  static constexpr std::uint32_t prime = 16777619u;
  // A default set of orders; ranking always uses the model's own.
  static const std::vector<std::int64_t> ngramOrders;

  // 32-bit FNV-1a with one step per Unicode scalar (é is one step with 0xE9). Invalid UTF-8 is
  // hashed as repaired (U+FFFD).
  static std::uint32_t fnv1a(std::string_view text);

  // Bucket index -> number of n-grams of `text` that fell into it. Words are split at U+0020
  // only and marked "^" … "$"; each order n counts every n-scalar window of each marked word.
  // `numBuckets` must be 1 … 4294967295.
  static std::map<std::uint32_t, std::int64_t>
  buckets(std::string_view text, std::int64_t numBuckets, const std::vector<std::int64_t> &orders);

  // The same counts as (bucket, count) pairs in ascending bucket order.
  static std::vector<std::pair<std::uint32_t, std::int64_t>>
  sortedBuckets(std::string_view text, std::int64_t numBuckets,
                const std::vector<std::int64_t> &orders);
};

} // namespace vkl::glosk
