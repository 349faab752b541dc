// Average linkage that returns what the plain scan over all active pairs returns (the same
// merges, in the same order, with the same single-precision distances) in time that grows as
// N² for the vectors of a recording: each active cluster keeps its nearest later cluster in a
// heap, and only the merged cluster's row, and rows whose nearest may have moved, are scanned
// again.

#include "Dorvik/AverageLinkage.hpp"

#include "Dorvik/Voices.hpp"
#include "PlatformSupport/TargetClones.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

// The lane helpers are inlined into each instruction-set build below; the vector types never
// cross a call, so the ABI note about 32-byte vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vkl::dorvik {
namespace {

using Lanes = float __attribute__((vector_size(32)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);
// A tile of dot products: kTileRows vectors against kTileColumns, kept in registers.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileColumns = 2 * kLanes;
// Columns of transposed vectors visited together, about what a core's L2 cache holds.
constexpr std::size_t kPanelBytes = 128 * 1024;
// The weighted sums of distances up to this size cannot overflow for any cluster size; larger
// or non-finite distances take the plain scan, whose order of comparisons is the definition.
constexpr float kLargestSearchedDistance = 0x1p64f;
// A column's entries lie a row apart; fetching them this many rows ahead hides the wait.
constexpr std::size_t kPrefetchRows = 16;
constexpr float kNoPair = std::numeric_limits<float>::infinity();
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// One build for machines with AVX2 and one for any x86-64, chosen when the program starts; both
// compute the same operations in the same order.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VKL_LINKAGE_CLONES VKL_TARGET_CLONES("avx2", "default")
#else
#define VKL_LINKAGE_CLONES
#endif

[[gnu::always_inline]] inline Lanes load(const float *from) {
  Lanes lanes;
  std::memcpy(&lanes, from, sizeof lanes);
  return lanes;
}

[[gnu::always_inline]] inline void store(float *to, Lanes lanes) {
  std::memcpy(to, &lanes, sizeof lanes);
}

// d(i, j) for i < j, row after row: row i holds j = i + 1 … n − 1, so a row is contiguous.
class HalfTable {
public:
  explicit HalfTable(std::size_t n)
      : n_(n), values_(std::make_unique_for_overwrite<float[]>(n * (n - 1) / 2)), rowBase_(n) {
    for (std::size_t i = 0; i < n; ++i)
      rowBase_[i] =
          static_cast<std::ptrdiff_t>(i * (2 * n - i - 1) / 2) - static_cast<std::ptrdiff_t>(i + 1);
  }
  std::size_t size() const { return n_; }
  // Row i from column j on (i < j).
  float *from(std::size_t i, std::size_t j) {
    return values_.get() + rowBase_[i] + static_cast<std::ptrdiff_t>(j);
  }
  float &at(std::size_t i, std::size_t j) { return *from(i, j); }

private:
  std::size_t n_;
  std::unique_ptr<float[]> values_;
  std::vector<std::ptrdiff_t> rowBase_;
};

// The dots of vectors of one length, each summed from its first element on in single
// precision as the plain loop sums it: tiles of rows against transposed columns, the columns
// walked in panels that stay in cache.
VKL_LINKAGE_CLONES void fillEqualLength(HalfTable &table, const float *rows, const float *columns,
                                        std::size_t width, std::size_t stride) {
  const std::size_t n = table.size();
  const std::size_t panel =
      std::max(kTileColumns, kPanelBytes / (std::max<std::size_t>(width, 1) * sizeof(float)) /
                                 kTileColumns * kTileColumns);
  for (std::size_t panelStart = 0; panelStart < n; panelStart += panel) {
    const std::size_t panelEnd = std::min(n, panelStart + panel);
    for (std::size_t i0 = 0; i0 + 1 < panelEnd; i0 += kTileRows) {
      const std::size_t firstTile = std::max(panelStart, (i0 + 1) / kTileColumns * kTileColumns);
      for (std::size_t j0 = firstTile; j0 < panelEnd; j0 += kTileColumns) {
        Lanes dot[kTileRows][2] = {};
        for (std::size_t k = 0; k < width; ++k) {
          const Lanes low = load(columns + k * stride + j0);
          const Lanes high = load(columns + k * stride + j0 + kLanes);
          for (std::size_t r = 0; r < kTileRows; ++r) {
            const float a = rows[(i0 + r) * width + k];
            dot[r][0] = dot[r][0] + a * low;
            dot[r][1] = dot[r][1] + a * high;
          }
        }
        float out[kTileRows][kTileColumns];
        for (std::size_t r = 0; r < kTileRows; ++r) {
          store(out[r], dot[r][0]);
          store(out[r] + kLanes, dot[r][1]);
        }
        for (std::size_t r = 0; r < kTileRows && i0 + r < n; ++r) {
          const std::size_t i = i0 + r;
          for (std::size_t c = std::max(j0, i + 1) - j0; c < kTileColumns && j0 + c < n; ++c)
            table.at(i, j0 + c) = 1.0f - out[r][c];
        }
      }
    }
  }
}

// 1 − dot over the shorter of the two, for every pair.
void fillDistances(HalfTable &table, const std::vector<std::vector<float>> &embeddings) {
  const std::size_t n = embeddings.size();
  const std::size_t width = embeddings.front().size();
  const bool equal = std::all_of(embeddings.begin(), embeddings.end(),
                                 [&](const std::vector<float> &e) { return e.size() == width; });
  if (!equal) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        const std::size_t shorter = std::min(embeddings[i].size(), embeddings[j].size());
        float dot = 0;
        for (std::size_t k = 0; k < shorter; ++k)
          dot += embeddings[i][k] * embeddings[j][k];
        table.at(i, j) = 1.0f - dot;
      }
    return;
  }
  // Padding rows and columns are zeros whose dots are never stored.
  const std::size_t paddedRows = (n + kTileRows - 1) / kTileRows * kTileRows;
  const std::size_t stride = (n + kTileColumns - 1) / kTileColumns * kTileColumns;
  std::vector<float> rows(paddedRows * width, 0.0f);
  std::vector<float> columns(width * stride, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < width; ++k) {
      rows[i * width + k] = embeddings[i][k];
      columns[k * stride + i] = embeddings[i][k];
    }
  fillEqualLength(table, rows.data(), columns.data(), width, stride);
}

