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

bool isASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) {
      return false;
    }
  }
  return true;
}

// Whether the url pattern can match at all: it needs "://" or three letters w and a dot. (Case-
// insensitive matching folds w only with W, and the scheme needs the "://" either way.)
bool mayHoldAddress(std::string_view text) {
  if (text.find("://") != std::string_view::npos) {
    return true;
  }
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos;
       dot = text.find('.', dot + 1)) {
    if (dot >= 3 && (text[dot - 1] | 0x20) == 'w' && (text[dot - 2] | 0x20) == 'w' &&
        (text[dot - 3] | 0x20) == 'w') {
      return true;
    }
  }
  return false;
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

bool isComposed(std::string_view text) {
  if (isASCII(text)) {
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
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  // A space is written only once something follows it: none leads, none trails.
  bool spaceDue = false;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || isW(c)) {
      spaceDue = !out.empty();
    } else if (c != '^' && c != '`') {
      if (spaceDue) {
        if (out.size() == maxBytes) {
          break;
        }
        out.push_back(' ');
        spaceDue = false;
      }
      if (out.size() == maxBytes) {
        break;
      }
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
  }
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
  foldWidths(composed);
  const ReplacedPatterns &replaced = patterns();
  if (mayHoldAddress(composed)) {
    replaceMatches(composed, replaced.url);
  }
  if (composed.find('@') != std::string::npos) {
    replaceRanges(composed, emailMatches(composed));
  }
  if (composed.find_first_of("@#") != std::string::npos) {
    replaceMatches(composed, replaced.mention);
  }
  if (isASCII(composed)) {
    return normalizedASCII(composed, static_cast<std::size_t>(maxCharacters));
  }
  std::vector<char32_t> scalars;
  // A capital sigma is lower-cased by its context, which needs the kept scalars first.
  if (composed.find("\xCE\xA3") == std::string::npos) {
    thread_local std::vector<char32_t> spaced;
    spacedLowerScalars(composed, spaced);
    scalars = trimmedClusters(spaced);
  } else {
    replaceRanges(composed, digitRuns(composed));
    scalars = keptScalars(composed);
    resolveSigmas(scalars);
    scalars = trimmedClusters(withSingleSpaces(lowerCased(scalars)));
  }
  if (static_cast<std::int64_t>(scalars.size()) > maxCharacters) {
    scalars.resize(static_cast<std::size_t>(maxCharacters));
  }
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) {
    appendUTF8(out, c);
  }
  return out;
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
