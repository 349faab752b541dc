#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vkl {

// An open-addressing hash index over the pieces of a vocabulary file. The file image is the only
// copy of the pieces: piece i is image[bounds[i] ..< bounds[i + 1]]. Immutable once built, so
// lookups may run on several threads.
struct VocabIndex {
  std::vector<std::uint8_t> image;
  std::vector<std::int32_t> bounds;
  std::vector<std::int32_t> table; // piece ids; -1 marks an empty slot
  std::uint64_t mask = 0;          // table size - 1

  // 64-bit FNV-1a.
  static constexpr std::uint64_t hashBasis = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t hashPrime = 0x100000001b3ULL;
  static std::uint64_t hash(const std::uint8_t *bytes, std::size_t length,
                            std::uint64_t seed = hashBasis) {
    for (std::size_t i = 0; i < length; ++i) {
      seed = (seed ^ bytes[i]) * hashPrime;
    }
    return seed;
  }

  // Builds the index. Nothing when fewer than 2 bounds are given, when two pieces have identical
  // bytes, or when the bounds do not lie ascending inside the image.
  static std::optional<VocabIndex> make(std::vector<std::uint8_t> image,
                                        std::vector<std::int32_t> bounds);

  int pieceCount() const { return static_cast<int>(bounds.size()) - 1; }

  // A borrowed view for the duration of one segmentation; it must not outlive the index.
  struct Lookup {
    const std::uint8_t *image;
    const std::int32_t *bounds;
    const std::int32_t *table;
    std::uint64_t mask;

    // The id of the piece whose bytes equal bytes[0 ..< length], given their hash, or -1.
    int find(std::uint64_t hash, const std::uint8_t *bytes, std::size_t length) const;
    int find(const std::uint8_t *bytes, std::size_t length) const {
      return find(VocabIndex::hash(bytes, length), bytes, length);
    }
  };
  Lookup lookup() const { return {image.data(), bounds.data(), table.data(), mask}; }

  // The id of the piece with exactly these bytes, or nothing.
  std::optional<int> find(const std::uint8_t *bytes, std::size_t length) const;
};

// Scores, bounds and the longest piece (in scalars) of the piece section shared by the
// vocabulary file formats: n float32 scores, n u16 lengths, then the pieces' bytes.
struct PieceSection {
  std::vector<float> scores;
  std::vector<std::int32_t> bounds; // n + 1 absolute offsets into the file
  int longestPieceScalars = 1;
};

// Reads the piece section of `bytes` starting at `offset` for `count` pieces (little-endian),
// with every read checked against the bytes left. Nothing when a table or a piece runs past the
// end. Bytes after the last piece are left for the caller to judge (bounds.back() is its end).
std::optional<PieceSection> readPieceSection(const std::vector<std::uint8_t> &bytes,
                                             std::uint64_t offset, std::int64_t count);

} // namespace vkl
