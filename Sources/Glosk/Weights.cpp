#include "Glosk/Weights.hpp"

#include "Glosk/GloskError.hpp"
#include "Glosk/Hashing.hpp"
#include "Glosk/Internal/ValidScalar.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>

namespace vkl::glosk {
namespace {

static_assert(std::endian::native == std::endian::little, "the weight file is little-endian");

std::vector<float> floatsAt(std::span<const std::uint8_t> bytes, std::size_t offset,
                            std::size_t count) {
  std::vector<float> values(count);
  if (count > 0) {
    std::memcpy(values.data(), bytes.data() + offset, count * sizeof(float));
  }
  return values;
}

// Larger first; a NaN after every number.
bool ranksBefore(double a, double b) {
  if (std::isnan(b)) {
    return !std::isnan(a);
  }
  return !std::isnan(a) && a > b;
}

// Zeros off the diagonal of a square classifier.
bool isDiagonal(const std::vector<float> &weight, std::size_t labels, std::size_t d) {
  if (labels != d || weight.size() != labels * d) {
    return false;
  }
  for (std::size_t i = 0; i < labels; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      if (i != j && weight[i * d + j] != 0.0f) {
        return false;
      }
    }
  }
  return true;
}

// 2^-100 … 2^100: a power of two whose products with integers below 2^24 are all normal and
// finite floats.
bool isExactScale(float scale) {
  int exponent = 0;
  const float mantissa = std::frexp(scale, &exponent);
  return std::isfinite(scale) && mantissa == 0.5f && exponent >= -99 && exponent <= 101;
}

// The size of a huge page: a table this large read at random misses the TLB on most rows
// with ordinary pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

} // namespace

AlignedRows::AlignedRows(const std::vector<std::int8_t> &embedding, std::size_t width) {
  if (width == 0 || width > kLine) {
    return;
  }
  const std::size_t count = embedding.size() / width;
  // Huge pages only for a table that fills one.
  const bool huge = count * kLine >= kHugePage;
  const std::size_t alignment = huge ? kHugePage : kLine;
  const std::size_t bytes = (count * kLine + alignment - 1) / alignment * alignment;
  void *memory = std::aligned_alloc(alignment, bytes);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  if (huge) {
    // Only a hint: without huge pages the rows are read the same way.
    (void)::madvise(memory, bytes, MADV_HUGEPAGE);
  }
  auto *rows = static_cast<std::int8_t *>(memory);
  std::memset(rows, 0, bytes);
  for (std::size_t b = 0; b < count; ++b) {
    std::memcpy(rows + b * kLine, embedding.data() + b * width, width);
  }
  rows_ = std::shared_ptr<std::int8_t>(rows, [](std::int8_t *p) { std::free(p); });
}

Weights Weights::fromBytes(std::span<const std::uint8_t> bytes, const Metadata &metadata) {
  const std::int64_t expected = metadata.weightFileSize();
  if (expected < 0 || metadata.numBuckets < 1) {
    throw GloskError::malformedMetadata("the metadata is outside the limits of the model");
  }
  const auto actual = static_cast<std::int64_t>(bytes.size());
  if (actual != expected) {
    throw GloskError::weightsSizeMismatch(expected, actual);
  }
  const auto embeddingCount = static_cast<std::size_t>(metadata.numBuckets * metadata.dimension);
  const auto labelCount = metadata.labels.size();
  const auto weightCount = labelCount * static_cast<std::size_t>(metadata.dimension);

  Weights w;
  w.embedding.resize(embeddingCount);
  if (embeddingCount > 0) {
    std::memcpy(w.embedding.data(), bytes.data(), embeddingCount);
  }
  w.linearWeight = floatsAt(bytes, embeddingCount, weightCount);
  w.linearBias = floatsAt(bytes, embeddingCount + 4 * weightCount, labelCount);
  w.labels = metadata.labels;
  w.numBuckets = metadata.numBuckets;
  w.dimension = metadata.dimension;
  w.ngramOrders = metadata.ngramOrders;
  w.scale = metadata.embeddingScale;
  const std::size_t padded = w.paddedLabelCount();
  const auto d = static_cast<std::size_t>(w.dimension);
  w.weightByDimension.assign(d * padded, 0.0f);
  for (std::size_t label = 0; label < labelCount; ++label) {
    for (std::size_t j = 0; j < d; ++j) {
      w.weightByDimension[j * padded + label] = w.linearWeight[label * d + j];
    }
  }
  w.alignedRows = AlignedRows(w.embedding, d);
  w.diagonalClassifier = isDiagonal(w.linearWeight, labelCount, d);
  w.exactScale = isExactScale(w.scale);
  return w;
}

