#include "Lumek/PhotoSet.hpp"
#include "PlatformSupport/TargetClones.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vkl::lumek {
namespace {

constexpr double kConfidentFace = 0.5;
constexpr double kEyesClosed = 0.5;
constexpr double kPeople = 0.5;

bool tagAtLeast(const Analysis &analysis, const Tag &tag, double level) {
  const auto found = analysis.confidences.find(tag);
  return found != analysis.confidences.end() && found->second >= level;
}

// Descending similarity with NaN after every number, so the sort has a total order.
bool moreSimilar(double a, double b) {
  if (std::isnan(a))
    return false;
  if (std::isnan(b))
    return true;
  return a > b;
}

// Ascending order with NaN after every number (a total order, as sorting needs).
bool totalLess(double a, double b) {
  if (std::isnan(a))
    return false;
  if (std::isnan(b))
    return true;
  return a < b;
}

// Lexicographic order of ranking vectors in which NaN is the lowest value.
bool rankLess(const std::vector<double> &a, const std::vector<double> &b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool aNaN = std::isnan(a[i]);
    const bool bNaN = std::isnan(b[i]);
    if (aNaN && bNaN)
      continue;
    if (aNaN != bNaN)
      return aNaN;
    if (a[i] != b[i])
      return a[i] < b[i];
  }
  return a.size() < b.size();
}

// The dot products of `a` with each of `others` (all as long as `a`), as `dotProduct` computes
// them. Eight pairs run side by side, each summed in index order, so the additions of one pair
// do not wait on one another's latency.
template <std::size_t N>
void fewDots(const float *x, std::size_t n, const float *const *others, double *out) {
  const float *b[N];
  float sum[N] = {};
  for (std::size_t j = 0; j < N; ++j)
    b[j] = others[j];
  for (std::size_t i = 0; i < n; ++i) {
    const float xi = x[i];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) {
      const float product = xi * b[j][i];
      sum[j] += product;
    }
  }
  for (std::size_t j = 0; j < N; ++j)
    out[j] = sum[j];
}

void dotProducts(std::span<const float> a, const std::vector<const float *> &others,
                 std::vector<double> &out) {
  constexpr std::size_t kLanes = 8;
  out.resize(others.size());
  const std::size_t n = a.size();
  const float *x = a.data();
  const auto eight = [&](const float *const *b, double *o) {
    const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
    const float *b4 = b[4], *b5 = b[5], *b6 = b[6], *b7 = b[7];
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float xi = x[i];
      const float p0 = xi * b0[i], p1 = xi * b1[i], p2 = xi * b2[i], p3 = xi * b3[i];
      const float p4 = xi * b4[i], p5 = xi * b5[i], p6 = xi * b6[i], p7 = xi * b7[i];
      s0 += p0;
      s1 += p1;
      s2 += p2;
      s3 += p3;
      s4 += p4;
      s5 += p5;
      s6 += p6;
      s7 += p7;
    }
    o[0] = s0, o[1] = s1, o[2] = s2, o[3] = s3, o[4] = s4, o[5] = s5, o[6] = s6, o[7] = s7;
  };
  std::size_t start = 0;
  for (; start + kLanes <= others.size(); start += kLanes)
    eight(others.data() + start, out.data() + start);
  // The last few pairs, as many side by side as there are.
  const float *const *rest = others.data() + start;
  double *restOut = out.data() + start;
  switch (others.size() - start) {
  case 7:
    fewDots<7>(x, n, rest, restOut);
    break;
  case 6:
    fewDots<6>(x, n, rest, restOut);
    break;
  case 5:
    fewDots<5>(x, n, rest, restOut);
    break;
  case 4:
    fewDots<4>(x, n, rest, restOut);
    break;
  case 3:
    fewDots<3>(x, n, rest, restOut);
    break;
  case 2:
    fewDots<2>(x, n, rest, restOut);
    break;
  case 1:
    fewDots<1>(x, n, rest, restOut);
    break;
  default:
    break;
  }
}

// The embeddings of `members` (all of length `length`) in blocks of kBlock photos, stored
// position by position with the photos of a block side by side, zero-padded at the end.
constexpr std::size_t kBlock = 64;
using Float4 = float __attribute__((vector_size(32)));
constexpr std::size_t kWidth = 8; // floats in one Float4

std::vector<Float4> transposedBlocks(const std::vector<Analysis> &analyses,
                                     const std::vector<std::int64_t> &members, std::size_t length) {
  const std::size_t blocks = (members.size() + kBlock - 1) / kBlock;
  std::vector<Float4> table(blocks * length * (kBlock / kWidth));
  float *cells = reinterpret_cast<float *>(table.data());
  for (std::size_t m = 0; m < members.size(); ++m) {
    const std::vector<float> &embedding = *analyses[members[m]].embedding;
    const std::size_t block = m / kBlock, lane = m % kBlock;
    for (std::size_t i = 0; i < length; ++i)
      cells[(block * length + i) * kBlock + lane] = embedding[i];
  }
  return table;
}

