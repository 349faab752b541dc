/*
 * Runs ICU regular expressions over UTF-8 or UTF-16 text and reports matches in the caller's own
 * offsets. UTF-8 text is first converted to UTF-16 with a table of byte offsets; search() then
 * yields plain pairs of unit offsets, which toMatch maps back to bytes and toUTF16Match keeps as
 * units. UTF-16 text skips the conversion and is read through an alias. Whole and prefix matches
 * compile a wrapped pattern on each call, while UTF16Search holds one matcher and moves it over
 * the same text. A pattern without a compiled engine matches nothing.
 */
#include "Regex/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace vkl {
namespace {

// A UTF-8 text as ICU's UTF-16 string, with the byte offset of every code unit so that UTF-16
// offsets map back to the original bytes. Each invalid sequence becomes one U+FFFD.
struct UTF16Text {
  // Decoding "aé😀" (1, 2 and 4 bytes) gives four units and the offsets 0, 1, 3, 3, 7.
  icu::UnicodeString units;
  std::vector<std::size_t> byteOffsets; // one per unit, plus the text's length

  explicit UTF16Text(std::string_view text) {
    // ICU indexes strings with 32-bit integers.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 2))
      throw std::length_error("text too long for regular-expression matching");
    // A UTF-8 byte never yields more than one UTF-16 unit, so the units of an accepted text also
    // fit 32-bit indexes.
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    byteOffsets.reserve(text.size() + 1);
    std::int32_t i = 0;
    while (i < length) {
      const std::int32_t start = i;
      UChar32 c;
      // U8_NEXT moves i past the sequence, also past an ill-formed one, and then sets c negative.
      U8_NEXT(bytes, i, length, c);
      if (c < 0)
        c = 0xFFFD;
      units.append(c);
      byteOffsets.push_back(static_cast<std::size_t>(start));
      // The second unit of a surrogate pair maps to the code point's start: no range is cut
      // inside a code point.
      if (U16_LENGTH(c) == 2)
        byteOffsets.push_back(static_cast<std::size_t>(start));
    }
    // A match that ends at the end of the text has an end offset equal to the number of units, so
    // the table needs this extra entry.
    byteOffsets.push_back(text.size());
  }
};

// The number of UTF-16 code units that the first `byteCount` bytes of `text` decode to.
std::size_t utf16Length(std::string_view text, std::size_t byteCount) {
  // Decodes in the same way as UTF16Text, so the counts agree as long as byteCount lies on a
  // sequence boundary. For "aé😀", 3 bytes give 2 units and 7 bytes give 4.
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
  const auto length = static_cast<std::int32_t>(std::min(byteCount, text.size()));
  std::size_t units = 0;
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    units += c < 0 ? 1 : static_cast<std::size_t>(U16_LENGTH(c));
  }
  return units;
}

// Returns offsets only, so the result stays valid after units and the matcher are gone; units must
// live for the length of the call because the matcher refers to it. An error during find ends the
// loop, and the matches found before it are returned.
std::vector<std::vector<RegexEngine::Group>>
search(const icu::RegexPattern &regex, const icu::UnicodeString &units, bool firstOnly) {
  std::vector<std::vector<RegexEngine::Group>> result;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(regex.matcher(units, status));
  if (U_FAILURE(status) || !matcher)
    return result;
  const std::int32_t groups = matcher->groupCount();
  while (matcher->find(status) && U_SUCCESS(status)) {
    std::vector<RegexEngine::Group> match;
    match.reserve(static_cast<std::size_t>(groups) + 1);
    for (std::int32_t g = 0; g <= groups; ++g) {
      // ICU gives -1 for a group that took no part: (a)|(b) on "b" yields [0,1), absent, [0,1).
      const std::int32_t start = matcher->start(g, status);
      const std::int32_t end = matcher->end(g, status);
      if (U_FAILURE(status) || start < 0 || end < 0)
        match.emplace_back(std::nullopt);
      else
        match.emplace_back(std::make_pair(start, end));
      // ICU calls do nothing when handed a failed status, so without this reset one bad group
      // would make the later groups absent and stop the outer search.
      status = U_ZERO_ERROR;
    }
    result.push_back(std::move(match));
    if (firstOnly)
      break;
  }
  return result;
}

