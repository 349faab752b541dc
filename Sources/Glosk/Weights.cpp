#include "Glosk/Weights.hpp"

#include "Glosk/GloskError.hpp"
#include "Glosk/Hashing.hpp"
#include "Glosk/Internal/MarkedWords.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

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

} // namespace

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
  return w;
}

namespace {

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
  std::vector<char32_t> scalars;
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

// Calls add(bucket, n) for the n-grams of every marked word of `scalars`: the same multiset of
// buckets as Hashing::buckets, each window hashed once per start by extending the hash.
template <class Add>
void forEachNgram(const std::vector<char32_t> &scalars, const std::vector<std::int64_t> &orders,
                  const Modulus &mod, Add &&add) {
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
  thread_local std::vector<char32_t> buffer;
  forEachMarkedWord(scalars, buffer, [&](const std::vector<char32_t> &marked) {
    const std::size_t length = marked.size();
    if (emptyOrders > 0) {
      add(emptyBucket, static_cast<std::uint64_t>(emptyOrders) * (length + 1));
    }
    for (std::size_t start = 0; start < length; ++start) {
      std::uint32_t hash = Hashing::offsetBasis;
      const std::size_t stop =
          std::min(length, start + static_cast<std::size_t>(std::max<std::int64_t>(longest, 0)));
      for (std::size_t k = start; k < stop; ++k) {
        hash = (hash ^ static_cast<std::uint32_t>(marked[k])) * Hashing::prime;
        if (const std::uint32_t t = times[k - start + 1]) {
          add(mod(hash), t);
        }
      }
    }
  });
}

// h[j] = s * row[j] + h[j] for every j, each lane on its own: a float32 multiply, then an add,
// as the scalar loop does (no fused multiply-add), so both give the same bits.
void accumulatePlain(float *h, const std::int8_t *row, float s, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) {
    h[j] = s * static_cast<float>(row[j]) + h[j];
  }
}

void sumRowsPlain(const Weights &w, const std::vector<Visit> &visits, float *h) {
  const auto d = static_cast<std::size_t>(w.dimension);
  for (const Visit &v : visits) {
    accumulatePlain(h, w.embedding.data() + static_cast<std::size_t>(v.bucket) * d, v.scale, d);
  }
}

// The rows are scattered over a table larger than the caches: ask for a row this many visits
// ahead of its use.
constexpr std::size_t kPrefetchAhead = 12;

// The hidden vector held in Chunks registers of 8 lanes for the whole text, stored once at the
// end. Each chunk reads 8 bytes, so a row narrower than Chunks * 8 reads into the next row; the
// extra lanes are dropped, and a row too near the end of the table is copied out first.
template <int Chunks>
__attribute__((target("avx2"))) void sumRowsAVX2(const Weights &w, const std::vector<Visit> &visits,
                                                 float *h) {
  const auto d = static_cast<std::size_t>(w.dimension);
  const std::int8_t *table = w.embedding.data();
  __m256 acc[Chunks];
  for (int c = 0; c < Chunks; ++c) {
    acc[c] = _mm256_setzero_ps();
  }
  alignas(8) std::int8_t tail[Chunks * 8] = {};
  for (std::size_t i = 0; i < visits.size(); ++i) {
    if (i + kPrefetchAhead < visits.size()) {
      const char *next = reinterpret_cast<const char *>(table) +
                         static_cast<std::size_t>(visits[i + kPrefetchAhead].bucket) * d;
      _mm_prefetch(next, _MM_HINT_T0);
      _mm_prefetch(next + d - 1, _MM_HINT_T0);
    }
    const std::size_t offset = static_cast<std::size_t>(visits[i].bucket) * d;
    const std::int8_t *row = table + offset;
    if (offset + Chunks * 8 > w.embedding.size()) {
      std::memcpy(tail, row, d);
      row = tail;
    }
    const __m256 scale = _mm256_set1_ps(visits[i].scale);
    for (int c = 0; c < Chunks; ++c) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + c * 8));
      const __m256 e = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
      acc[c] = _mm256_add_ps(_mm256_mul_ps(scale, e), acc[c]);
    }
  }
  alignas(32) float lanes[Chunks * 8];
  for (int c = 0; c < Chunks; ++c) {
    _mm256_store_ps(lanes + c * 8, acc[c]);
  }
  std::memcpy(h, lanes, d * sizeof(float));
}