// The dot products of `a` with the kBlock photos of one block: each lane is one pair, its
// products and sum in single precision in index order, as `dotProduct` computes them.
VKL_TARGET_CLONES("avx2", "default")
void blockDots(const float *a, std::size_t length, const Float4 *block, float *out) {
  Float4 sum[kBlock / kWidth] = {};
  for (std::size_t i = 0; i < length; ++i) {
    const Float4 x = {a[i], a[i], a[i], a[i], a[i], a[i], a[i], a[i]};
    const Float4 *row = block + i * (kBlock / kWidth);
    for (std::size_t k = 0; k < kBlock / kWidth; ++k) {
      const Float4 product = x * row[k];
      sum[k] += product;
    }
  }
  for (std::size_t k = 0; k < kBlock / kWidth; ++k)
    for (std::size_t lane = 0; lane < kWidth; ++lane)
      out[k * kWidth + lane] = sum[k][lane];
}

std::int64_t findRoot(std::vector<std::int64_t> &parent, std::int64_t photo) {
  while (parent[photo] != photo) {
    parent[photo] = parent[parent[photo]];
    photo = parent[photo];
  }
  return photo;
}

} // namespace

std::vector<double> rank(const Analysis &analysis) {
  double weighted = 0;
  double area = 0;
  bool anyConfident = false;
  if (analysis.faces)
    for (const Face &face : *analysis.faces) {
      if (!(face.detectionConfidence >= kConfidentFace))
        continue;
      anyConfident = true;
      const double faceArea = (face.box.x1 - face.box.x0) * (face.box.y1 - face.box.y0);
      weighted += face.quality * faceArea;
      area += faceArea;
    }
  // std::round halves away from zero.
  const double faceScore =
      anyConfident ? std::round(10 * weighted / std::max(area, 1e-9)) / 10 : 0.5;
  const double eyesOpen = tagAtLeast(analysis, Tag::eyesClosed, kEyesClosed) ? 0 : 1;
  const double keeper = analysis.scores ? analysis.scores->keeper : 0;
  return {eyesOpen, faceScore, keeper};
}

std::optional<std::int64_t> best(const std::vector<Analysis> &analyses) {
  if (analyses.empty())
    return std::nullopt;
  if (analyses.size() == 1)
    return 0;
  std::int64_t bestIndex = 0;
  std::vector<double> bestRank = rank(analyses[0]);
  for (std::size_t i = 1; i < analyses.size(); ++i) {
    std::vector<double> candidate = rank(analyses[i]);
    if (rankLess(bestRank, candidate)) {
      bestIndex = static_cast<std::int64_t>(i);
      bestRank = std::move(candidate);
    }
  }
  return bestIndex;
}

std::vector<SimilarPhoto> similar(const Analysis &query, const std::vector<Analysis> &analyses,
                                  std::int64_t limit) {
  std::vector<SimilarPhoto> pairs;
  if (!query.embedding || limit <= 0)
    return pairs;
  std::vector<const float *> others;
  for (std::size_t i = 0; i < analyses.size(); ++i) {
    const auto &embedding = analyses[i].embedding;
    if (!embedding || embedding->size() != query.embedding->size())
      continue;
    pairs.push_back({static_cast<std::int64_t>(i), 0});
    others.push_back(embedding->data());
  }
  std::vector<double> dots;
  dotProducts(*query.embedding, others, dots);
  for (std::size_t k = 0; k < pairs.size(); ++k)
    pairs[k].similarity = dots[k];
  const auto keep = std::min<std::size_t>(pairs.size(), static_cast<std::size_t>(limit));
  std::stable_sort(pairs.begin(), pairs.end(), [](const SimilarPhoto &a, const SimilarPhoto &b) {
    return moreSimilar(a.similarity, b.similarity);
  });
  pairs.resize(keep);
  return pairs;
}

