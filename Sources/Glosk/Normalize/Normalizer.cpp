#include "Glosk/Normalize/Normalizer.hpp"

#include "Glosk/Normalize/DiscardedRanges.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "Regex/Regex.hpp"
#include "TextNormalization/TextNormalization.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <optional>

namespace vkl::glosk {
namespace {

constexpr char32_t kSpace = U' ';
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;

// The whitespace set W of the patterns, as an ICU class body.
#define VKL_GLOSK_W                                                                                \
  "\\u0009-\\u000D\\u001C-\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F"        \
  "\\u205F\\u3000"

bool isW(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Spans replaced by one space before anything else, in this order.
struct ReplacedPatterns {
  Pattern url = builtInPattern("(?:https?://|www\\.)[^" VKL_GLOSK_W "]+", true);
  Pattern mention = builtInPattern("[@#][\\p{L}\\p{N}_]+");
};

const ReplacedPatterns &patterns() {
  static const ReplacedPatterns compiled;
  return compiled;
}

// The matches of [^W]+@[^W]+\.[^W]+. A backtracking engine spends quadratic time on a long run
// without whitespace, so the matches are found by one scan instead. They are whole runs of
// non-W scalars: a run matches when, after an "@" that is not its first scalar, it holds a "."
// with at least one scalar between the two and at least one after it.
std::vector<OffsetRange> emailMatches(std::string_view text) {
  std::vector<OffsetRange> found;
  const auto *base = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = base + text.size();
  const auto *p = base;
  while (p < end) {
    const auto *runStart = p;
    if (isW(nextScalar(p))) {
      continue;
    }
    // Scalar indices within the run: the first "@" after index 0, and the last two "."
    // at least two after it.
    std::optional<std::size_t> at, lastDot, dotBefore;
    std::size_t length = 1;
    while (p < end) {
      const auto *next = p;
      const char32_t c = nextScalar(next);
      if (isW(c)) {
        break;
      }
      if (c == U'@' && !at) {
        at = length;
      } else if (c == U'.' && at && length >= *at + 2) {
        dotBefore = lastDot;
        lastDot = length;
      }
      p = next;
      ++length;
    }
    // A dot needs one scalar after it: the last one may be the run's end, the one before not.
    if (lastDot && (*lastDot + 2 <= length || dotBefore)) {
      found.push_back(
          {static_cast<std::size_t>(runStart - base), static_cast<std::size_t>(p - base)});
    }
  }
  return found;
}

// Every match found once on `text` becomes one space. The matches do not overlap, so copying the
// text between them gives what replacing them from the last to the first gives.
void replaceRanges(std::string &text, const std::vector<OffsetRange> &found) {
  if (found.empty()) {
    return;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const OffsetRange &r : found) {
    out.append(text, copied, r.start - copied);
    out.push_back(' ');
    copied = r.end;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

void replaceMatches(std::string &text, const Pattern &pattern) {
  std::vector<OffsetRange> ranges;
  for (const Match &match : pattern.matches(text)) {
    ranges.push_back(match.range());
  }
  replaceRanges(text, ranges);
}

bool isDigit(char32_t c) {
  if (c < 0x80) {
    return c >= U'0' && c <= U'9';
  }
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// Runs of \p{Nd} (General_Category Nd, decimal digits of any script), each one space.
std::vector<OffsetRange> digitRuns(std::string_view text) {
  std::vector<OffsetRange> found;
  const auto *base = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = base + text.size();
  const auto *p = base;
  while (p < end) {
    const auto *start = p;
    if (!isDigit(nextScalar(p))) {
      continue;
    }
    while (p < end) {
      const auto *next = p;
      if (!isDigit(nextScalar(next))) {
        break;
      }
      p = next;
    }
    found.push_back({static_cast<std::size_t>(start - base), static_cast<std::size_t>(p - base)});
  }
  return found;
}

std::vector<char32_t> keptScalars(std::string_view text) {
  std::vector<char32_t> scalars;
  scalars.reserve(text.size());
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const char32_t c = nextScalar(p);
    if (!isDiscarded(c)) {
      scalars.push_back(c);
    }
  }
  return scalars;
}

bool hasProperty(char32_t c, UProperty property) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0;
}

// Final_Sigma: a cased scalar before (skipping case-ignorable ones), none after.
bool inFinalSigmaContext(const std::vector<char32_t> &s, std::size_t at) {
  std::size_t i = at;
  bool casedBefore = false;
  while (i > 0) {
    const char32_t c = s[--i];
    if (!hasProperty(c, UCHAR_CASE_IGNORABLE)) {
      casedBefore = hasProperty(c, UCHAR_CASED);
      break;
    }
  }
  if (!casedBefore) {
    return false;
  }
  for (std::size_t j = at + 1; j < s.size(); ++j) {
    if (!hasProperty(s[j], UCHAR_CASE_IGNORABLE)) {
      return !hasProperty(s[j], UCHAR_CASED);
    }
  }
  return true;
}

void resolveSigmas(std::vector<char32_t> &s) {
  std::vector<std::size_t> sigmas;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == kCapitalSigma) {
      sigmas.push_back(i);
    }
  }
  // Every context is judged on the text as it was, before any sigma is replaced.
  std::vector<char32_t> replacements;
  for (std::size_t i : sigmas) {
    replacements.push_back(inFinalSigmaContext(s, i) ? kFinalSigma : kSmallSigma);
  }
  for (std::size_t k = 0; k < sigmas.size(); ++k) {
    s[sigmas[k]] = replacements[k];
  }
}

icu::UnicodeString unicodeOf(const std::vector<char32_t> &s) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32 *>(s.data()),
                                       static_cast<std::int32_t>(s.size()));
}