Match toMatch(const std::vector<RegexEngine::Group> &groups, const UTF16Text &converted,
              std::string_view text) {
  Match match;
  match.captures.reserve(groups.size());
  for (const auto &group : groups) {
    if (!group) {
      match.captures.push_back({});
      continue;
    }
    // Both ends go through the table: é+ on "aéé" matches units [1,3), which become bytes [1,5).
    const std::size_t start = converted.byteOffsets[static_cast<std::size_t>(group->first)];
    const std::size_t end = converted.byteOffsets[static_cast<std::size_t>(group->second)];
    match.captures.push_back(
        {OffsetRange{start, end}, std::string(text.substr(start, end - start))});
  }
  return match;
}

UTF16Match toUTF16Match(const std::vector<RegexEngine::Group> &groups, const UTF16Text &converted,
                        std::string_view text) {
  // Used for the substrings, which are cut from the original bytes; the ranges below stay in the
  // units that search() gave.
  const Match match = toMatch(groups, converted, text);
  UTF16Match result;
  result.captures.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!groups[g]) {
      result.captures.push_back({});
      continue;
    }
    result.captures.push_back({OffsetRange{static_cast<std::size_t>(groups[g]->first),
                                           static_cast<std::size_t>(groups[g]->second)},
                               match.captures[g].substring});
  }
  return result;
}