using SumRows = void (*)(const Weights &, const std::vector<Visit> &, float *);

SumRows sumRows(std::size_t d) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (!avx2 || d == 0 || d > 64) {
    return &sumRowsPlain;
  }
  static constexpr SumRows byChunks[] = {&sumRowsAVX2<1>, &sumRowsAVX2<2>, &sumRowsAVX2<3>,
                                         &sumRowsAVX2<4>, &sumRowsAVX2<5>, &sumRowsAVX2<6>,
                                         &sumRowsAVX2<7>, &sumRowsAVX2<8>};
  return byChunks[(d + 7) / 8 - 1];
}

// The hidden vector of the text: counted buckets visited in ascending order.
void hiddenOf(const Weights &w, std::string_view text, Scratch &s) {
  const auto d = static_cast<std::size_t>(w.dimension);
  s.hidden.assign(d, 0.0f);
  if (text.empty() || w.numBuckets < 1 || w.numBuckets > 4294967295) {
    return;
  }
  decodeScalars(text, s.scalars);
  const auto buckets = static_cast<std::uint64_t>(w.numBuckets);
  const Modulus mod(static_cast<std::uint32_t>(buckets));
  s.visits.clear();
  const auto visit = [&](std::uint32_t bucket, std::uint64_t count) {
    s.visits.push_back({bucket, w.scale * static_cast<float>(count)});
  };
  if (buckets > kDenseBuckets) {
    s.emitted.clear();
    forEachNgram(s.scalars, w.ngramOrders, mod, [&](std::uint32_t b, std::uint64_t times) {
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
    sumRows(d)(w, s.visits, s.hidden.data());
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
  forEachNgram(s.scalars, w.ngramOrders, mod, [&](std::uint32_t b, std::uint64_t times) {
    s.words[b >> 6] |= std::uint64_t{1} << (b & 63);
    s.summary[b >> 12] |= std::uint64_t{1} << ((b >> 6) & 63);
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
  for (std::size_t top = 0; top < s.summary.size(); ++top) {
    for (std::uint64_t tops = s.summary[top]; tops != 0; tops &= tops - 1) {
      const std::size_t word = top * 64 + static_cast<std::size_t>(std::countr_zero(tops));
      for (std::uint64_t bits = s.words[word]; bits != 0; bits &= bits - 1) {
        const auto b = static_cast<std::uint32_t>(word * 64 +
                                                  static_cast<std::size_t>(std::countr_zero(bits)));
        visit(b, s.counts[b] + (wide.empty() ? 0 : wide[b]));
        s.counts[b] = 0;
      }
      s.words[word] = 0;
    }
    s.summary[top] = 0;
  }
  sumRows(d)(w, s.visits, s.hidden.data());
}

struct Scored {
  std::size_t label;
  float z;
  double e = 0;
};

// z = bias, then z = z + w[j] * h[j] for j in order: four labels at a time, each its own chain.
void scoreLabels(const Weights &w, const std::vector<float> &h, std::vector<Scored> &scored) {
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
  // The first `count` of a stable sort: a selection of the few wanted, stable by label order.
  constexpr std::size_t kSelected = 8;
  if (count <= kSelected) {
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
  std::vector<Scored> scored;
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
  std::vector<Scored> scored;
  scored.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size() && i < allowedLabels.size(); ++i) {
    if (allowedLabels[i]) {
      scored.push_back({i, 0});
    }
  }
  return ranked(*this, text, scored, topK);
}

} // namespace vkl::glosk