namespace {

constexpr char32_t kSpace = U' ';
constexpr char32_t kWordStart = U'^';
constexpr char32_t kWordEnd = U'$';
// Above this many buckets the counts are sorted instead of kept in a table per thread.
constexpr std::uint64_t kDenseBuckets = std::uint64_t{1} << 22;

// h mod d for 32-bit h and d without a division (Lemire's exact fastmod).
struct Modulus {
  std::uint32_t d;
  std::uint64_t m;
  bool powerOfTwo;
  explicit Modulus(std::uint32_t divisor)
      : d(divisor), m(~std::uint64_t{0} / divisor + 1), powerOfTwo((divisor & (divisor - 1)) == 0) {
  }
  std::uint32_t operator()(std::uint32_t h) const {
    if (powerOfTwo) {
      return h & (d - 1);
    }
    const std::uint64_t low = m * h;
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * d) >> 64);
  }
};

// A bucket of the text in ascending order, with the factor of its embedding row.
struct Visit {
  std::uint32_t bucket;
  float scale; // w.scale times the bucket's count
};

// One thread's working memory, reused from text to text: the counts per bucket (zero between
// texts) and two levels of bits saying which buckets and which 64-bucket words were touched, so
// the buckets come out in ascending order without a sort.
struct Scratch {
  std::vector<char32_t> marked; // the text's marked words, one after another
  std::vector<std::size_t> starts;
  std::vector<std::uint16_t> counts; // narrow, so the table stays in the near caches
  std::vector<std::uint64_t> words, summary;
  std::vector<std::uint32_t> emitted; // beyond kDenseBuckets
  std::vector<float> hidden;
  std::vector<Visit> visits;
};

Scratch &scratch() {
  thread_local Scratch s;
  return s;
}

// The words of `text` (split at U+0020) as scalars, each marked "^" … "$", one after another;
// `starts` holds where each begins, then the end. Invalid UTF-8 is read as repaired (U+FFFD).
void markWords(std::string_view text, std::vector<char32_t> &marked,
               std::vector<std::size_t> &starts) {
  marked.clear();
  starts.clear();
  marked.reserve(text.size() + text.size() / 2 + 2);
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  bool inWord = false;
  while (p < end) {
    char32_t c;
    if (!nextValidScalar(p, static_cast<std::size_t>(end - p), c)) {
      // Rare: start again over the repaired text, which is well-formed.
      const std::string repaired = repairUTF8(text);
      markWords(repaired, marked, starts);
      return;
    }
    if (c == kSpace) {
      if (inWord) {
        marked.push_back(kWordEnd);
        inWord = false;
      }
      continue;
    }
    if (!inWord) {
      starts.push_back(marked.size());
      marked.push_back(kWordStart);
      inWord = true;
    }
    marked.push_back(c);
  }
  if (inWord) {
    marked.push_back(kWordEnd);
  }
  starts.push_back(marked.size());
}