std::vector<char32_t> scalarsOf(const icu::UnicodeString &u) {
  std::vector<char32_t> s(static_cast<std::size_t>(u.countChar32()));
  UErrorCode status = U_ZERO_ERROR;
  u.toUTF32(reinterpret_cast<UChar32 *>(s.data()), static_cast<std::int32_t>(s.size()), status);
  return s;
}

std::vector<char32_t> lowerCased(const std::vector<char32_t> &s) {
  std::vector<char32_t> out;
  out.reserve(s.size() + 4);
  for (char32_t c : s) {
    detail::appendLowerCase(c, out);
  }
  return out;
}

std::vector<char32_t> withSingleSpaces(const std::vector<char32_t> &s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  bool inRun = false;
  for (char32_t c : s) {
    if (!isW(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back(kSpace);
      inRun = true;
    }
  }
  return out;
}

bool startsWithWhiteSpace(const icu::UnicodeString &u, std::int32_t at) {
  return u_hasBinaryProperty(u.char32At(at), UCHAR_WHITE_SPACE) != 0;
}

// One character break iterator per thread: creating one is costly, using one is not
// thread-safe.
icu::BreakIterator *clusterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  return iterator.get();
}

// Whole grapheme clusters that begin with white space, removed from both ends.
std::vector<char32_t> trimmedClusters(const std::vector<char32_t> &s) {
  const auto isSpaceAt = [](char32_t c) { return hasProperty(c, UCHAR_WHITE_SPACE); };
  if (s.empty() || (!isSpaceAt(s.front()) && !isSpaceAt(s.back()))) {
    return s;
  }
  const icu::UnicodeString u = unicodeOf(s);
  icu::BreakIterator *clusters = clusterIterator();
  if (!clusters) {
    return s;
  }
  clusters->setText(u);
  std::int32_t start = clusters->first();
  while (start < u.length() && startsWithWhiteSpace(u, start)) {
    start = clusters->next();
  }
  std::int32_t end = u.length();
  while (end > start) {
    const std::int32_t clusterStart = clusters->preceding(end);
    if (clusterStart < start || !startsWithWhiteSpace(u, clusterStart)) {
      break;
    }
    end = clusterStart;
  }
  return scalarsOf(u.tempSubStringBetween(start, end));
}

