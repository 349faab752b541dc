#include "Pikto/NGram.hpp"

#include "Pikto/Internal/TextFolding.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "TextNormalization/TextNormalization.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <stdexcept>

namespace vkl::pikto {
namespace {

using Scalars = std::vector<char32_t>;

struct ScalarRange {
  char32_t first;
  char32_t last;
};

constexpr ScalarRange kSoutheastAsian[] = {{0x0E00, 0x0EFF}, {0x1000, 0x109F}, {0x1780, 0x17FF}};
constexpr ScalarRange kIndic[] = {{0x0900, 0x0DFF}};
constexpr ScalarRange kCJK[] = {{0x4E00, 0x9FFF}, {0x3400, 0x4DBF}, {0x20000, 0x2A6DF},
                                {0xF900, 0xFAFF}, {0x3040, 0x30FF}, {0x31F0, 0x31FF},
                                {0xAC00, 0xD7A3}};
constexpr ScalarRange kHangulSyllables = {0xAC00, 0xD7A3};

constexpr char32_t kWrapOpen = '<';
constexpr char32_t kWrapClose = '>';
constexpr char32_t kSpace = 0x20;

// Hangul syllable arithmetic of the conjoining-jamo decomposition.
constexpr char32_t kLeadBase = 0x1100;
constexpr char32_t kVowelBase = 0x1161;
constexpr char32_t kTrailBase = 0x11A7;
constexpr char32_t kVowelsTimesTrails = 588;
constexpr char32_t kTrails = 28;

// A virama: a scalar of the Indic blocks whose lowest seven bits are 0x4D (U+094D, U+09CD …).
constexpr char32_t kViramaLowBits = 0x4D;
constexpr char32_t kLowSevenBits = 0x7F;

bool inRange(char32_t c, const ScalarRange &r) { return c >= r.first && c <= r.last; }

template <std::size_t N> bool anyIn(const Scalars &token, const ScalarRange (&ranges)[N]) {
  return std::any_of(token.begin(), token.end(), [&](char32_t c) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const ScalarRange &r) { return inRange(c, r); });
  });
}

bool isMark(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool isTokenScalar(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
  case U_UPPERCASE_LETTER:
  case U_LOWERCASE_LETTER:
  case U_TITLECASE_LETTER:
  case U_MODIFIER_LETTER:
  case U_OTHER_LETTER:
  case U_NON_SPACING_MARK:
  case U_COMBINING_SPACING_MARK:
  case U_ENCLOSING_MARK:
  case U_DECIMAL_DIGIT_NUMBER:
  case U_LETTER_NUMBER:
  case U_OTHER_NUMBER:
    return true;
  default:
    return false;
  }
}

void append(std::string &out, const Scalars &scalars, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i)
    appendUTF8(out, scalars[i]);
}

// Prefix, then every n-gram of `items` for n = lo … hi, shorter lengths first.
void charGrams(const Scalars &items, std::size_t lo, std::size_t hi, std::string_view prefix,
               std::vector<std::string> &out) {
  for (std::size_t n = lo; n <= hi; ++n) {
    if (items.size() < n)
      break;
    for (std::size_t start = 0; start + n <= items.size(); ++start) {
      std::string gram(prefix);
      append(gram, items, start, n);
      out.push_back(std::move(gram));
    }
  }
}

void clusterGrams(const std::vector<std::string> &clusters, std::size_t lo, std::size_t hi,
                  std::string_view prefix, std::vector<std::string> &out) {
  for (std::size_t n = lo; n <= hi; ++n) {
    if (clusters.size() < n)
      break;
    for (std::size_t start = 0; start + n <= clusters.size(); ++start) {
      std::string gram(prefix);
      for (std::size_t i = start; i < start + n; ++i)
        gram += clusters[i];
      out.push_back(std::move(gram));
    }
  }
}

bool joinsCluster(char32_t c, char32_t lastOfCluster) {
  if (u_getCombiningClass(static_cast<UChar32>(c)) != 0 || isMark(c))
    return true;
  return inRange(lastOfCluster, kIndic[0]) && (lastOfCluster & kLowSevenBits) == kViramaLowBits;
}

// The token cut into clusters, each written as UTF-8.
std::vector<std::string> clusters(const Scalars &token) {
  std::vector<std::string> out;
  char32_t last = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char32_t c = token[i];
    if (i == 0 || !joinsCluster(c, last))
      out.emplace_back();
    appendUTF8(out.back(), c);
    last = c;
  }
  return out;
}

Scalars jamo(char32_t syllable) {
  const char32_t i = syllable - kHangulSyllables.first;
  Scalars out{kLeadBase + i / kVowelsTimesTrails, kVowelBase + (i % kVowelsTimesTrails) / kTrails};
  if (i % kTrails != 0)
    out.push_back(kTrailBase + i % kTrails);
  return out;
}

std::string prefixed(std::string_view prefix, const Scalars &token) {
  std::string out(prefix);
  append(out, token, 0, token.size());
  return out;
}