// Calls add(bucket, n) for the n-grams of every marked word: the same multiset of buckets as
// Hashing::buckets, each window hashed once per start by extending the hash.
template <class Add>
void forEachNgram(const std::vector<char32_t> &marked, const std::vector<std::size_t> &starts,
                  const std::vector<std::int64_t> &orders, const Modulus &mod, Add &&add) {
  std::int64_t longest = 0, emptyOrders = 0;
  for (std::int64_t n : orders) {
    longest = std::max(longest, n);
    emptyOrders += n == 0;
  }
  // How often each order appears in the list, indexed by order.
  std::uint32_t repeats[64] = {};
  std::vector<std::uint32_t> manyRepeats;
  std::uint32_t *times = repeats;
  if (longest >= 64) {
    manyRepeats.assign(static_cast<std::size_t>(longest) + 1, 0);
    times = manyRepeats.data();
  }
  for (std::int64_t n : orders) {
    if (n > 0) {
      ++times[n];
    }
  }
  const std::uint32_t emptyBucket = mod(Hashing::offsetBasis);
  const auto reach = static_cast<std::size_t>(std::max<std::int64_t>(longest, 0));
  for (std::size_t word = 0; word + 1 < starts.size(); ++word) {
    const std::size_t first = starts[word], last = starts[word + 1];
    if (emptyOrders > 0) {
      add(emptyBucket, static_cast<std::uint64_t>(emptyOrders) * (last - first + 1));
    }
    for (std::size_t start = first; start < last; ++start) {
      std::uint32_t hash = Hashing::offsetBasis;
      const std::size_t stop = std::min(last, start + reach);
      for (std::size_t k = start; k < stop; ++k) {
        hash = (hash ^ static_cast<std::uint32_t>(marked[k])) * Hashing::prime;
        if (const std::uint32_t t = times[k - start + 1]) {
          add(mod(hash), t);
        }
      }
    }
  }
}

// Orders that are each of lo, lo + 1, …, hi once, in any order (the shipped models' form).
struct OrderRun {
  std::size_t lo, hi;
};

std::optional<OrderRun> orderRun(const std::vector<std::int64_t> &orders) {
  constexpr std::int64_t kLongest = 16;
  if (orders.empty()) {
    return std::nullopt;
  }
  const auto [lo, hi] = std::minmax_element(orders.begin(), orders.end());
  if (*lo < 1 || *hi > kLongest || *hi - *lo + 1 != static_cast<std::int64_t>(orders.size())) {
    return std::nullopt;
  }
  bool seen[kLongest + 1] = {};
  for (std::int64_t n : orders) {
    if (seen[n]) {
      return std::nullopt;
    }
    seen[n] = true;
  }
  return OrderRun{static_cast<std::size_t>(*lo), static_cast<std::size_t>(*hi)};
}

// Calls add(hash) for every n-gram of the run's orders: the multiset forEachNgram gives, with
// the first lo - 1 steps of each window start taken without a count.
template <class Add>
void forEachNgramOfRun(const char32_t *marked, const std::vector<std::size_t> &starts, OrderRun run,
                       Add &&add) {
  for (std::size_t word = 0; word + 1 < starts.size(); ++word) {
    const std::size_t last = starts[word + 1];
    for (std::size_t start = starts[word]; start + run.lo <= last; ++start) {
      std::uint32_t hash = Hashing::offsetBasis;
      std::size_t k = start;
      for (const std::size_t silent = start + run.lo - 1; k < silent; ++k) {
        hash = (hash ^ static_cast<std::uint32_t>(marked[k])) * Hashing::prime;
      }
      for (const std::size_t stop = std::min(last, start + run.hi); k < stop; ++k) {
        hash = (hash ^ static_cast<std::uint32_t>(marked[k])) * Hashing::prime;
        add(hash);
      }
    }
  }
}

// h[j] = s * row[j] + h[j] for every j, each lane on its own: a float32 multiply, then an add,
// as the scalar loop does (no fused multiply-add), so both give the same bits.
void accumulatePlain(float *h, const std::int8_t *row, float s, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) {
    h[j] = s * static_cast<float>(row[j]) + h[j];
  }
}

void sumRowsPlain(const Weights &w, const Visit *visits, std::size_t count, float *h) {
  const auto d = static_cast<std::size_t>(w.dimension);
  for (std::size_t i = 0; i < count; ++i) {
    accumulatePlain(h, w.embedding.data() + static_cast<std::size_t>(visits[i].bucket) * d,
                    visits[i].scale, d);
  }
}