// The scalars of the basic plane that are composed in any text: each is its own composition and
// combines with nothing before it (NFC quick check "yes", combining class 0). A text of them
// alone is in NFC whatever their order.
const std::vector<bool> &plainComposed() {
  static const std::vector<bool> table = [] {
    std::vector<bool> t(0x10000);
    for (char32_t c = 0; c < 0x10000; ++c) {
      const auto scalar = static_cast<UChar32>(c);
      t[c] = u_getIntPropertyValue(scalar, UCHAR_NFC_QUICK_CHECK) == UNORM_YES &&
             u_getCombiningClass(scalar) == 0;
    }
    return t;
  }();
  return table;
}

// Well-formed UTF-8 of such scalars only; anything else (a scalar past the basic plane, a mark,
// a byte out of place) is left to the full check.
bool isPlainComposed(std::string_view text) {
  const std::vector<bool> &plain = plainComposed();
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    char32_t c;
    if (b0 >= 0xC2 && b0 <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      c = (char32_t{b0} & 0x1F) << 6 | (p[1] & 0x3F);
      p += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
               (p[2] & 0xC0) == 0x80) {
      c = (char32_t{b0} & 0x0F) << 12 | char32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
      // Overlong forms and surrogates are not UTF-8.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) {
        return false;
      }
      p += 3;
    } else {
      return false;
    }
    if (!plain[c]) {
      return false;
    }
  }
  return true;
}

bool isComposed(std::string_view text) {
  if (isPlainComposed(text)) {
    return true;
  }
  if (!isValidUTF8(text)) {
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *composition = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || composition == nullptr || text.size() > INT32_MAX) {
    return false;
  }
  const bool composed = composition->isNormalizedUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), status);
  return U_SUCCESS(status) && composed;
}

// Full-width and half-width forms (decomposition types <wide> and <narrow>, all of them between
// U+FF01 and U+FFEE) as the characters they stand for: East Asian input methods type Latin
// letters, digits and punctuation this way, and kana and jamo in half width, and the model knows
// only the ordinary letters. Their UTF-8 starts with EF BC … EF BF. Each takes its own mapping
// only (a half-width jamo becomes the compatibility jamo it narrows, not a further form of it),
// and the text is composed again, so a half-width voiced sound mark joins its kana as in any
// other text.
void foldWidths(std::string &text) {
  const auto mayHold = [](std::string_view t) {
    for (std::size_t at = t.find('\xEF'); at != std::string_view::npos && at + 1 < t.size();
         at = t.find('\xEF', at + 1)) {
      const auto next = static_cast<unsigned char>(t[at + 1]);
      if (next >= 0xBC && next <= 0xBF) {
        return true;
      }
    }
    return false;
  };
  if (!mayHold(text)) {
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *compatibility = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || compatibility == nullptr) {
    return;
  }
  std::string out;
  out.reserve(text.size());
  bool folded = false;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  icu::UnicodeString mapping;
  while (p < end) {
    const char32_t c = nextScalar(p);
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_DECOMPOSITION_TYPE);
    if ((type == U_DT_WIDE || type == U_DT_NARROW) &&
        compatibility->getRawDecomposition(static_cast<UChar32>(c), mapping)) {
      for (const char32_t m : scalarsOf(mapping)) {
        appendUTF8(out, m);
      }
      folded = true;
    } else {
      appendUTF8(out, c);
    }
  }
  if (folded) {
    text = nfc(out);
  }
}

// What the steps after the patterns do with one scalar of the lower planes, looked up instead of
// asked of ICU and of the discarded table each time.
enum class Kind : std::uint8_t { space, dropped, kept, expanded };

struct LowScalar {
  char16_t lower;
  Kind kind;
};

constexpr char32_t kLowScalars = 0x800;