// The compiled pattern, or the ICU error.
std::shared_ptr<const icu::RegexPattern> compile(const std::string &pattern, bool caseInsensitive,
                                                 UErrorCode &status, UParseError &parseError) {
  status = U_ZERO_ERROR;
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(pattern);
  // The flags fix case handling at compile time, so changing it later takes a new compile. No
  // multi-line flag is set, hence ^ and $ do not match at inner line breaks.
  std::shared_ptr<const icu::RegexPattern> compiled(icu::RegexPattern::compile(
      source, caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
  if (U_FAILURE(status))
    return nullptr;
  return compiled;
}

std::shared_ptr<const icu::RegexPattern> compileOrThrow(const std::string &pattern,
                                                        bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  auto compiled = compile(pattern, caseInsensitive, status, parseError);
  // The status and the offset in the pattern come from the failed compile and travel in the
  // exception.
  if (!compiled)
    throw RegexError(status, parseError.offset);
  return compiled;
}

template <class Capture> Capture captureAt(const std::vector<Capture> &captures, std::ptrdiff_t i) {
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // one.
  if (i < 0 || static_cast<std::size_t>(i) >= captures.size())
    return {};
  return captures[static_cast<std::size_t>(i)];
}

// The first match of `wrapped` compiled anew with `caseInsensitive`, or absent.
std::optional<Match> firstMatchOfWrapped(const std::string &wrapped, bool caseInsensitive,
                                         std::string_view text, bool mustReachEnd) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  const auto compiled = compile(wrapped, caseInsensitive, status, parseError);
  if (!compiled)
    return std::nullopt;
  const UTF16Text converted(text);
  const auto found = search(*compiled, converted.units, true);
  if (found.empty() || !found[0][0])
    return std::nullopt;
  // Without the multi-line flag, $ also matches just before a final line break: ^(?:a)$ on "a"
  // plus a line feed matches [0,1) of 2 units and is turned down here.
  if (mustReachEnd && found[0][0]->second != converted.units.length())
    return std::nullopt;
  return toMatch(found[0], converted, text);
}

// The matches of `regex` (none for a pattern that did not compile), each built by `build` from
// its groups; only the first when `firstOnly`.
template <typename Build>
auto collectMatches(const icu::RegexPattern *regex, std::string_view text, bool firstOnly,
                    Build build) {
  using Result = decltype(build({}, std::declval<const UTF16Text &>(), text));
  // Result is whatever build returns, so one function serves both Match and UTF16Match. The null
  // test comes before the conversion, so a missing engine costs no decoding and raises no length
  // error.
  std::vector<Result> result;
  if (!regex)
    return result;
  const UTF16Text converted(text);
  for (const auto &groups : search(*regex, converted.units, firstOnly))
    result.push_back(build(groups, converted, text));
  return result;
}

// The UTF-8 form of units[start ..< end]; a lone surrogate becomes U+FFFD.
std::string utf8Of(std::u16string_view units, std::int32_t start, std::int32_t end) {
  // The false says that the units are not null-terminated. The alias reads the caller's memory,
  // which is copied only by the conversion to UTF-8.
  const icu::UnicodeString alias(false, units.data() + start, end - start);
  std::string out;
  alias.toUTF8String(out);
  return out;
}

// Offsets need no mapping here, because the search ran on the caller's own units. Serves both
// unitMatches and UTF16Search.
UTF16Match unitsMatch(const std::vector<RegexEngine::Group> &groups, std::u16string_view units) {
  UTF16Match result;
  result.captures.reserve(groups.size());
  for (const auto &group : groups) {
    if (!group) {
      result.captures.push_back({});
      continue;
    }
    result.captures.push_back({OffsetRange{static_cast<std::size_t>(group->first),
                                           static_cast<std::size_t>(group->second)},
                               utf8Of(units, group->first, group->second)});
  }
  return result;
}

// Guards the casts to std::int32_t that follow in the callers. The units are used as they are, so
// the full 32-bit range is allowed.
void checkLength(std::u16string_view units) {
  if (units.size() > static_cast<std::size_t>(INT32_MAX))
    throw std::length_error("text too long for regular-expression matching");
}

std::vector<UTF16Match> unitMatches(const icu::RegexPattern *regex, std::u16string_view units,
                                    bool firstOnly) {
  std::vector<UTF16Match> result;
  if (!regex)
    return result;
  checkLength(units);
  // A read-only alias: the caller's units are searched where they are.
  const icu::UnicodeString alias(false, units.data(), static_cast<std::int32_t>(units.size()));
  for (const auto &groups : search(*regex, alias, firstOnly))
    result.push_back(unitsMatch(groups, units));
  return result;
}

// Takes the list by value so that its first element can be moved out instead of copied.
template <typename T> std::optional<T> first(std::vector<T> found) {
  if (found.empty())
    return std::nullopt;
  return std::move(found.front());
}

} // namespace

RegexError::RegexError(UErrorCode code, std::int32_t offset)
    : MessageError(u_errorName(code)), code_(code), offset_(offset) {}

Match::Capture Match::operator[](std::ptrdiff_t i) const { return captureAt(captures, i); }

// Without a capture 0 the result is [0,0), the same as for an empty match at the start; look at
// captures to tell them apart.
OffsetRange Match::range() const { return (*this)[0].range.value_or(OffsetRange{}); }

std::string Match::substring() const { return (*this)[0].substring.value_or(std::string()); }

UTF16Match Match::utf16Offsets(std::string_view text) const {
  UTF16Match result;
  result.captures.reserve(captures.size());
  for (const auto &capture : captures) {
    if (!capture.range) {
      result.captures.push_back({});
      continue;
    }
    // Each end is counted from the start of text again, so the cost grows with the number of
    // captures times the length of the text.
    const std::size_t start = utf16Length(text, capture.range->start);
    const std::size_t end = utf16Length(text, capture.range->end);
    result.captures.push_back({OffsetRange{start, end}, capture.substring});
  }
  return result;
}

UTF16Match::Capture UTF16Match::operator[](std::ptrdiff_t i) const {
  return captureAt(captures, i);
}