// The rows are scattered over a table larger than the caches: ask for a row this many visits
// ahead of its use.
constexpr std::size_t kPrefetchAhead = 12;

// The hidden vector held in Chunks registers of 8 lanes for the whole text, stored once at the
// end. Each chunk reads 8 bytes, so a row narrower than Chunks * 8 reads into the next row; the
// extra lanes are dropped, and a row too near the end of the table is copied out first. The
// loops over registers are unrolled by hand: left rolled at -O2, the sums go through memory.
// With Aligned, the rows are read from the copy that gives each row a line of its own, so no
// read passes a row's end.
template <int Chunks, bool Aligned>
__attribute__((target("avx2"))) void sumRowsAVX2(const Weights &w, const Visit *visits,
                                                 std::size_t count, float *h) {
  const auto d = static_cast<std::size_t>(w.dimension);
  const std::size_t stride = Aligned ? AlignedRows::kLine : d;
  const std::int8_t *table = Aligned ? w.alignedRows.data() : w.embedding.data();
  __m256 acc[Chunks];
#pragma GCC unroll 8
  for (int c = 0; c < Chunks; ++c) {
    acc[c] = _mm256_setzero_ps();
  }
  alignas(8) std::int8_t tail[Chunks * 8] = {};
  for (std::size_t i = 0; i < count; ++i) {
    if (!Aligned && i + kPrefetchAhead < count) {
      const char *next = reinterpret_cast<const char *>(table) +
                         static_cast<std::size_t>(visits[i + kPrefetchAhead].bucket) * d;
      _mm_prefetch(next, _MM_HINT_T0);
      _mm_prefetch(next + d - 1, _MM_HINT_T0);
    }
    const std::size_t offset = static_cast<std::size_t>(visits[i].bucket) * stride;
    const std::int8_t *row = table + offset;
    if (!Aligned && offset + Chunks * 8 > w.embedding.size()) {
      std::memcpy(tail, row, d);
      row = tail;
    }
    const __m256 scale = _mm256_set1_ps(visits[i].scale);
#pragma GCC unroll 8
    for (int c = 0; c < Chunks; ++c) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + c * 8));
      const __m256 e = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
      acc[c] = _mm256_add_ps(_mm256_mul_ps(scale, e), acc[c]);
    }
  }
  alignas(32) float lanes[Chunks * 8];
#pragma GCC unroll 8
  for (int c = 0; c < Chunks; ++c) {
    _mm256_store_ps(lanes + c * 8, acc[c]);
  }
  std::memcpy(h, lanes, d * sizeof(float));
}

using SumRows = void (*)(const Weights &, const Visit *, std::size_t, float *);

SumRows sumRows(const Weights &w) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const auto d = static_cast<std::size_t>(w.dimension);
  if (!avx2 || d == 0 || d > 64) {
    return &sumRowsPlain;
  }
  static constexpr SumRows byChunks[] = {&sumRowsAVX2<1, false>, &sumRowsAVX2<2, false>,
                                         &sumRowsAVX2<3, false>, &sumRowsAVX2<4, false>,
                                         &sumRowsAVX2<5, false>, &sumRowsAVX2<6, false>,
                                         &sumRowsAVX2<7, false>, &sumRowsAVX2<8, false>};
  static constexpr SumRows alignedByChunks[] = {
      &sumRowsAVX2<1, true>, &sumRowsAVX2<2, true>, &sumRowsAVX2<3, true>, &sumRowsAVX2<4, true>,
      &sumRowsAVX2<5, true>, &sumRowsAVX2<6, true>, &sumRowsAVX2<7, true>, &sumRowsAVX2<8, true>};
  return (w.alignedRows.data() ? alignedByChunks : byChunks)[(d + 7) / 8 - 1];
}

