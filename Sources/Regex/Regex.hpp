#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

U_NAMESPACE_BEGIN
class RegexPattern;
class RegexMatcher;
U_NAMESPACE_END

struct UText;

namespace vkl {

// A half-open range [start, end) of offsets: UTF-8 byte offsets on code-point boundaries in a
// `Match`, UTF-16 code-unit offsets in a `UTF16Match`.
struct OffsetRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const OffsetRange &) const = default;
};

// A pattern that ICU does not compile. `what()` is ICU's error name (e.g.
// "U_REGEX_MISMATCHED_PAREN").
class RegexError : public MessageError {
public:
  RegexError(UErrorCode code, std::int32_t offset);
  UErrorCode code() const { return code_; }
  // Offset in the pattern where ICU noticed the fault, or -1.
  std::int32_t offset() const { return offset_; }

private:
  UErrorCode code_;
  std::int32_t offset_;
};

struct UTF16Match;

// The matches of a pattern with positions in the UTF-8 text: byte offsets on code-point
// boundaries, so that a range slices the same text. Invalid UTF-8 is matched as U+FFFD, one per
// maximal ill-formed sequence, and a range covers the sequence's bytes.
struct Match {
  struct Capture {
    // Both absent for a group that did not take part; never an empty range in its place.
    std::optional<OffsetRange> range;
    std::optional<std::string> substring;
    bool operator==(const Capture &) const = default;
  };
  std::vector<Capture> captures; // group 0 (the whole match) first

  // The number of captures (groups + 1).
  std::size_t count() const { return captures.size(); }
  // The capture at `i`, or a capture with both fields absent when `i` is out of range.
  Capture operator[](std::ptrdiff_t i) const;
  // The range and text of capture 0 (empty when there is none).
  OffsetRange range() const;
  std::string substring() const;
  // The same match with its ranges as UTF-16 offsets of `text`, the text it was found in.
  UTF16Match utf16Offsets(std::string_view text) const;
  bool operator==(const Match &) const = default;
};

// The matches of a pattern with UTF-16 code-unit offsets.
struct UTF16Match {
  struct Capture {
    std::optional<OffsetRange> range;
    std::optional<std::string> substring;
    bool operator==(const Capture &) const = default;
  };
  std::vector<Capture> captures;

  std::size_t count() const { return captures.size(); }
  Capture operator[](std::ptrdiff_t i) const;
  OffsetRange range() const;
  std::string substring() const;
  bool operator==(const UTF16Match &) const = default;
};

// A compiled ICU pattern, shared by reference between copies.
struct RegexEngine {
  // (start, end) UTF-16 offsets of one group, absent when the group did not take part.
  using Group = std::optional<std::pair<std::int32_t, std::int32_t>>;

  std::shared_ptr<const icu::RegexPattern> regex;

  // For each match in `text` (only the first when `firstOnly`), its groups, group 0 first.
  // Never throws except std::bad_alloc; an engine failure (such as a backtracking overflow)
  // ends the search. Thread-safe.
  std::vector<std::vector<Group>> matches(std::string_view text, bool firstOnly) const;
};

// A compiled regular expression in ICU syntax. ^ and $ refer to the whole text and the dot
// does not match line breaks. Copies share the compiled engine; every member is thread-safe.
// Matching never fails: no match is an absent result or an empty list (a text of 1 GiB or more
// throws std::length_error, as ICU cannot index it).
struct Pattern {
  std::string pattern;
  bool caseInsensitive = false;
  RegexEngine engine;

  // Compiles `pattern` case-sensitively. Throws RegexError.
  explicit Pattern(std::string pattern);
  Pattern(std::string pattern, bool caseInsensitive, RegexEngine engine);

  // A copy compiled again with case-insensitive matching on or off; this pattern unchanged if
  // that compile fails.
  Pattern ignoresCase(bool flag) const;

  std::optional<Match> firstMatch(std::string_view text) const;
  // Every non-overlapping match, in order of position.
  std::vector<Match> matches(std::string_view text) const;
  bool contains(std::string_view text) const;
  // A match of the entire text: "^(?:pattern)$" compiled anew, and the match must end at the
  // text's end (a final line break is not skipped). Absent on no match or a compile failure.
  std::optional<Match> wholeMatch(std::string_view text) const;
  // A match at the start of the text: "^(?:pattern)" compiled anew; absent as above.
  std::optional<Match> prefixMatch(std::string_view text) const;
  std::optional<UTF16Match> firstUTF16Match(std::string_view text) const;
  std::vector<UTF16Match> utf16Matches(std::string_view text) const;
  // The same over UTF-16 text the caller already holds: nothing is converted, and the offsets
  // are code units of `units`. A substring with a lone surrogate reads it as U+FFFD.
  std::optional<UTF16Match> firstUTF16Match(std::u16string_view units) const;
  std::vector<UTF16Match> utf16Matches(std::u16string_view units) const;
};

// One pattern's search over UTF-16 text held by the caller, neither converted nor copied: a
// long text is searched many times at the cost of one pass. Offsets are code units of the
// text; look-behind and look-ahead always see the whole text. The text must outlive the
// search. Not thread-safe: one search per thread.
class UTF16Search {
public:
  UTF16Search(const Pattern &pattern, std::u16string_view units);
  ~UTF16Search();
  UTF16Search(const UTF16Search &) = delete;
  UTF16Search &operator=(const UTF16Search &) = delete;

  // The leftmost match that starts at or after `from`.
  std::optional<UTF16Match> next(std::size_t from);
  // The match the pattern finds starting exactly at `start` and ending at or before `limit`
  // (the text after `limit` is still seen by look-ahead), or absent.
  std::optional<UTF16Match> startingAt(std::size_t start, std::size_t limit);

private:
  std::u16string_view units_;
  UText *text_ = nullptr;
  std::unique_ptr<icu::RegexMatcher> matcher_;
  UTF16Match current() const;
};

// Compiles `pattern`; with `ignoresCase` compiles it again case-insensitively and uses that,
// falling back to the case-sensitive pattern (caseInsensitive false) when the second compile
// fails. Throws RegexError when the case-sensitive compile fails.
Pattern regex(const std::string &pattern, bool ignoresCase = false);

// `regex` for patterns written into the program itself: a pattern that does not compile is a
// programming error and aborts the process.
Pattern builtInPattern(const std::string &pattern, bool ignoresCase = false);

// The text-side forms; each forwards to the Pattern member of the same name.
std::optional<Match> firstMatch(std::string_view text, const Pattern &of);
std::vector<Match> matches(std::string_view text, const Pattern &of);
std::optional<Match> wholeMatch(std::string_view text, const Pattern &of);
std::optional<Match> prefixMatch(std::string_view text, const Pattern &of);
bool contains(std::string_view text, const Pattern &pattern);

} // namespace vkl
