/*
 * Builds a hash table from piece bytes to piece ids and reads the file section that supplies the
 * piece bounds. readPieceSection yields offsets counted from the start of the file, so they fit
 * make when the whole file is its image. make checks the bounds before it hashes a piece, then
 * places each id by linear probing. Both find methods follow that same probe path until the bytes
 * match or an empty slot ends the search.
 */
#include "Blotti/VocabIndex.hpp"

#include <algorithm>
#include <cstring>

namespace vkl {
namespace {

constexpr std::uint64_t minimumTableSize = 16;

bool samePiece(const std::uint8_t *image, const std::int32_t *bounds, int a, int b) {
  auto lenA = bounds[a + 1] - bounds[a];
  auto lenB = bounds[b + 1] - bounds[b];
  // An empty image may be null, which memcmp must not see even for no bytes.
  return lenA == lenB &&
         (lenA == 0 || std::memcmp(image + bounds[a], image + bounds[b], lenA) == 0);
}

} // namespace

std::optional<VocabIndex> VocabIndex::make(std::vector<std::uint8_t> image,
                                           std::vector<std::int32_t> bounds) {
  if (bounds.size() < 2) {
    return std::nullopt;
  }
  // The loaders only hand over ascending bounds inside the image; refuse anything else rather
  // than read outside it.
  if (bounds.front() < 0) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    if (bounds[i] < bounds[i - 1]) {
      return std::nullopt;
    }
  }
  if (static_cast<std::uint64_t>(bounds.back()) > image.size()) {
    return std::nullopt;
  }
  const std::uint64_t pieces = bounds.size() - 1;
  std::uint64_t size = minimumTableSize;
  // Doubling from 16 keeps the size a power of two, so hash & mask is a valid slot. At least half
  // the slots stay empty, so each probe ends: 9 pieces need 18 slots and get 32.
  while (size < 2 * pieces) {
    size *= 2;
  }
  VocabIndex index;
  index.image = std::move(image);
  index.bounds = std::move(bounds);
  index.table.assign(size, -1);
  index.mask = size - 1;
  const auto *img = index.image.data();
  const auto *bnd = index.bounds.data();
  for (std::uint64_t i = 0; i < pieces; ++i) {
    auto id = static_cast<int>(i);
    auto slot = hash(img + bnd[id], bnd[id + 1] - bnd[id]) & index.mask;
    while (index.table[slot] != -1) {
      if (samePiece(img, bnd, index.table[slot], id)) {
        return std::nullopt;
      }
      slot = (slot + 1) & index.mask;
    }
    index.table[slot] = id;
  }
  return index;
}

// h must be the hash of these bytes with the default seed, as in make; another value starts the
// probe elsewhere and can miss a stored piece.
int VocabIndex::Lookup::find(std::uint64_t h, const std::uint8_t *bytes, std::size_t length) const {
  auto slot = h & mask;
  for (;;) {
    int id = table[slot];
    if (id < 0) {
      return -1;
    }
    auto start = bounds[id];
    if (static_cast<std::size_t>(bounds[id + 1] - start) == length &&
        (length == 0 || std::memcmp(image + start, bytes, length) == 0)) {
      return id;
    }
    slot = (slot + 1) & mask;
  }
}

std::optional<int> VocabIndex::find(const std::uint8_t *bytes, std::size_t length) const {
  int id = lookup().find(bytes, length);
  if (id < 0) {
    return std::nullopt;
  }
  return id;
}

std::optional<PieceSection> readPieceSection(const std::vector<std::uint8_t> &bytes,
                                             std::uint64_t offset, std::int64_t count) {
  if (count < 0) {
    return std::nullopt;
  }
  const std::uint64_t size = bytes.size();
  const auto n = static_cast<std::uint64_t>(count);
  auto left = [&](std::uint64_t at) { return at <= size ? size - at : 0; };

  PieceSection section;
  // Dividing the bytes left avoids an overflow in 4 * n, and returning here keeps a huge count
  // from reaching resize.
  if (left(offset) / 4 < n) {
    return std::nullopt;
  }
  section.scores.resize(n);
  for (std::uint64_t i = 0; i < n; ++i, offset += 4) {
    std::uint32_t bits = std::uint32_t(bytes[offset]) | (std::uint32_t(bytes[offset + 1]) << 8) |
                         (std::uint32_t(bytes[offset + 2]) << 16) |
                         (std::uint32_t(bytes[offset + 3]) << 24);
    std::memcpy(&section.scores[i], &bits, 4);
  }
  if (left(offset) / 2 < n) {
    return std::nullopt;
  }
  std::vector<std::uint16_t> lengths(n);
  for (std::uint64_t i = 0; i < n; ++i, offset += 2) {
    lengths[i] = static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
  }
  section.bounds.reserve(n + 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Bounds are 32-bit, so a start above INT32_MAX is refused before the cast.
    if (lengths[i] > left(offset) || offset > INT32_MAX) {
      return std::nullopt;
    }
    section.bounds.push_back(static_cast<std::int32_t>(offset));
    int scalarCount = 0;
    for (std::uint64_t b = offset; b < offset + lengths[i]; ++b) {
      // UTF-8 continuation bytes have the form 10xxxxxx, so counting the others counts scalars: C3
      // A9 adds one.
      if ((bytes[b] & 0xC0) != 0x80) {
        ++scalarCount;
      }
    }
    section.longestPieceScalars = std::max(section.longestPieceScalars, scalarCount);
    offset += lengths[i];
  }
  // The last piece may have moved the offset past INT32_MAX after the loop's own check.
  if (offset > INT32_MAX) {
    return std::nullopt;
  }
  section.bounds.push_back(static_cast<std::int32_t>(offset));
  return section;
}

} // namespace vkl