// The integer sum of the rows of `buckets` (one per n-gram, repeats included), each row read
// from the copy that gives it a line of its own (zeros past the width), times the scale: with
// an exact scale and sums below 2^24 this is the rules' float32 sum, bit for bit. Sixteen-bit
// lanes take 256 rows before they could overflow (256 * -128 is the lowest they hold), then
// go into 32-bit ones.
__attribute__((target("avx2"))) void sumRowsExact(const Weights &w, const std::uint32_t *buckets,
                                                  std::size_t count, float *h) {
  const std::int8_t *table = w.alignedRows.data();
  constexpr std::size_t kBatch = 256;
  __m256i wide[8];
#pragma GCC unroll 8
  for (int c = 0; c < 8; ++c) {
    wide[c] = _mm256_setzero_si256();
  }
  for (std::size_t first = 0; first < count; first += kBatch) {
    const std::size_t last = std::min(count, first + kBatch);
    __m256i narrow[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      narrow[c] = _mm256_setzero_si256();
    }
    for (std::size_t i = first; i < last; ++i) {
      const auto *row = reinterpret_cast<const __m128i *>(
          table + static_cast<std::size_t>(buckets[i]) * AlignedRows::kLine);
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) {
        narrow[c] = _mm256_add_epi16(narrow[c], _mm256_cvtepi8_epi16(_mm_load_si128(row + c)));
      }
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      wide[2 * c] =
          _mm256_add_epi32(wide[2 * c], _mm256_cvtepi16_epi32(_mm256_castsi256_si128(narrow[c])));
      wide[2 * c + 1] = _mm256_add_epi32(
          wide[2 * c + 1], _mm256_cvtepi16_epi32(_mm256_extracti128_si256(narrow[c], 1)));
    }
  }
  alignas(32) float lanes[64];
  const __m256 scale = _mm256_set1_ps(w.scale);
#pragma GCC unroll 8
  for (int c = 0; c < 8; ++c) {
    _mm256_store_ps(lanes + c * 8, _mm256_mul_ps(_mm256_cvtepi32_ps(wide[c]), scale));
  }
  std::memcpy(h, lanes, static_cast<std::size_t>(w.dimension) * sizeof(float));
}