// Whether every distance is one that the nearest-neighbour search orders as the scan does.
bool searchable(HalfTable &table) {
  const std::size_t n = table.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const float *row = table.from(i, i + 1);
    for (std::size_t j = 0; j + i + 1 < n; ++j)
      if (!(std::fabs(row[j]) <= kLargestSearchedDistance))
        return false;
  }
  return true;
}

// The plain scan: every active pair, i then j ascending, for each merge.
std::vector<AverageLinkage::Merge> scanned(HalfTable &table, float bound) {
  const std::size_t n = table.size();
  std::vector<std::int64_t> size(n, 1);
  std::vector<bool> active(n, true);
  std::vector<AverageLinkage::Merge> result;
  const auto distance = [&](std::size_t x, std::size_t y) -> float & {
    return x < y ? table.at(x, y) : table.at(y, x);
  };
  while (true) {
    std::size_t a = kNone, b = kNone;
    float best = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!active[i])
        continue;
      for (std::size_t j = i + 1; j < n; ++j)
        if (active[j] && (a == kNone || table.at(i, j) < best)) {
          a = i;
          b = j;
          best = table.at(i, j);
        }
    }
    if (a == kNone || !(best < bound))
      return result;
    const auto sizeA = static_cast<float>(size[a]);
    const auto sizeB = static_cast<float>(size[b]);
    for (std::size_t k = 0; k < n; ++k)
      if (active[k] && k != a && k != b)
        distance(a, k) = (distance(a, k) * sizeA + distance(b, k) * sizeB) / (sizeA + sizeB);
    size[a] += size[b];
    active[b] = false;
    result.push_back({static_cast<std::int64_t>(a), static_cast<std::int64_t>(b), best});
  }
}

