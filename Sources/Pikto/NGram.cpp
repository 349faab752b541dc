/*
 * Cuts a text into feature strings and hashes them into bucket numbers and signs. The text is
 * normalised and split into tokens, and each token is expanded by the first script family that one
 * of its scalars matches; the strings gather in a single buffer in text order. Both encoders hash
 * the leading features up to the caller's limit, so the feature order decides what a long text
 * loses. One writes into flat arrays of the caller, the other returns nested vectors.
 */
#include "Pikto/NGram.hpp"

#include "Pikto/Internal/TextFolding.hpp"
#include "PlatformSupport/UTF8.hpp"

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
// joinsCluster tests the first entry alone, so a second range here would also need a change there.
constexpr ScalarRange kIndic[] = {{0x0900, 0x0DFF}};
// These are scanned one by one, so their order is free. The Hangul syllables are listed too, so
// that a Hangul token reaches the CJK branch of tokenFeatures, where its jamo are taken.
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
// One below the first trailing consonant, U+11A8, because trail index 0 means that the syllable
// has none.
constexpr char32_t kTrailBase = 0x11A7;
// 21 vowels times 28 trail values: the number of syllables that share a leading consonant.
constexpr char32_t kVowelsTimesTrails = 588;
constexpr char32_t kTrails = 28;

// A virama: a scalar of the Indic blocks whose lowest seven bits are 0x4D (U+094D, U+09CD …).
constexpr char32_t kViramaLowBits = 0x4D;
// The Indic blocks are 128 scalars long, so the mask gives the position within a block: both
// 0x094D and 0x09CD give 0x4D.
constexpr char32_t kLowSevenBits = 0x7F;

bool inRange(char32_t c, const ScalarRange &r) { return c >= r.first && c <= r.last; }

// One matching scalar decides for the whole token, so a word that mixes Latin letters and one Han
// character counts as CJK.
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

// Marks belong to tokens, so a vowel sign or a virama does not split a word. Symbols and
// punctuation end a token, as U+1F600 does.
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

// Feature strings one after another in one buffer, so that a text costs a few allocations
// rather than one per feature.
class FeatureList {
public:
  // A feature is built by begin, then add as often as needed, then end, which records where its
  // bytes stop. After "w:ab" and "g:<ab" `ends_` holds 4 and 9, so feature 1 is the bytes 4 to 8.
  void begin(std::string_view prefix) { bytes_ += prefix; }
  void add(char32_t c) { appendUTF8(bytes_, c); }
  void add(std::string_view text) { bytes_ += text; }
  void end() { ends_.push_back(bytes_.size()); }

  std::size_t size() const { return ends_.size(); }
  // The view points into `bytes_`, so appending to the list may invalidate it. The index is not
  // checked.
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(from, ends_[i] - from);
  }

private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
};

// Prefix, then every n-gram of `items` for n = lo … hi, shorter lengths first.
void charGrams(const Scalars &items, std::size_t lo, std::size_t hi, std::string_view prefix,
               FeatureList &out) {
  // A sequence shorter than `lo` gives nothing, and lengths beyond its size are left out. For
  // "<ab>" with lengths 3 to 5 the grams are "<ab", "ab>" and "<ab>".
  for (std::size_t n = lo; n <= hi && n <= items.size(); ++n) {
    for (std::size_t start = 0; start + n <= items.size(); ++start) {
      out.begin(prefix);
      for (std::size_t i = start; i < start + n; ++i)
        out.add(items[i]);
      out.end();
    }
  }
}

// The same walk as charGrams with whole clusters as units, so that a gram does not part a letter
// from its marks. The bytes are copied into `out`, so the views need to last only for the call.
void clusterGrams(const std::vector<std::string_view> &clusters, std::size_t lo, std::size_t hi,
                  std::string_view prefix, FeatureList &out) {
  for (std::size_t n = lo; n <= hi && n <= clusters.size(); ++n) {
    for (std::size_t start = 0; start + n <= clusters.size(); ++start) {
      out.begin(prefix);
      for (std::size_t i = start; i < start + n; ++i)
        out.add(clusters[i]);
      out.end();
    }
  }
}

bool joinsCluster(char32_t c, char32_t lastOfCluster) {
  if (u_getCombiningClass(static_cast<UChar32>(c)) != 0 || isMark(c))
    return true;
  // The scalar after an Indic virama joins too, which keeps a conjunct whole: U+0915 U+094D U+0937
  // is one cluster.
  return inRange(lastOfCluster, kIndic[0]) && (lastOfCluster & kLowSevenBits) == kViramaLowBits;
}