// The hidden vector of the text: counted buckets visited in ascending order.
void hiddenOf(const Weights &w, std::string_view text, Scratch &s) {
  const auto d = static_cast<std::size_t>(w.dimension);
  s.hidden.assign(d, 0.0f);
  if (text.empty() || w.numBuckets < 1 || w.numBuckets > 4294967295) {
    return;
  }
  markWords(text, s.marked, s.starts);
  const auto buckets = static_cast<std::uint64_t>(w.numBuckets);
  const Modulus mod(static_cast<std::uint32_t>(buckets));
  if (buckets > kDenseBuckets) {
    std::size_t n = 0;
    const auto visit = [&](std::uint32_t bucket, std::uint64_t count) {
      s.visits.resize(std::max(s.visits.size(), n + 1));
      s.visits[n++] = {bucket, w.scale * static_cast<float>(count)};
    };
    s.emitted.clear();
    forEachNgram(s.marked, s.starts, w.ngramOrders, mod, [&](std::uint32_t b, std::uint64_t times) {
      s.emitted.insert(s.emitted.end(), times, b);
    });
    std::sort(s.emitted.begin(), s.emitted.end());
    for (std::size_t i = 0; i < s.emitted.size();) {
      std::size_t j = i;
      while (j < s.emitted.size() && s.emitted[j] == s.emitted[i]) {
        ++j;
      }
      visit(s.emitted[i], j - i);
      i = j;
    }
    sumRows(w)(w, s.visits.data(), n, s.hidden.data());
    return;
  }
  // At most this many n-grams: each order takes at most one per scalar of a marked word, and an
  // order 0 one more per word.
  const std::size_t most = (s.marked.size() + s.starts.size()) * w.ngramOrders.size();
  const std::optional<OrderRun> run = orderRun(w.ngramOrders);
  const char *rows = reinterpret_cast<const char *>(w.alignedRows.data());
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (run && w.exactScale && rows && avx2 && most * 128 < (std::size_t{1} << 24)) {
    // No counts: each n-gram's row is asked for as soon as its bucket is known, and added.
    s.emitted.resize(std::max(s.emitted.size(), most));
    std::uint32_t *out = s.emitted.data();
    forEachNgramOfRun(s.marked.data(), s.starts, *run, [&](std::uint32_t hash) {
      const std::uint32_t b = mod(hash);
      _mm_prefetch(rows + static_cast<std::size_t>(b) * AlignedRows::kLine, _MM_HINT_T0);
      *out++ = b;
    });
    sumRowsExact(w, s.emitted.data(), static_cast<std::size_t>(out - s.emitted.data()),
                 s.hidden.data());
    return;
  }
  const auto wordCount = static_cast<std::size_t>((buckets + 63) / 64);
  if (s.counts.size() < buckets) {
    s.counts.assign(buckets, 0);
    s.words.assign(wordCount, 0);
    s.summary.assign((wordCount + 63) / 64, 0);
  }
  constexpr std::uint64_t narrowMax = 0xFFFF;
  std::vector<std::uint64_t> wide; // counts past 16 bits, rare enough to keep apart
  const auto mark = [&](std::uint32_t b) {
    s.words[b >> 6] |= std::uint64_t{1} << (b & 63);
    s.summary[b >> 12] |= std::uint64_t{1} << ((b >> 6) & 63);
  };
  if (run && mod.powerOfTwo && most <= narrowMax) {
    // No count can pass 16 bits. A row is asked for as soon as its bucket is met, so that
    // reading it overlaps the counting.
    const std::uint32_t mask = mod.d - 1;
    forEachNgramOfRun(s.marked.data(), s.starts, *run, [&](std::uint32_t hash) {
      const std::uint32_t b = hash & mask;
      if (rows) {
        _mm_prefetch(rows + static_cast<std::size_t>(b) * AlignedRows::kLine, _MM_HINT_T0);
      }
      mark(b);
      ++s.counts[b];
    });
  } else {
    forEachNgram(s.marked, s.starts, w.ngramOrders, mod, [&](std::uint32_t b, std::uint64_t times) {
      mark(b);
      const std::uint64_t total = s.counts[b] + times;
      if (total > narrowMax) {
        if (wide.empty()) {
          wide.assign(buckets, 0);
        }
        wide[b] += total - narrowMax;
        s.counts[b] = static_cast<std::uint16_t>(narrowMax);
      } else {
        s.counts[b] = static_cast<std::uint16_t>(total);
      }
    });
  }
  const std::size_t distinct = std::min<std::size_t>(most, buckets);
  if (s.visits.size() < distinct) {
    s.visits.resize(distinct);
  }
  Visit *out = s.visits.data();
  const float scale = w.scale;
  const bool anyWide = !wide.empty();
  for (std::size_t top = 0; top < s.summary.size(); ++top) {
    for (std::uint64_t tops = s.summary[top]; tops != 0; tops &= tops - 1) {
      const std::size_t word = top * 64 + static_cast<std::size_t>(std::countr_zero(tops));
      for (std::uint64_t bits = s.words[word]; bits != 0; bits &= bits - 1) {
        const auto b = static_cast<std::uint32_t>(word * 64 +
                                                  static_cast<std::size_t>(std::countr_zero(bits)));
        const std::uint64_t count = s.counts[b] + (anyWide ? wide[b] : 0);
        *out++ = {b, scale * static_cast<float>(count)};
        s.counts[b] = 0;
      }
      s.words[word] = 0;
    }
    s.summary[top] = 0;
  }
  sumRows(w)(w, s.visits.data(), static_cast<std::size_t>(out - s.visits.data()), s.hidden.data());
}

struct Scored {
  std::size_t label;
  float z;
  double e = 0;
};