const std::array<LowScalar, kLowScalars> &lowScalars() {
  static const std::array<LowScalar, kLowScalars> table = [] {
    std::array<LowScalar, kLowScalars> t{};
    std::vector<char32_t> lower;
    for (char32_t c = 0; c < kLowScalars; ++c) {
      lower.clear();
      detail::appendLowerCase(c, lower);
      const Kind kind = isDigit(c) || isW(c)                      ? Kind::space
                        : isDiscarded(c)                          ? Kind::dropped
                        : lower.size() == 1 && lower[0] < 0x10000 ? Kind::kept
                                                                  : Kind::expanded;
      t[c] = {kind == Kind::kept ? static_cast<char16_t>(lower[0]) : char16_t{0}, kind};
    }
    return t;
  }();
  return table;
}

// digitRuns, keptScalars, lowerCased and withSingleSpaces in one pass over a text without a
// capital sigma: a digit is white space here since its run becomes one space that the merging
// step joins anyway, and a dropped scalar leaves a run of white space as it was.
void spacedLowerScalars(std::string_view text, std::vector<char32_t> &out) {
  const auto &low = lowScalars();
  out.clear();
  out.reserve(text.size() + 4);
  bool inRun = false;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const char32_t c = nextScalar(p);
    Kind kind;
    if (c < kLowScalars) {
      kind = low[c].kind;
      if (kind == Kind::kept) {
        out.push_back(low[c].lower);
        inRun = false;
        continue;
      }
    } else {
      kind = isDigit(c) || isW(c) ? Kind::space : isDiscarded(c) ? Kind::dropped : Kind::expanded;
    }
    if (kind == Kind::space) {
      if (!inRun) {
        out.push_back(kSpace);
        inRun = true;
      }
    } else if (kind == Kind::expanded) {
      detail::appendLowerCase(c, out);
      inRun = false;
    }
  }
}

// The steps after the patterns for an ASCII text, in one pass over its bytes: a digit is white
// space here since its run becomes one space that the next step merges anyway; "^" and "`" are
// the discarded ones; a run of white space is one space. With no combining marks in ASCII every
// grapheme cluster is one byte, so trimming drops the spaces at the ends.
std::string normalizedASCII(std::string_view text, std::size_t maxBytes) {
  std::string out(std::min(text.size(), maxBytes), '\0');
  char *const first = out.data();
  char *at = first;
  char *const end = first + out.size();
  // A space is written only once something follows it: none leads, none trails.
  bool spaceDue = false;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || isW(c)) {
      spaceDue = at != first;
    } else if (c != '^' && c != '`') {
      if (spaceDue) {
        if (at == end) {
          break;
        }
        *at++ = ' ';
        spaceDue = false;
      }
      if (at == end) {
        break;
      }
      *at++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
  }
  out.resize(static_cast<std::size_t>(at - first));
  return out;
}

// What the steps look for, found in one pass over the bytes instead of one search each: bytes
// past ASCII, the lead of a width form (EF BC … EF BF), "@", "#", what the url pattern needs
// ("://", or three letters w and a dot) and the capital sigma (CE A3).
struct Marks {
  bool nonASCII = false, widths = false, at = false, hash = false, address = false, sigma = false;
};

Marks marksOf(std::string_view t) {
  Marks m;
  const auto *p = reinterpret_cast<const unsigned char *>(t.data());
  const std::size_t n = t.size();
  const auto isW3 = [&](std::size_t i) { return (p[i] | 0x20) == 'w'; };
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      m.nonASCII = true;
      if (i + 1 < n) {
        m.widths = m.widths || (c == 0xEF && p[i + 1] >= 0xBC && p[i + 1] <= 0xBF);
        m.sigma = m.sigma || (c == 0xCE && p[i + 1] == 0xA3);
      }
    } else if (c == '@') {
      m.at = true;
    } else if (c == '#') {
      m.hash = true;
    } else if (c == ':') {
      m.address = m.address || (i + 2 < n && p[i + 1] == '/' && p[i + 2] == '/');
    } else if (c == '.') {
      m.address = m.address || (i >= 3 && isW3(i - 1) && isW3(i - 2) && isW3(i - 3));
    }
  }
  return m;
}