// The token cut into clusters: views into `utf8`, which receives the token's bytes.
std::vector<std::string_view> clusters(const Scalars &token, std::string &utf8) {
  // Offsets are collected first and turned into views after the loop, because appending can
  // reallocate `utf8` and would leave earlier views dangling. For the same reason the caller must
  // keep `utf8` alive and unchanged while it uses the result.
  std::vector<std::size_t> starts;
  char32_t last = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char32_t c = token[i];
    // The first scalar opens a cluster even if it is a mark, so no bytes are left outside the
    // clusters.
    if (i == 0 || !joinsCluster(c, last))
      starts.push_back(utf8.size());
    appendUTF8(utf8, c);
    last = c;
  }
  std::vector<std::string_view> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : utf8.size();
    out.push_back(std::string_view(utf8).substr(starts[k], end - starts[k]));
  }
  return out;
}

// Splits a syllable into two or three jamo by arithmetic. U+D55C has index 10588: 10588 / 588 = 18
// gives U+1112, the remainder 4 / 28 = 0 gives U+1161, and 10588 % 28 = 4 gives U+11AB. The
// argument must be a Hangul syllable, as the unsigned subtraction would wrap for anything below
// U+AC00.
Scalars jamo(char32_t syllable) {
  const char32_t i = syllable - kHangulSyllables.first;
  Scalars out{kLeadBase + i / kVowelsTimesTrails, kVowelBase + (i % kVowelsTimesTrails) / kTrails};
  if (i % kTrails != 0)
    out.push_back(kTrailBase + i % kTrails);
  return out;
}

void addWhole(std::string_view prefix, const Scalars &token, FeatureList &out) {
  out.begin(prefix);
  for (char32_t c : token)
    out.add(c);
  out.end();
}

Scalars wrapped(const Scalars &token) {
  Scalars out;
  out.reserve(token.size() + 2);
  out.push_back(kWrapOpen);
  out.insert(out.end(), token.begin(), token.end());
  out.push_back(kWrapClose);
  return out;
}

// The families are tried in this order and the first match takes the whole token: one with Thai
// and Latin letters gets "s:" grams alone. A single Southeast Asian scalar is shorter than the
// smallest gram and adds no feature.
void tokenFeatures(const Scalars &token, FeatureList &out) {
  if (anyIn(token, kSoutheastAsian)) {
    charGrams(token, 2, 4, "s:", out);
  } else if (anyIn(token, kIndic)) {
    addWhole("a:", token, out);
    std::string utf8;
    std::vector<std::string_view> parts = clusters(token, utf8);
    clusterGrams(parts, 1, 1, "k:", out);
    // The brackets go in after the single clusters are written, so neither becomes a feature on
    // its own. One cluster X then adds "k:<X", "k:X>" and "k:<X>".
    parts.insert(parts.begin(), "<");
    parts.push_back(">");
    clusterGrams(parts, 2, 3, "k:", out);
  } else if (anyIn(token, kCJK)) {
    // Each syllable is expanded separately, so no jamo gram spans two syllables. Two jamo give one
    // gram, three jamo give three.
    for (char32_t c : token)
      if (inRange(c, kHangulSyllables))
        charGrams(jamo(c), 2, 4, "j:", out);
    charGrams(token, 1, 2, "c:", out);
  } else {
    addWhole("w:", token, out);
    // The brackets set the start and end of a word apart from its middle and lift a one-letter
    // token to the smallest length: "a" gives "w:a" and "g:<a>".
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
      // A moved-from vector has no guaranteed content, so it is emptied before the next token.
      current.clear();
    }
  }
  // A token that reaches the end of the text has no separator after it to close it.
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
  // The explicit length keeps the zero byte, at which a plain C string would end. No token can
  // produce this string, since a zero scalar is not a token scalar.
  static const std::string feature("w:\0", 3);
  return feature;
}