// z = bias, then z = z + w[j] * h[j] for j in order: four labels at a time, each its own chain.
void scoreLabelsPlain(const Weights &w, const std::vector<float> &h, std::vector<Scored> &scored) {
  const auto d = static_cast<std::size_t>(w.dimension);
  std::size_t k = 0;
  for (; k + 4 <= scored.size(); k += 4) {
    const float *r0 = w.linearWeight.data() + scored[k].label * d;
    const float *r1 = w.linearWeight.data() + scored[k + 1].label * d;
    const float *r2 = w.linearWeight.data() + scored[k + 2].label * d;
    const float *r3 = w.linearWeight.data() + scored[k + 3].label * d;
    float z0 = w.linearBias[scored[k].label], z1 = w.linearBias[scored[k + 1].label];
    float z2 = w.linearBias[scored[k + 2].label], z3 = w.linearBias[scored[k + 3].label];
    for (std::size_t j = 0; j < d; ++j) {
      z0 = z0 + r0[j] * h[j];
      z1 = z1 + r1[j] * h[j];
      z2 = z2 + r2[j] * h[j];
      z3 = z3 + r3[j] * h[j];
    }
    scored[k].z = z0;
    scored[k + 1].z = z1;
    scored[k + 2].z = z2;
    scored[k + 3].z = z3;
  }
  for (; k < scored.size(); ++k) {
    const float *row = w.linearWeight.data() + scored[k].label * d;
    float z = w.linearBias[scored[k].label];
    for (std::size_t j = 0; j < d; ++j) {
      z = z + row[j] * h[j];
    }
    scored[k].z = z;
  }
}

// The same sums, eight labels to a register over the dimension-major copy: a multiply, then an
// add, lane by lane in the order of j (no fused multiply-add), so each label gets the same bits.
// Blocks without an allowed label are skipped.
template <int Blocks>
__attribute__((target("avx2"))) void scoreLabelsAVX2(const Weights &w, const std::vector<float> &h,
                                                     std::vector<Scored> &scored) {
  const auto d = static_cast<std::size_t>(w.dimension);
  const std::size_t padded = w.paddedLabelCount();
  alignas(32) float z[Blocks * 8] = {};
  for (std::size_t i = 0; i < w.labels.size(); ++i) {
    z[i] = w.linearBias[i];
  }
  unsigned wanted = 0;
  for (const Scored &x : scored) {
    wanted |= 1u << (x.label / 8);
  }
  __m256 acc[Blocks];
#pragma GCC unroll 8
  for (int b = 0; b < Blocks; ++b) {
    acc[b] = _mm256_load_ps(z + b * 8);
  }
  const float *column = w.weightByDimension.data();
  for (std::size_t j = 0; j < d; ++j, column += padded) {
    const __m256 hj = _mm256_set1_ps(h[j]);
#pragma GCC unroll 8
    for (int b = 0; b < Blocks; ++b) {
      if (wanted & (1u << b)) {
        acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(_mm256_loadu_ps(column + b * 8), hj));
      }
    }
  }
#pragma GCC unroll 8
  for (int b = 0; b < Blocks; ++b) {
    _mm256_store_ps(z + b * 8, acc[b]);
  }
  for (Scored &x : scored) {
    x.z = z[x.label];
  }
}

void scoreLabels(const Weights &w, const std::vector<float> &h, std::vector<Scored> &scored) {
  // With a diagonal classifier, bias + 0 * h[0] + … + w[i][i] * h[i] + … is bias + w[i][i] *
  // h[i]: each zero term adds a zero (a NaN only from an infinite h, which takes the general
  // path).
  if (w.diagonalClassifier &&
      std::all_of(h.begin(), h.end(), [](float v) { return std::isfinite(v); })) {
    const auto d = static_cast<std::size_t>(w.dimension);
    for (Scored &x : scored) {
      x.z = w.linearBias[x.label] + w.linearWeight[x.label * d + x.label] * h[x.label];
    }
    return;
  }
  using Score = void (*)(const Weights &, const std::vector<float> &, std::vector<Scored> &);
  static constexpr Score byBlocks[] = {
      &scoreLabelsAVX2<1>, &scoreLabelsAVX2<2>, &scoreLabelsAVX2<3>, &scoreLabelsAVX2<4>,
      &scoreLabelsAVX2<5>, &scoreLabelsAVX2<6>, &scoreLabelsAVX2<7>, &scoreLabelsAVX2<8>};
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const std::size_t blocks = w.paddedLabelCount() / 8;
  if (!avx2 || blocks == 0 || blocks > std::size(byBlocks) ||
      w.weightByDimension.size() != static_cast<std::size_t>(w.dimension) * blocks * 8 ||
      w.linearBias.size() != w.labels.size()) {
    scoreLabelsPlain(w, h, scored);
    return;
  }
  byBlocks[blocks - 1](w, h, scored);
}