// The scalars of `s` from `from` up to `to`, at most `most` of them, as UTF-8.
std::string utf8Of(const std::vector<char32_t> &s, std::size_t from, std::size_t to,
                   std::size_t most) {
  to = std::min(to, from + most);
  std::string out(4 * (to - from), '\0');
  auto *at = reinterpret_cast<unsigned char *>(out.data());
  for (std::size_t i = from; i < to; ++i) {
    const char32_t c = s[i];
    if (c < 0x80) {
      *at++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *at++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *at++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *at++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *at++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *at++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      *at++ = static_cast<unsigned char>(0xF0 | (c >> 18));
      *at++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *at++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *at++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<std::size_t>(at - reinterpret_cast<unsigned char *>(out.data())));
  return out;
}

} // namespace

void detail::appendLowerCase(char32_t c, std::vector<char32_t> &out) {
  // Root full lower-casing is the simple mapping for every scalar but two: U+0130 (two scalars,
  // SpecialCasing's one unconditional expansion) and U+03A3 (context-dependent; the caller has
  // replaced every capital sigma already). Going scalar by scalar spares the UTF-16 round trip.
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
  } else if (c == kCapitalIWithDot) {
    out.push_back(U'i');
    out.push_back(kCombiningDotAbove);
  } else {
    out.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
}

std::string Normalizer::normalize(std::string_view text) {
  // Text already in NFC (ASCII text always is) is kept as it is; the patterns are only run where
  // they can match.
  std::string composed = isComposed(text) ? std::string(text) : nfc(text);
  Marks marks = marksOf(composed);
  if (marks.widths) {
    foldWidths(composed);
    marks = marksOf(composed);
  }
  if (marks.address || marks.at || marks.hash) {
    const ReplacedPatterns &replaced = patterns();
    const std::size_t before = composed.size();
    if (marks.address) {
      replaceMatches(composed, replaced.url);
    }
    if (marks.at) {
      replaceRanges(composed, emailMatches(composed));
    }
    if (marks.at || marks.hash) {
      replaceMatches(composed, replaced.mention);
    }
    // Every match is longer than the space it leaves.
    if (composed.size() != before) {
      marks = marksOf(composed);
    }
  }
  const auto maxScalars = static_cast<std::size_t>(maxCharacters);
  if (!marks.nonASCII) {
    return normalizedASCII(composed, maxScalars);
  }
  if (!marks.sigma) {
    // A capital sigma is lower-cased by its context, which needs the kept scalars first; without
    // one, one pass does the steps up to the merging of white space.
    thread_local std::vector<char32_t> spaced;
    spacedLowerScalars(composed, spaced);
    // The only white space left is single U+0020, and the clusters are trimmed when one stands
    // at either end. Below U+0300 no scalar extends a cluster and none is prepended to the
    // next, so a space beside such a neighbour is a cluster of its own, and a last scalar there
    // ends a cluster that does not begin with a space; anything else is left to the rules.
    std::size_t from = 0, to = spaced.size();
    if (to > 0 && (spaced.front() == kSpace || spaced.back() == kSpace)) {
      const bool frontPlain = spaced.front() != kSpace || to == 1 || spaced[1] < 0x300;
      const bool backPlain =
          spaced.back() == kSpace ? to == 1 || spaced[to - 2] < 0x300 : spaced.back() < 0x300;
      if (!frontPlain || !backPlain) {
        const std::vector<char32_t> clusters = trimmedClusters(spaced);
        return utf8Of(clusters, 0, clusters.size(), maxScalars);
      }
      from = spaced.front() == kSpace ? 1 : 0;
      to = spaced.back() == kSpace ? std::max(from, to - 1) : to;
    }
    return utf8Of(spaced, from, to, maxScalars);
  }
  replaceRanges(composed, digitRuns(composed));
  std::vector<char32_t> scalars = keptScalars(composed);
  resolveSigmas(scalars);
  scalars = trimmedClusters(withSingleSpaces(lowerCased(scalars)));
  return utf8Of(scalars, 0, scalars.size(), maxScalars);
}

std::vector<std::string> Normalizer::tokens(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.empty()) {
    return pieces;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    pieces.emplace_back(
        text.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) {
      break;
    }
    start = space + 1;
  }
  return pieces;
}

} // namespace vkl::glosk