std::vector<std::vector<std::int64_t>>
duplicates(const std::vector<Analysis> &analyses,
           const std::optional<std::vector<std::optional<double>>> &dates) {
  const auto count = static_cast<std::int64_t>(analyses.size());
  std::vector<std::int64_t> parent(analyses.size());
  std::iota(parent.begin(), parent.end(), 0);

  std::vector<std::int64_t> order;
  if (dates) {
    for (std::int64_t i = 0; i < count; ++i)
      if (static_cast<std::size_t>(i) < dates->size() && (*dates)[i])
        order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      return totalLess(*(*dates)[a], *(*dates)[b]);
    });
  } else {
    order.resize(analyses.size());
    std::iota(order.begin(), order.end(), 0);
  }

  // Without times every later photo is compared with every anchor: when all embeddings have one
  // length, the comparisons run a block of photos at a time in vector lanes.
  std::vector<std::int64_t> members;
  std::optional<std::size_t> commonLength;
  bool oneLength = !dates;
  for (std::int64_t i = 0; oneLength && i < count; ++i)
    if (analyses[i].embedding) {
      if (!commonLength)
        commonLength = analyses[i].embedding->size();
      oneLength = *commonLength == analyses[i].embedding->size();
      members.push_back(i);
    }
  if (oneLength && commonLength && *commonLength > 0) {
    const std::size_t length = *commonLength;
    const std::vector<Float4> table = transposedBlocks(analyses, members, length);
    float blockOut[kBlock];
    // Block by block, so that one block stays in cache for every anchor. The components of
    // the forest do not depend on the order of the joins.
    for (std::size_t block = 0; block * kBlock < members.size(); ++block) {
      const Float4 *cells = table.data() + block * length * (kBlock / kWidth);
      const std::size_t end = std::min(members.size(), (block + 1) * kBlock);
      for (std::size_t m = 0; m + 1 < end; ++m) {
        const Analysis &a = analyses[members[m]];
        if (!a.duplicates)
          continue;
        blockDots(a.embedding->data(), length, cells, blockOut);
        for (std::size_t q = std::max(block * kBlock, m + 1); q < end; ++q) {
          if (!(blockOut[q - block * kBlock] >= a.duplicates->similarity))
            continue;
          const std::int64_t rootB = findRoot(parent, members[q]);
          const std::int64_t rootA = findRoot(parent, members[m]);
          parent[rootB] = rootA;
        }
      }
    }
    order.clear(); // every pair is done
  }

  // Looked up once per photo rather than once per pair.
  std::vector<bool> showsPeople(analyses.size());
  if (!order.empty() && dates)
    for (std::int64_t i = 0; i < count; ++i)
      showsPeople[i] = tagAtLeast(analyses[i], Tag::people, kPeople);

  std::vector<std::int64_t> candidates;
  std::vector<const float *> others;
  std::vector<double> dots;
  for (std::size_t p = 0; p + 1 < order.size(); ++p) {
    const Analysis &a = analyses[order[p]];
    if (!a.duplicates || !a.embedding)
      continue;
    const DuplicateRule &rule = *a.duplicates;
    const double widest = std::max(rule.windowSeconds, rule.windowSecondsPeople);
    const bool aPeople = dates && showsPeople[order[p]];
    // The candidates first, then their similarities side by side, then the joins in scan order.
    candidates.clear();
    others.clear();
    for (std::size_t q = p + 1; q < order.size(); ++q) {
      const Analysis &b = analyses[order[q]];
      if (dates) {
        const double gap = *(*dates)[order[q]] - *(*dates)[order[p]];
        if (gap > widest)
          break;
        const bool people = aPeople || showsPeople[order[q]];
        if (gap > (people ? rule.windowSecondsPeople : rule.windowSeconds))
          continue;
      }
      if (!b.embedding || b.embedding->size() != a.embedding->size())
        continue;
      candidates.push_back(order[q]);
      others.push_back(b.embedding->data());
    }
    dotProducts(*a.embedding, others, dots);
    for (std::size_t k = 0; k < candidates.size(); ++k)
      if (dots[k] >= rule.similarity) {
        const std::int64_t rootB = findRoot(parent, candidates[k]);
        const std::int64_t rootA = findRoot(parent, order[p]);
        parent[rootB] = rootA;
      }
  }

  std::vector<std::vector<std::int64_t>> byRoot(analyses.size());
  for (std::int64_t i = 0; i < count; ++i)
    if (analyses[i].embedding)
      byRoot[findRoot(parent, i)].push_back(i);

  std::vector<std::vector<std::int64_t>> groups;
  for (auto &group : byRoot) {
    if (group.size() < 2)
      continue;
    std::vector<std::vector<double>> ranks;
    for (std::int64_t member : group)
      ranks.push_back(rank(analyses[member]));
    std::vector<std::size_t> positions(group.size());
    std::iota(positions.begin(), positions.end(), 0);
    std::stable_sort(positions.begin(), positions.end(),
                     [&](std::size_t x, std::size_t y) { return rankLess(ranks[y], ranks[x]); });
    std::vector<std::int64_t> ordered;
    for (std::size_t position : positions)
      ordered.push_back(group[position]);
    groups.push_back(std::move(ordered));
  }
  std::sort(groups.begin(), groups.end(),
            [](const auto &x, const auto &y) { return x.front() < y.front(); });
  return groups;
}

} // namespace vkl::lumek