OffsetRange UTF16Match::range() const { return (*this)[0].range.value_or(OffsetRange{}); }

std::string UTF16Match::substring() const { return (*this)[0].substring.value_or(std::string()); }

std::vector<std::vector<RegexEngine::Group>> RegexEngine::matches(std::string_view text,
                                                                  bool firstOnly) const {
  if (!regex)
    return {};
  // The temporary UTF16Text lives until the end of this full expression, which is long enough
  // because search() returns offsets and no references.
  return search(*regex, UTF16Text(text).units, firstOnly);
}

// The engine is compiled from the member pattern, not from source, which has been moved from by
// then. This relies on pattern being declared before engine in the struct.
Pattern::Pattern(std::string source)
    : pattern(std::move(source)), caseInsensitive(false), engine{compileOrThrow(pattern, false)} {}

Pattern::Pattern(std::string source, bool ci, RegexEngine compiled)
    : pattern(std::move(source)), caseInsensitive(ci), engine(std::move(compiled)) {}

// After a failed compile the copy keeps its old caseInsensitive value, so the caller can compare
// that field with flag.
Pattern Pattern::ignoresCase(bool flag) const {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  auto compiled = compile(pattern, flag, status, parseError);
  if (!compiled)
    return *this;
  return Pattern(pattern, flag, RegexEngine{std::move(compiled)});
}

std::optional<Match> Pattern::firstMatch(std::string_view text) const {
  return first(collectMatches(engine.regex.get(), text, true, toMatch));
}

std::vector<Match> Pattern::matches(std::string_view text) const {
  return collectMatches(engine.regex.get(), text, false, toMatch);
}

bool Pattern::contains(std::string_view text) const { return firstMatch(text).has_value(); }

std::optional<Match> Pattern::wholeMatch(std::string_view text) const {
  // The group keeps an alternation together: a|b becomes ^(?:a|b)$, whereas ^a|b$ would anchor
  // each branch on one side only. It captures nothing, so group numbers stay the same.
  return firstMatchOfWrapped("^(?:" + pattern + ")$", caseInsensitive, text, true);
}

std::optional<Match> Pattern::prefixMatch(std::string_view text) const {
  return firstMatchOfWrapped("^(?:" + pattern + ")", caseInsensitive, text, false);
}

std::optional<UTF16Match> Pattern::firstUTF16Match(std::string_view text) const {
  return first(collectMatches(engine.regex.get(), text, true, toUTF16Match));
}

std::vector<UTF16Match> Pattern::utf16Matches(std::string_view text) const {
  return collectMatches(engine.regex.get(), text, false, toUTF16Match);
}

std::optional<UTF16Match> Pattern::firstUTF16Match(std::u16string_view units) const {
  return first(unitMatches(engine.regex.get(), units, true));
}

std::vector<UTF16Match> Pattern::utf16Matches(std::u16string_view units) const {
  return unitMatches(engine.regex.get(), units, false);
}

// The matcher refers to the compiled pattern without sharing its ownership, so the Pattern or a
// copy of it must outlive this search, as must the text.
UTF16Search::UTF16Search(const Pattern &pattern, std::u16string_view units) : units_(units) {
  // Comes before text_ is opened: the destructor does not run when a constructor throws, so
  // nothing may need closing yet.
  checkLength(units);
  if (!pattern.engine.regex)
    return;
  UErrorCode status = U_ZERO_ERROR;
  text_ = utext_openUChars(nullptr, units.data(), static_cast<std::int64_t>(units.size()), &status);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.engine.regex->matcher(status));
  // Returning here leaves matcher_ null, and both search methods then report no match. The
  // destructor still closes text_.
  if (U_FAILURE(status) || !matcher)
    return;
  matcher->reset(text_);
  // Look-around may read beyond the region set by startingAt, and ^ and $ do not match at the
  // region's edges: with a start of 3, ^ fails there, but a look-behind sees unit 2.
  matcher->useTransparentBounds(true);
  matcher->useAnchoringBounds(false);
  matcher_ = std::move(matcher);
}