std::string NGram::normalize(std::string_view text) {
  const std::string folded = nfkcThenLowered(text);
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
      // White space is only noted here and written in front of the next other scalar, so a run
      // becomes one space and trailing white space vanishes. While `out` is empty nothing is
      // noted, which drops leading white space.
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

namespace {

FeatureList featureList(std::string_view text) {
  FeatureList out;
  // The normalised string is a temporary that may be gone before the first pass of the loop;
  // `tokens` returns copied scalars, not views into it.
  for (const Scalars &token : tokens(NGram::normalize(text)))
    tokenFeatures(token, out);
  // Guarantees at least one feature, also for "!!" or a single Thai letter.
  if (out.size() == 0) {
    out.add(NGram::fallbackFeature());
    out.end();
  }
  return out;
}

void checkCounts(std::uint32_t nBuckets, int nHashes, std::uint32_t nImportance) {
  if (nHashes < 0 || static_cast<std::size_t>(nHashes) > NGram::bucketSeeds.size())
    throw std::invalid_argument("nHashes must lie in 0 ... 5");
  // A count of 0 would make the remainders in hashRows a division by zero.
  if (nBuckets == 0 || nImportance == 0)
    throw std::invalid_argument("bucket counts must be above 0");
}

} // namespace

std::vector<std::string> NGram::features(std::string_view text) {
  const FeatureList list = featureList(text);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    out.emplace_back(list[i]);
  return out;
}

namespace {

// Hashes the first `rows` features of `list` into row-major arrays of `hashes` columns.
void hashRows(const FeatureList &list, std::size_t rows, std::uint32_t nBuckets, std::size_t hashes,
              std::uint32_t nImportance, std::int32_t *buckets, float *signs,
              std::int32_t *importance) {
  // `rows` must not exceed the list's size, and the arrays must hold that many rows; neither is
  // checked here.
  for (std::size_t r = 0; r < rows; ++r) {
    const std::string_view feature = list[r];
    for (std::size_t j = 0; j < hashes; ++j) {
      // One hash serves twice: its remainder is the bucket and its top bit the sign.
      // 0x8000000000000005 with 4 buckets gives bucket 1 and +1.
      const std::uint64_t h = NGram::hash(feature, NGram::bucketSeeds[j] ^ NGram::hashBasis);
      buckets[r * hashes + j] = static_cast<std::int32_t>(h % nBuckets);
      signs[r * hashes + j] = (h >> 63) != 0 ? 1.0f : -1.0f;
    }
    importance[r] =
        static_cast<std::int32_t>(NGram::hash(feature, NGram::importanceStart) % nImportance);
  }
}

} // namespace

std::size_t NGram::encodeRows(std::string_view text, std::uint32_t nBuckets, int nHashes,
                              std::uint32_t nImportance, int maxFeatures,
                              std::span<std::int32_t> buckets, std::span<float> signs,
                              std::span<std::int32_t> importance) {
  checkCounts(nBuckets, nHashes, nImportance);
  // Comes after checkCounts, so invalid counts throw even when no rows are wanted.
  if (maxFeatures <= 0)
    return 0;
  const auto hashes = static_cast<std::size_t>(nHashes);
  const auto kept = static_cast<std::size_t>(maxFeatures);
  // Compares with `maxFeatures`, not with the features found, so an array that is too small fails
  // for every text and not just for long ones. hashRows writes through bare pointers and relies on
  // this.
  if (buckets.size() < kept * hashes || signs.size() < kept * hashes || importance.size() < kept)
    throw std::invalid_argument("the row arrays are smaller than maxFeatures rows");
  const FeatureList list = featureList(text);
  const std::size_t rows = std::min(list.size(), kept);
  hashRows(list, rows, nBuckets, hashes, nImportance, buckets.data(), signs.data(),
           importance.data());
  return rows;
}

NGram::Encoding NGram::encode(std::string_view text, std::uint32_t nBuckets, int nHashes,
                              std::uint32_t nImportance, int maxFeatures) {
  checkCounts(nBuckets, nHashes, nImportance);
  Encoding encoding;
  if (maxFeatures <= 0)
    return encoding;
  const FeatureList list = featureList(text);
  const std::size_t rows = std::min(list.size(), static_cast<std::size_t>(maxFeatures));
  const auto hashes = static_cast<std::size_t>(nHashes);
  std::vector<std::int32_t> buckets(rows * hashes);
  std::vector<float> signs(rows * hashes);
  encoding.importance.resize(rows);
  hashRows(list, rows, nBuckets, hashes, nImportance, buckets.data(), signs.data(),
           encoding.importance.data());
  // Cuts the flat arrays into one vector per feature: with two hashes, row 1 is the values 2 and
  // 3. With no hashes the rows are empty, but still one per feature.
  for (std::size_t r = 0; r < rows; ++r) {
    const auto from = static_cast<std::ptrdiff_t>(r * hashes);
    const auto to = static_cast<std::ptrdiff_t>((r + 1) * hashes);
    encoding.buckets.emplace_back(buckets.begin() + from, buckets.begin() + to);
    encoding.signs.emplace_back(signs.begin() + from, signs.begin() + to);
  }
  return encoding;
}

} // namespace vkl::pikto