Scalars wrapped(const Scalars &token) {
  Scalars out;
  out.reserve(token.size() + 2);
  out.push_back(kWrapOpen);
  out.insert(out.end(), token.begin(), token.end());
  out.push_back(kWrapClose);
  return out;
}

void tokenFeatures(const Scalars &token, std::vector<std::string> &out) {
  if (anyIn(token, kSoutheastAsian)) {
    charGrams(token, 2, 4, "s:", out);
  } else if (anyIn(token, kIndic)) {
    out.push_back(prefixed("a:", token));
    std::vector<std::string> parts = clusters(token);
    clusterGrams(parts, 1, 1, "k:", out);
    parts.insert(parts.begin(), std::string(1, static_cast<char>(kWrapOpen)));
    parts.push_back(std::string(1, static_cast<char>(kWrapClose)));
    clusterGrams(parts, 2, 3, "k:", out);
  } else if (anyIn(token, kCJK)) {
    for (char32_t c : token)
      if (inRange(c, kHangulSyllables))
        charGrams(jamo(c), 2, 4, "j:", out);
    charGrams(token, 1, 2, "c:", out);
  } else {
    out.push_back(prefixed("w:", token));
    charGrams(wrapped(token), 3, 5, "g:", out);
  }
}

// Runs of letters, marks and numbers of a normalised text.
std::vector<Scalars> tokens(std::string_view normalized) {
  std::vector<Scalars> out;
  Scalars current;
  const auto *p = reinterpret_cast<const unsigned char *>(normalized.data());
  const auto *end = p + normalized.size();
  while (p < end) {
    const char32_t c = nextScalar(p);
    if (isTokenScalar(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty())
    out.push_back(std::move(current));
  return out;
}

// Whether `c` continues the character (grapheme cluster) before it, so that it goes with a white
// space it follows.
bool extendsCharacter(char32_t c) {
  switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK)) {
  case U_GCB_EXTEND:
  case U_GCB_ZWJ:
  case U_GCB_SPACING_MARK:
    return true;
  default:
    return false;
  }
}

} // namespace

const std::string &NGram::fallbackFeature() {
  static const std::string feature("w:\0", 3);
  return feature;
}

std::string NGram::normalize(std::string_view text) {
  const std::string folded = fullLowercase(nfkc(text));
  std::string out;
  out.reserve(folded.size());
  const auto *p = reinterpret_cast<const unsigned char *>(folded.data());
  const auto *end = p + folded.size();
  bool pendingSpace = false;
  while (p < end) {
    const char32_t c = nextScalar(p);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      // A white-space character takes the marks that extend it along with it.
      const unsigned char *q = p;
      while (q < end) {
        const unsigned char *next = q;
        if (!extendsCharacter(nextScalar(next)))
          break;
        q = next;
      }
      p = q;
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace)
      out.push_back(static_cast<char>(kSpace));
    pendingSpace = false;
    appendUTF8(out, c);
  }
  return out;
}

std::vector<std::string> NGram::features(std::string_view text) {
  std::vector<std::string> out;
  for (const Scalars &token : tokens(normalize(text)))
    tokenFeatures(token, out);
  if (out.empty())
    out.push_back(fallbackFeature());
  return out;
}

NGram::Encoding NGram::encode(std::string_view text, std::uint32_t nBuckets, int nHashes,
                              std::uint32_t nImportance, int maxFeatures) {
  if (nHashes < 0 || static_cast<std::size_t>(nHashes) > bucketSeeds.size())
    throw std::invalid_argument("nHashes must lie in 0 ... 5");
  if (nBuckets == 0 || nImportance == 0)
    throw std::invalid_argument("bucket counts must be above 0");
  Encoding encoding;
  if (maxFeatures <= 0)
    return encoding;
  std::vector<std::string> all = features(text);
  if (all.size() > static_cast<std::size_t>(maxFeatures))
    all.resize(static_cast<std::size_t>(maxFeatures));
  const auto hashes = static_cast<std::size_t>(nHashes);
  encoding.buckets.reserve(all.size());
  encoding.signs.reserve(all.size());
  encoding.importance.reserve(all.size());
  for (const std::string &feature : all) {
    std::vector<std::int32_t> buckets(hashes);
    std::vector<float> signs(hashes);
    for (std::size_t j = 0; j < hashes; ++j) {
      const std::uint64_t h = hash(feature, bucketSeeds[j] ^ hashBasis);
      buckets[j] = static_cast<std::int32_t>(h % nBuckets);
      signs[j] = (h >> 63) != 0 ? 1.0f : -1.0f;
    }
    encoding.buckets.push_back(std::move(buckets));
    encoding.signs.push_back(std::move(signs));
    encoding.importance.push_back(
        static_cast<std::int32_t>(hash(feature, importanceStart) % nImportance));
  }
  return encoding;
}

} // namespace vkl::pikto