UTF16Search::~UTF16Search() {
  // Members are destroyed only after this body, so without the reset the matcher would outlast the
  // UText it was set on.
  matcher_.reset();
  if (text_)
    utext_close(text_);
}

// Reads the groups of the matcher's latest match, so it may only follow a find or lookingAt that
// succeeded. Offsets count from the start of the text, not of the region.
UTF16Match UTF16Search::current() const {
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t groups = matcher_->groupCount();
  std::vector<RegexEngine::Group> found;
  found.reserve(static_cast<std::size_t>(groups) + 1);
  for (std::int32_t g = 0; g <= groups; ++g) {
    const std::int32_t start = matcher_->start(g, status);
    const std::int32_t end = matcher_->end(g, status);
    if (U_FAILURE(status) || start < 0 || end < 0)
      found.emplace_back(std::nullopt);
    else
      found.emplace_back(std::make_pair(start, end));
    status = U_ZERO_ERROR;
  }
  return unitsMatch(found, units_);
}

std::optional<UTF16Match> UTF16Search::next(std::size_t from) {
  // A start equal to the size is allowed, since an empty match can lie at the very end.
  if (!matcher_ || from > units_.size())
    return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // find(start) resets the matcher: the region is the whole text again.
  if (!matcher_->find(static_cast<std::int64_t>(from), status) || U_FAILURE(status))
    return std::nullopt;
  return current();
}

std::optional<UTF16Match> UTF16Search::startingAt(std::size_t start, std::size_t limit) {
  // Checked in this order, the tests give start <= limit <= size, which region() needs. With start
  // equal to limit only an empty match is possible.
  if (!matcher_ || start > limit || limit > units_.size())
    return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  matcher_->region(static_cast<std::int64_t>(start), static_cast<std::int64_t>(limit), status);
  if (U_FAILURE(status))
    return std::nullopt;
  // lookingAt must match at the region's start but need not reach its end. For a+(?=a) on "xaaa"
  // with start 1 and limit 3 the match is [1,3), as the look-ahead sees unit 3.
  const bool found = matcher_->lookingAt(status);
  if (!found || U_FAILURE(status))
    return std::nullopt;
  return current();
}

Pattern regex(const std::string &pattern, bool ignoresCase) {
  // Compiled even when case is to be ignored, so that a faulty pattern throws here and the
  // sensitive form is ready as the fallback.
  Pattern sensitive(pattern);
  if (!ignoresCase)
    return sensitive;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  auto insensitive = compile(pattern, true, status, parseError);
  if (!insensitive)
    return sensitive;
  return Pattern(pattern, true, RegexEngine{std::move(insensitive)});
}

Pattern builtInPattern(const std::string &pattern, bool ignoresCase) {
  // Catches RegexError alone; other exceptions, such as std::bad_alloc, reach the caller. A
  // failure of only the case-insensitive compile does not abort, because regex() falls back.
  try {
    return regex(pattern, ignoresCase);
  } catch (const RegexError &) {
    // A pattern of the program itself that does not compile is a programming error.
    std::abort();
  }
}

std::optional<Match> firstMatch(std::string_view text, const Pattern &of) {
  return of.firstMatch(text);
}
std::vector<Match> matches(std::string_view text, const Pattern &of) { return of.matches(text); }
// Compiles the wrapped pattern on every call, as prefixMatch below does, which counts when many
// texts are tested in a loop.
std::optional<Match> wholeMatch(std::string_view text, const Pattern &of) {
  return of.wholeMatch(text);
}
std::optional<Match> prefixMatch(std::string_view text, const Pattern &of) {
  return of.prefixMatch(text);
}
bool contains(std::string_view text, const Pattern &pattern) { return pattern.contains(text); }

} // namespace vkl
