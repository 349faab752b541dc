#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::pikto {

// The hashed n-gram view of a text for the emoji classifier: feature strings chosen by script
// family (whole words, character n-grams, Indic clusters, Hangul jamo), each hashed into
// buckets with signs and into one importance bucket. Stateless; every member is thread-safe and
// the same text always gives the same features.
class NGram {
public:
  // One row per feature, in feature order.
  struct Encoding {
    std::vector<std::vector<std::int32_t>> buckets; // nHashes bucket numbers per feature
    std::vector<std::vector<float>> signs;          // nHashes of +1 or -1 per feature
    std::vector<std::int32_t> importance;           // one importance bucket per feature
    bool operator==(const Encoding &) const = default;
  };

  // The seeds of the bucket hashes, in hash order.
  static constexpr std::array<std::uint64_t, 5> bucketSeeds = {
      0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL, 0x27d4eb2f165667c5ULL,
      0x85ebca77c2b2ae63ULL};
  static constexpr std::uint64_t importanceStart = 0x34a333336977afe8ULL;
  // 64-bit FNV-1a.
  static constexpr std::uint64_t hashBasis = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t hashPrime = 0x100000001b3ULL;
  // What a text without any feature is given: "w:" and one zero byte.
  static const std::string &fallbackFeature();

  // The first `maxFeatures` features of `text` (none when it is 0 or negative), hashed with the
  // first `nHashes` seeds. Bucket numbers are below `nBuckets`, importance buckets below
  // `nImportance`, both as signed 32-bit values (callers keep both at most 2^31). Throws
  // std::invalid_argument when `nHashes` is outside 0 … 5 or a bucket count is 0. Invalid UTF-8
  // is read as U+FFFD.
  static Encoding encode(std::string_view text, std::uint32_t nBuckets, int nHashes,
                         std::uint32_t nImportance, int maxFeatures);

  // The same rows written straight into row-major arrays: `buckets` and `signs` hold at least
  // maxFeatures × nHashes values, `importance` at least maxFeatures. Returns the number of
  // features F; the values after row F are left as they were. Throws as `encode`. Allocates
  // nothing per feature.
  static std::size_t encodeRows(std::string_view text, std::uint32_t nBuckets, int nHashes,
                                std::uint32_t nImportance, int maxFeatures,
                                std::span<std::int32_t> buckets, std::span<float> signs,
                                std::span<std::int32_t> importance);

  // Every feature string of `text` in order (before the cut to `maxFeatures`); never empty.
  static std::vector<std::string> features(std::string_view text);

  // NFKC, full lower-casing, then white space folded: runs of white-space characters become one
  // U+0020 and none is left at either end.
  static std::string normalize(std::string_view text);

  // The FNV-1a hash of `bytes` started from `start`.
  static std::uint64_t hash(std::string_view bytes, std::uint64_t start) {
    for (unsigned char b : bytes)
      start = (start ^ b) * hashPrime;
    return start;
  }
};

} // namespace vkl::pikto
