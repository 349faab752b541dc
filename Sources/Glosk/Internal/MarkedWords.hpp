#pragma once

// How a text becomes the marked words its n-grams are taken from, shared by the reference
// hashing and the embedding's fast path so that both always split the same way.

#include "Glosk/Hashing.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::glosk {

// The Unicode scalars of `text` in place of `out`'s contents; invalid UTF-8 is read as repaired
// (U+FFFD).
inline void decodeScalars(std::string_view text, std::vector<char32_t> &out) {
  std::string repaired;
  if (!isValidUTF8(text)) {
    repaired = repairUTF8(text);
    text = repaired;
  }
  out.clear();
  out.reserve(text.size());
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    out.push_back(nextScalar(p));
  }
}

// Calls visit(marked) for each word of `scalars`, split at U+0020 only, with `marked` holding
// "^", the word and "$". `marked` is the caller's buffer, reused from word to word.
template <class Visit>
void forEachMarkedWord(const std::vector<char32_t> &scalars, std::vector<char32_t> &marked,
                       Visit &&visit) {
  constexpr char32_t kSpace = U' ';
  constexpr char32_t kWordStart = U'^';
  constexpr char32_t kWordEnd = U'$';
  std::size_t i = 0;
  while (i < scalars.size()) {
    if (scalars[i] == kSpace) {
      ++i;
      continue;
    }
    marked.assign(1, kWordStart);
    while (i < scalars.size() && scalars[i] != kSpace) {
      marked.push_back(scalars[i++]);
    }
    marked.push_back(kWordEnd);
    visit(marked);
  }
}

// Calls visit(bucket, start, n) for every n-gram of a marked word, order by order: the n scalars
// from `start` of `marked`, hashed with FNV-1a into one of `numBuckets` buckets. Orders below 0
// or longer than the word have none.
template <class Visit>
void forEachGram(const std::vector<char32_t> &marked, const std::vector<std::int64_t> &orders,
                 std::uint32_t numBuckets, Visit &&visit) {
  const std::size_t length = marked.size();
  for (std::int64_t order : orders) {
    const auto n = static_cast<std::size_t>(order);
    if (order < 0 || length < n) {
      continue;
    }
    for (std::size_t i = 0; i + n <= length; ++i) {
      std::uint32_t hash = Hashing::offsetBasis;
      for (std::size_t k = i; k < i + n; ++k) {
        hash = (hash ^ static_cast<std::uint32_t>(marked[k])) * Hashing::prime;
      }
      visit(hash % numBuckets, i, n);
    }
  }
}

} // namespace vkl::glosk