// Rows ordered by (key, row): the smallest first, the earlier row among equal keys.
class RowHeap {
public:
  explicit RowHeap(std::size_t n) : key_(n, kNoPair), position_(n, kNone) { heap_.reserve(n); }
  bool empty() const { return heap_.empty(); }
  std::size_t top() const { return heap_.front(); }
  float key(std::size_t row) const { return key_[row]; }

  // Inserts the row or moves it to its new key.
  void set(std::size_t row, float key) {
    key_[row] = key;
    if (position_[row] == kNone) {
      position_[row] = heap_.size();
      heap_.push_back(row);
    }
    up(position_[row]);
    down(position_[row]);
  }

  void remove(std::size_t row) {
    const std::size_t at = position_[row];
    if (at == kNone)
      return;
    position_[row] = kNone;
    const std::size_t last = heap_.back();
    heap_.pop_back();
    if (last == row)
      return;
    heap_[at] = last;
    position_[last] = at;
    up(at);
    down(position_[last]);
  }

private:
  bool before(std::size_t x, std::size_t y) const {
    return key_[x] < key_[y] || (key_[x] == key_[y] && x < y);
  }
  void swapAt(std::size_t p, std::size_t q) {
    std::swap(heap_[p], heap_[q]);
    position_[heap_[p]] = p;
    position_[heap_[q]] = q;
  }
  void up(std::size_t at) {
    while (at > 0 && before(heap_[at], heap_[(at - 1) / 2])) {
      swapAt(at, (at - 1) / 2);
      at = (at - 1) / 2;
    }
  }
  void down(std::size_t at) {
    while (true) {
      std::size_t smallest = at;
      for (std::size_t child = 2 * at + 1; child <= 2 * at + 2 && child < heap_.size(); ++child)
        if (before(heap_[child], heap_[smallest]))
          smallest = child;
      if (smallest == at)
        return;
      swapAt(at, smallest);
      at = smallest;
    }
  }

  std::vector<float> key_;
  std::vector<std::size_t> position_;
  std::vector<std::size_t> heap_;
};

// The first position of the smallest of `count` values (kNone when none is below kNoPair).
VKL_LINKAGE_CLONES std::size_t firstSmallest(const float *values, std::size_t count) {
  Lanes smallest = {kNoPair, kNoPair, kNoPair, kNoPair, kNoPair, kNoPair, kNoPair, kNoPair};
  std::size_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    const Lanes x = load(values + k);
    smallest = x < smallest ? x : smallest;
  }
  float least = kNoPair;
  for (std::size_t lane = 0; lane < kLanes; ++lane)
    least = std::min(least, smallest[lane]);
  for (; k < count; ++k)
    least = std::min(least, values[k]);
  if (!(least < kNoPair))
    return kNone;
  return static_cast<std::size_t>(std::find(values, values + count, least) - values);
}

// row[k] = (row[k] × sizeA + other[k] × sizeB) ÷ total for `count` values.
VKL_LINKAGE_CLONES void averageInto(float *row, const float *other, std::size_t count, float sizeA,
                                    float sizeB, float total) {
  std::size_t k = 0;
  for (; k + kLanes <= count; k += kLanes)
    store(row + k, (load(row + k) * sizeA + load(other + k) * sizeB) / total);
  for (; k < count; ++k)
    row[k] = (row[k] * sizeA + other[k] * sizeB) / total;
}