std::vector<Prediction> ranked(const Weights &w, std::string_view text, std::vector<Scored> &scored,
                               std::int64_t topK) {
  if (scored.empty() || topK <= 0) {
    return {};
  }
  Scratch &s = scratch();
  hiddenOf(w, text, s);
  scoreLabels(w, s.hidden, scored);

  float m = scored.front().z;
  for (const auto &x : scored) {
    if (std::isnan(m) || x.z > m) {
      m = x.z;
    }
  }
  double sum = 0;
  for (auto &x : scored) {
    const float difference = x.z - m;
    x.e = std::exp(static_cast<double>(difference));
    sum += x.e;
  }
  const auto count = std::min(static_cast<std::size_t>(topK), scored.size());
  const auto before = [](const Scored &a, const Scored &b) { return ranksBefore(a.e, b.e); };
  // The first `count` of a stable sort: the few wanted picked in one pass, each placed after
  // those it does not beat, so equal ones keep label order.
  constexpr std::size_t kSelected = 8;
  const bool numbers =
      std::none_of(scored.begin(), scored.end(), [](const Scored &x) { return std::isnan(x.e); });
  if (count <= kSelected && numbers) {
    Scored top[kSelected];
    std::size_t held = 0;
    for (const Scored &x : scored) {
      std::size_t at = held;
      while (at > 0 && x.e > top[at - 1].e) {
        --at;
      }
      if (at >= count) {
        continue;
      }
      for (std::size_t i = std::min(held, count - 1); i > at; --i) {
        top[i] = top[i - 1];
      }
      top[at] = x;
      held = std::min(held + 1, count);
    }
    std::copy(top, top + count, scored.begin());
  } else if (count <= kSelected) {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t best = i;
      for (std::size_t j = i + 1; j < scored.size(); ++j) {
        if (before(scored[j], scored[best])) {
          best = j;
        }
      }
      // Keep the unchosen ones in label order for the next pass.
      std::rotate(scored.begin() + static_cast<std::ptrdiff_t>(i),
                  scored.begin() + static_cast<std::ptrdiff_t>(best),
                  scored.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
  } else {
    std::stable_sort(scored.begin(), scored.end(), before);
  }
  std::vector<Prediction> predictions;
  predictions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    predictions.push_back({w.labels[scored[i].label], sum > 0 ? scored[i].e / sum : 0.0});
  }
  return predictions;
}

} // namespace

std::vector<Prediction> Weights::rank(std::string_view text, const std::set<std::string> &allowed,
                                      std::int64_t topK) const {
  thread_local std::vector<Scored> scored;
  scored.clear();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (allowed.contains(labels[i])) {
      scored.push_back({i, 0});
    }
  }
  return ranked(*this, text, scored, topK);
}

std::vector<Prediction> Weights::rankByIndex(std::string_view text,
                                             const std::vector<bool> &allowedLabels,
                                             std::int64_t topK) const {
  thread_local std::vector<Scored> scored;
  scored.clear();
  for (std::size_t i = 0; i < labels.size() && i < allowedLabels.size(); ++i) {
    if (allowedLabels[i]) {
      scored.push_back({i, 0});
    }
  }
  return ranked(*this, text, scored, topK);
}

} // namespace vkl::glosk