// The search. Every active row i keeps, as its heap key and `nearest[i]`, a pair (distance,
// column) that is at most (d(i, j), j) for every active j > i, compared by distance and then
// column; it is exact when d(i, nearest[i]) equals the key, and then the row's earliest
// smallest pair. At the heap's top, an exact row holds the pair the scan would choose; an
// inexact one is scanned again. Pairs with a removed cluster hold kNoPair, so a row scan
// needs no flags. Needs finite distances no larger than kLargestSearchedDistance.
std::vector<AverageLinkage::Merge> searched(HalfTable &table, float bound) {
  const std::size_t n = table.size();
  std::vector<std::int64_t> size(n, 1);
  std::vector<bool> active(n, true);
  std::vector<std::size_t> nearest(n, kNone);
  RowHeap heap(n);
  const auto rescan = [&](std::size_t i) {
    const std::size_t at = i + 1 < n ? firstSmallest(table.from(i, i + 1), n - i - 1) : kNone;
    if (at == kNone) {
      heap.remove(i);
      return;
    }
    nearest[i] = i + 1 + at;
    heap.set(i, table.at(i, nearest[i]));
  };
  for (std::size_t i = 0; i + 1 < n; ++i)
    rescan(i);

  std::vector<AverageLinkage::Merge> result;
  while (!heap.empty()) {
    const std::size_t a = heap.top();
    const std::size_t b = nearest[a];
    const float best = heap.key(a);
    if (table.at(a, b) != best) {
      rescan(a);
      continue;
    }
    if (!(best < bound))
      break;
    const auto sizeA = static_cast<float>(size[a]);
    const auto sizeB = static_cast<float>(size[b]);
    const float total = sizeA + sizeB;
    // Earlier rows: d(k, a) and d(k, b) sit in row k, and row k's bound may move.
    for (std::size_t k = 0; k < a; ++k) {
      if (k + kPrefetchRows < a) {
        __builtin_prefetch(table.from(k + kPrefetchRows, a), 1);
        __builtin_prefetch(table.from(k + kPrefetchRows, b), 1);
      }
      if (!active[k])
        continue;
      float &toA = table.at(k, a);
      float &toB = table.at(k, b);
      const float merged = (toA * sizeA + toB * sizeB) / total;
      toA = merged;
      toB = kNoPair;
      if (merged < heap.key(k) || (merged == heap.key(k) && a < nearest[k])) {
        nearest[k] = a;
        heap.set(k, merged);
      } else if (nearest[k] == b) {
        nearest[k] = a; // (key, a) still bounds the row, as a < b
      }
    }
    // Rows between: d(a, k) in row a, d(k, b) in row k. A removed k holds kNoPair in row a,
    // and so it stays.
    for (std::size_t k = a + 1; k < b; ++k) {
      if (k + kPrefetchRows < b)
        __builtin_prefetch(table.from(k + kPrefetchRows, b), 1);
      float &toB = table.at(k, b);
      float &fromA = table.at(a, k);
      fromA = (fromA * sizeA + toB * sizeB) / total;
      toB = kNoPair;
    }
    table.at(a, b) = kNoPair;
    if (b + 1 < n)
      averageInto(table.from(a, b + 1), table.from(b, b + 1), n - b - 1, sizeA, sizeB, total);
    size[a] += size[b];
    active[b] = false;
    heap.remove(b);
    rescan(a);
    result.push_back({static_cast<std::int64_t>(a), static_cast<std::int64_t>(b), best});
  }
  return result;
}

} // namespace

std::vector<AverageLinkage::Merge>
AverageLinkage::merges(const std::vector<std::vector<float>> &embeddings, float cosine) {
  if (embeddings.size() < 2)
    return {};
  HalfTable table(embeddings.size());
  fillDistances(table, embeddings);
  const float bound = 1.0f - cosine;
  return searchable(table) ? searched(table, bound) : scanned(table, bound);
}

std::vector<std::int64_t> AverageLinkage::cluster(const std::vector<std::vector<float>> &embeddings,
                                                  float cosine) {
  // Each merge folds the removed cluster into the kept one; an embedding ends in the cluster
  // its chain of folds leads to.
  std::vector<std::int64_t> into(embeddings.size());
  for (std::size_t i = 0; i < into.size(); ++i)
    into[i] = static_cast<std::int64_t>(i);
  for (const Merge &merge : merges(embeddings, cosine))
    into[static_cast<std::size_t>(merge.removed)] = merge.kept;
  for (std::size_t i = 0; i < into.size(); ++i)
    into[i] = into[static_cast<std::size_t>(into[i])];
  return Voices::firstAppearance(into);
}

} // namespace vkl::dorvik
