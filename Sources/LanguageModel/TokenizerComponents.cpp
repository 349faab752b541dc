// Normalizers, pre-tokenizers, decoders and post-processors of tokenizer.json.

#include "LanguageModel/Internal/TokenizerParts.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "JSON/JSONFields.hpp"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <array>
#include <functional>
#include <map>

namespace vkl::lm::detail {

using nlohmann::json;

// Throws and does not come back, which is why Pattern::fromJSON can end in a call to it with no
// return statement after it.
void malformed(const std::string &message) {
  throw TokenizerError(TokenizerError::Kind::malformed, message);
}

// Same contract as malformed, but with the other error kind, so a caller can tell a broken
// tokenizer.json from a readable one that asks for a component this code does not implement.
void unsupported(const std::string &what, const std::string &type) {
  throw TokenizerError(TokenizerError::Kind::unsupported,
                       "tokenizer.json: unsupported " + what + " '" + type + "'");
}

// ---- Patterns

Pattern::Pattern(Pattern &&) noexcept = default;
Pattern &Pattern::operator=(Pattern &&) noexcept = default;
// Defaulted here rather than inline, so the code that destroys the compiled ICU pattern is
// generated where the ICU headers are included.
Pattern::~Pattern() = default;

// Compiles the pattern straight away, so a bad expression fails while the JSON is being read and
// not later in the middle of a text. `what` only names the component in the error message.
Pattern Pattern::regex(const std::string &text, const std::string &what) {
  Pattern pattern;
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  pattern.regex_.reset(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), 0, where, status));
  if (U_FAILURE(status))
    malformed("tokenizer.json: " + what + ": the pattern '" + text +
              "' is not a valid regular expression (" + u_errorName(status) + ")");
  return pattern;
}

// Builds a pattern from an object holding "Regex" or "String"; "Regex" wins if both are there. A
// literal leaves regex_ null, and matches() uses that to choose its search.
Pattern Pattern::fromJSON(const json &value, const std::string &what) {
  if (!value.is_object())
    malformed("tokenizer.json: " + what + ": the pattern is not an object");
  if (value.contains("Regex"))
    return regex(vkl::json::stringField(value, "Regex"), what);
  if (value.contains("String")) {
    Pattern pattern;
    pattern.literal_ = vkl::json::stringField(value, "String");
    // An empty literal would hang matches(): its search moves on by literal_.size(), so with
    // length 0 it would find the same position for ever.
    if (pattern.literal_.empty())
      malformed("tokenizer.json: " + what + ": the pattern is an empty string");
    return pattern;
  }
  malformed("tokenizer.json: " + what + ": the pattern is neither \"Regex\" nor \"String\"");
}

// Returns half-open byte ranges [start, end) in ascending order and without overlap, which
// splitByMatches and replaceAll depend on. The literal "aa" in "aaa" gives just (0, 2), because
// the search resumes after the end of each hit.
std::vector<std::pair<std::size_t, std::size_t>> Pattern::matches(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  if (!regex_) {
    for (std::size_t at = text.find(literal_); at != std::string_view::npos;
         at = text.find(literal_, at + literal_.size()))
      found.emplace_back(at, at + literal_.size());
    return found;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The UText wraps the caller's UTF-8 without copying it, and its native indexes are byte
  // offsets. The positions from start64 and end64 can therefore cut `text` directly, with no
  // conversion from UTF-16.
  UText *input = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::RegexMatcher> matcher(regex_->matcher(status));
  if (U_FAILURE(status)) {
    utext_close(input);
    malformed(std::string("tokenizer.json: a pattern cannot be matched (") + u_errorName(status) +
              ")");
  }
  matcher->reset(input);
  while (matcher->find(status) && U_SUCCESS(status)) {
    const auto start = static_cast<std::size_t>(matcher->start64(status));
    const auto end = static_cast<std::size_t>(matcher->end64(status));
    // A pattern such as \s* can match nothing at all. Those empty hits are dropped, so callers
    // only see ranges with at least one byte.
    if (end > start)
      found.emplace_back(start, end);
  }
  // The matcher reads through the UText, so it is destroyed before the text is closed.
  matcher.reset();
  utext_close(input);
  return found;
}

// Copies the gaps between matches and puts `content` in place of each match. The content is
// inserted as it stands, so "$1" in it is plain text and not a group reference.
std::string Pattern::replaceAll(std::string_view text, std::string_view content) const {
  std::string out;
  std::size_t from = 0;
  for (const auto &[start, end] : matches(text)) {
    out.append(text.substr(from, start - from));
    out.append(content);
    from = end;
  }
  // Adds what follows the last match. With no match `from` is still 0, so the whole text is
  // copied.
  out.append(text.substr(from));
  return out;
}

// ---- Splitting by matches, as the pre-tokenizers' split behaviours define it

namespace {

// Says what happens to the delimiters found in a text. For "a--b" with the literal "-": removed
// gives a, b; isolated gives a, -, -, b; mergedWithPrevious gives a-, -, b; mergedWithNext gives
// a, -, -b; contiguous gives a, --, b.
enum class SplitBehavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

SplitBehavior readBehavior(const std::string &name) {
  static const std::map<std::string, SplitBehavior> names = {
      {"Removed", SplitBehavior::removed},
      {"Isolated", SplitBehavior::isolated},
      {"MergedWithPrevious", SplitBehavior::mergedWithPrevious},
      {"MergedWithNext", SplitBehavior::mergedWithNext},
      {"Contiguous", SplitBehavior::contiguous},
  };
  const auto found = names.find(name);
  if (found == names.end())
    unsupported("split behavior", name);
  return found->second;
}

// A half-open byte range of the piece. isMatch is set after `invert` has been applied, so it means
// "treated as a delimiter" rather than "found by the pattern".
struct Span {
  std::size_t start, end;
  bool isMatch;
};

// Works in three steps: cover the whole text with neighbouring spans, regroup them by behavior,
// then cut the pieces. `found` must be ascending and free of overlap, as Pattern::matches returns
// it.
void splitByMatches(const Piece &piece,
                    const std::vector<std::pair<std::size_t, std::size_t>> &found,
                    SplitBehavior behavior, bool invert, std::vector<Piece> &out) {
  const std::string &text = piece.text;
  std::vector<Span> spans;
  std::size_t previous = 0;
  for (const auto &[start, end] : found) {
    // The gap before a match becomes a span of its own, so that the spans leave no byte out. With
    // `invert` the gaps are the delimiters: matching words in "ab cd" with removed and invert
    // drops the space and keeps ab and cd.
    if (start > previous)
      spans.push_back({previous, start, invert});
    spans.push_back({start, end, !invert});
    previous = end;
  }
  if (previous < text.size())
    spans.push_back({previous, text.size(), invert});

  std::vector<Span> kept;
  switch (behavior) {
  case SplitBehavior::removed:
    for (const auto &span : spans)
      if (!span.isMatch)
        kept.push_back(span);
    break;
  case SplitBehavior::isolated:
    kept = spans;
    break;
  case SplitBehavior::mergedWithPrevious: {
    bool previousMatch = false;
    for (const auto &span : spans) {
      // Only the first delimiter of a run joins the text before it; previousMatch makes the next
      // one start its own span. A delimiter at the very beginning has nothing to join and also
      // stands alone.
      if (span.isMatch && !previousMatch && !kept.empty())
        kept.back().end = span.end;
      else
        kept.push_back(span);
      previousMatch = span.isMatch;
    }
    break;
  }
  case SplitBehavior::mergedWithNext: {
    bool previousMatch = false;
    // Mirror image of mergedWithPrevious: walking from the end means the span that follows a
    // delimiter is already in `kept` when the delimiter is reached, so only its start has to move
    // back.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
      if (span->isMatch && !previousMatch && !kept.empty())
        kept.back().start = span->start;
      else
        kept.push_back(*span);
      previousMatch = span->isMatch;
    }
    // The backward walk collected the spans last to first, and pieces must come out in text order.
    std::reverse(kept.begin(), kept.end());
    break;
  }
  case SplitBehavior::contiguous: {
    bool previousMatch = false;
    for (const auto &span : spans) {
      // Joins neighbours of the same kind. The test for an empty `kept` is needed because
      // previousMatch starts as false, so a first span that is no match would otherwise try to
      // extend a span that does not exist.
      if (span.isMatch == previousMatch && !kept.empty())
        kept.back().end = span.end;
      else
        kept.push_back(span);
      previousMatch = span.isMatch;
    }
    break;
  }
  }
  // An empty text yields no piece. Only the piece that begins at byte 0 inherits atStart; if
  // removed drops a leading delimiter, no piece of this text has it.
  for (const auto &span : kept)
    if (span.end > span.start)
      out.push_back(
          {text.substr(span.start, span.end - span.start), piece.atStart && span.start == 0});
}

// `from` must not be empty, or the search would never advance. The callers pass a single space or
// a string checked by oneCharacter. Inserted text is not searched again.
std::string replaceLiteral(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t previous = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, at + from.size())) {
    out.append(text.substr(previous, at - previous));
    out.append(to);
    previous = at + from.size();
  }
  out.append(text.substr(previous));
  return out;
}

// A single character as a string (Metaspace's replacement, Strip's content).
std::string oneCharacter(const json &object, const char *key, const std::string &what) {
  const std::string text = vkl::json::stringField(object, key);
  if (text.empty() || !isValidUTF8(text))
    malformed("tokenizer.json: " + what + ": \"" + key + "\" is not one character");
  // Decoding one scalar must end exactly at the end of the string. The count is in code points,
  // not bytes: U+2581 takes three bytes and passes, while a letter followed by a combining mark is
  // refused.
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  nextScalar(p);
  if (p != reinterpret_cast<const unsigned char *>(text.data()) + text.size())
    malformed("tokenizer.json: " + what + ": \"" + key + "\" is not one character");
  return text;
}

const json &sequenceItems(const json &object, const char *key, const std::string &what) {
  const json &items = vkl::json::arrayField(object, key);
  if (!items.is_array())
    malformed("tokenizer.json: " + what + ": \"" + key + "\" is not a list");
  return items;
}

// Metaspace's choice of where to put the replacement character in front.
enum class PrependScheme { always, first, never };

// "prepend_scheme" takes precedence over the flag, and an unknown value is an error rather than a
// default. With neither key the result is always; add_prefix_space set to false gives never.
PrependScheme readPrependScheme(const json &object, const std::string &what) {
  if (const auto scheme = vkl::json::optionalStringField(object, "prepend_scheme")) {
    if (*scheme == "always")
      return PrependScheme::always;
    if (*scheme == "first")
      return PrependScheme::first;
    if (*scheme == "never")
      return PrependScheme::never;
    malformed("tokenizer.json: " + what + ": unknown prepend_scheme '" + *scheme + "'");
  }
  // Older files say it with a flag.
  const auto addPrefixSpace = vkl::json::optionalBooleanField(object, "add_prefix_space");
  return addPrefixSpace.value_or(true) ? PrependScheme::always : PrependScheme::never;
}

// ---- Normalizers

class SequenceNormalizer final : public Normalizer {
public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps)
      : steps_(std::move(steps)) {}
  // Each step works on the output of the one before, so the order in the JSON matters. An empty
  // list returns the text unchanged.
  std::string normalize(std::string text) const override {
    for (const auto &step : steps_)
      text = step->normalize(std::move(text));
    return text;
  }

private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

class NFCNormalizer final : public Normalizer {
public:
  std::string normalize(std::string text) const override {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted.
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
      malformed("the NFC normalizer is not available");
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    // Text that is already in NFC is returned as it came in, which saves the conversion back to
    // UTF-8.
    if (nfc->isNormalized(source, status) && U_SUCCESS(status))
      return text;
    // ICU calls do nothing when they are handed a failed status, so it is cleared before
    // normalizing.
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = nfc->normalize(source, status);
    std::string out;
    normalized.toUTF8String(out);
    return out;
  }
};

class PrependNormalizer final : public Normalizer {
public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  // An empty text stays empty instead of turning into a lone prefix. Otherwise the prefix is added
  // even if the text already begins with it, unlike in MetaspacePreTokenizer.
  std::string normalize(std::string text) const override {
    return text.empty() ? text : prefix_ + text;
  }

private:
  std::string prefix_;
};

// Often paired with Prepend in a sequence: Prepend "▁" followed by Replace " " with "▁" turns "a
// b" into "▁a▁b".
class ReplaceNormalizer final : public Normalizer {
public:
  ReplaceNormalizer(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  std::string normalize(std::string text) const override {
    return pattern_.replaceAll(text, content_);
  }

private:
  Pattern pattern_;
  std::string content_;
};

// ---- Pre-tokenizers

class SequencePreTokenizer final : public PreTokenizer {
public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps)
      : steps_(std::move(steps)) {}
  // Runs each step over all the pieces of the step before and keeps their order. The work is done
  // in local lists because `out` may already hold pieces of other texts, which must not be split
  // again.
  void split(Piece piece, std::vector<Piece> &out) const override {
    std::vector<Piece> pieces{std::move(piece)};
    for (const auto &step : steps_) {
      std::vector<Piece> next;
      for (auto &p : pieces)
        step->split(std::move(p), next);
      pieces = std::move(next);
    }
    for (auto &p : pieces)
      out.push_back(std::move(p));
  }

private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// The word pattern of byte-level tokenizers that split by themselves.
const Pattern &byteLevelWords() {
  // Compiled once, on the first call, and shared afterwards. Each character is a letter, a number,
  // white space or something else, so the matches leave no gaps. `\s+(?!\S)` leaves the last space
  // of a run to the word after it: "a", two spaces and "b" give "a", " " and " b".
  static const Pattern pattern = Pattern::regex(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)", "ByteLevel");
  return pattern;
}

// Writes one character for each byte. The table ends at U+0143, so a character takes at most two
// bytes of UTF-8 and the reserve is enough.
std::string toByteCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  // char may be signed, so bytes from 0x80 up have to be cast before they can index the table.
  for (const char c : text)
    appendUTF8(out, byteCharacter(static_cast<std::uint8_t>(c)));
  return out;
}

class ByteLevelPreTokenizer final : public PreTokenizer {
public:
  ByteLevelPreTokenizer(bool addPrefixSpace, bool useRegex)
      : addPrefixSpace_(addPrefixSpace), useRegex_(useRegex) {}
  void split(Piece piece, std::vector<Piece> &out) const override {
    // Adds the space to whatever piece comes in, whether or not it is atStart, so that a first
    // word looks like one in mid-sentence. An empty piece becomes a single space.
    if (addPrefixSpace_ && (piece.text.empty() || piece.text.front() != ' '))
      piece.text.insert(piece.text.begin(), ' ');
    std::vector<Piece> words;
    // The split must see the real text. After the byte mapping a space is U+0120, a letter, and
    // the pattern could no longer tell words from white space.
    if (useRegex_)
      splitByMatches(piece, byteLevelWords().matches(piece.text), SplitBehavior::isolated, false,
                     words);
    else
      words.push_back(std::move(piece));
    for (auto &word : words)
      out.push_back({toByteCharacters(word.text), word.atStart});
  }

private:
  bool addPrefixSpace_;
  bool useRegex_;
};

class MetaspacePreTokenizer final : public PreTokenizer {
public:
  MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  void split(Piece piece, std::vector<Piece> &out) const override {
    // Spaces are replaced before the prefix test, so "a" and " a" both end up as "▁a" and a
    // leading space does not get a second marker.
    piece.text = replaceLiteral(piece.text, " ", replacement_);
    const bool prepend =
        scheme_ == PrependScheme::always || (scheme_ == PrependScheme::first && piece.atStart);
    // An empty piece also fails this comparison, so with prepending on it becomes the replacement
    // character alone.
    if (prepend && piece.text.compare(0, replacement_.size(), replacement_) != 0)
      piece.text.insert(0, replacement_);
    if (!split_) {
      out.push_back(std::move(piece));
      return;
    }
    // The offsets are taken after the insertion above, because splitByMatches applies them to the
    // final text.
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t at = piece.text.find(replacement_); at != std::string::npos;
         at = piece.text.find(replacement_, at + replacement_.size()))
      found.emplace_back(at, at + replacement_.size());
    // Each marker opens the piece that follows it: "▁a▁b" gives "▁a" and "▁b". In a run of markers
    // only the last joins the word, and the others become pieces of their own.
    splitByMatches(piece, found, SplitBehavior::mergedWithNext, false, out);
  }

private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

class SplitPreTokenizer final : public PreTokenizer {
public:
  SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void split(Piece piece, std::vector<Piece> &out) const override {
    splitByMatches(piece, pattern_.matches(piece.text), behavior_, invert_, out);
  }

private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// ---- Decoders

class SequenceDecoder final : public Decoder {
public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> steps)
      : steps_(std::move(steps)) {}
  // Each step gets the whole token list and may change its length. Order matters: a Strip after
  // Fuse trims the ends of the joined text, while a Strip before it trims each token.
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (const auto &step : steps_)
      tokens = step->decode(std::move(tokens));
    return tokens;
  }

private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

class ByteLevelDecoder final : public Decoder {
public:
  // Joins the bytes of all tokens before repairing them, because a character can be spread over
  // several tokens: "Ã" and "©" stand for the bytes C3 and A9, which together are "é". The result
  // is one string, even for an empty list.
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    std::string bytes;
    for (const auto &token : tokens) {
      // A token with a character outside the byte table (an added token) keeps its own bytes.
      std::string own;
      // Checked first because the loop below decodes scalar by scalar and must not meet a broken
      // or cut sequence.
      bool mapped = isValidUTF8(token);
      if (mapped) {
        const auto *p = reinterpret_cast<const unsigned char *>(token.data());
        const auto *end = p + token.size();
        while (p < end) {
          const auto byte = characterByte(nextScalar(p));
          if (!byte) {
            // One character outside the table settles it for the whole token: the bytes collected
            // in `own` are dropped and the token is added as written.
            mapped = false;
            break;
          }
          own.push_back(static_cast<char>(*byte));
        }
      }
      bytes += mapped ? own : token;
    }
    return {repairUTF8(bytes)};
  }
};

class MetaspaceDecoder final : public Decoder {
public:
  MetaspaceDecoder(std::string replacement, PrependScheme scheme)
      : replacement_(std::move(replacement)), scheme_(scheme) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      tokens[i] = replaceLiteral(tokens[i], replacement_, " ");
      // Undoes the marker that the pre-tokenizer put in front. Only the first token loses a space,
      // and only one: "▁a", "▁b" becomes "a", " b". With never no marker was added, so a leading
      // space belongs to the text.
      if (i == 0 && scheme_ != PrependScheme::never && !tokens[i].empty() &&
          tokens[i].front() == ' ')
        tokens[i].erase(0, 1);
    }
    return tokens;
  }

private:
  std::string replacement_;
  PrependScheme scheme_;
};

class ReplaceDecoder final : public Decoder {
public:
  ReplaceDecoder(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  // Replaces inside each token separately, so a match that runs across two tokens is only found if
  // a Fuse came before. A token may become empty but stays in the list.
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (auto &token : tokens)
      token = pattern_.replaceAll(token, content_);
    return tokens;
  }

private:
  Pattern pattern_;
  std::string content_;
};

// Recognizes exactly "<0x", two hex digits in either case, and ">". "<0x0A>" gives 10; any other
// shape gives nullopt and is treated as ordinary text.
std::optional<std::uint8_t> byteToken(std::string_view token) {
  if (token.size() != 6 || token.substr(0, 3) != "<0x" || token[5] != '>')
    return std::nullopt;
  unsigned value = 0;
  for (const char c : token.substr(3, 2)) {
    // Makes room for the next digit: for "E2" the value goes from 14 to 14 * 16 + 2 = 226.
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= unsigned(c - '0');
    else if (c >= 'A' && c <= 'F')
      value |= unsigned(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      value |= unsigned(c - 'a' + 10);
    else
      return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

class ByteFallbackDecoder final : public Decoder {
public:
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    std::vector<std::string> out;
    std::string bytes;
    // A run of byte tokens is read as UTF-8 with each broken sequence as one U+FFFD, so that a
    // whole character stays whole when a cut one follows it (a reply ended mid-character), and
    // the decode of a prefix of the ids is a prefix of the decode.
    const auto flush = [&] {
      // Without this test every ordinary token with no bytes before it would be preceded by an
      // empty string.
      if (!bytes.empty())
        out.push_back(repairUTF8(bytes));
      bytes.clear();
    };
    for (auto &token : tokens) {
      if (const auto byte = byteToken(token)) {
        bytes.push_back(static_cast<char>(*byte));
        continue;
      }
      // An ordinary token ends the run, and the run must be written first to keep the order:
      // "<0xC3>", "<0xA9>", "a" gives "é", "a".
      flush();
      out.push_back(std::move(token));
    }
    // The list may end inside a run, whose bytes would otherwise be lost.
    flush();
    return out;
  }
};

class FuseDecoder final : public Decoder {
public:
  // Returns exactly one string, empty for an empty list, so later steps in a sequence see the
  // whole text at once.
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    std::string joined;
    for (const auto &token : tokens)
      joined += token;
    return {joined};
  }
};

class StripDecoder final : public Decoder {
public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (auto &token : tokens) {
      // Removes up to start_ copies and stops early when the token no longer begins with one: with
      // start 1, two spaces and "a" keep one space. compare() clamps to the token's length, so a
      // short token simply does not match.
      for (std::size_t i = 0; i < start_ && token.compare(0, content_.size(), content_) == 0; ++i)
        token.erase(0, content_.size());
      // Here the length has to be tested first, because the subtraction is unsigned and would wrap
      // around for a token shorter than the content.
      for (std::size_t i = 0;
           i < stop_ && token.size() >= content_.size() &&
           token.compare(token.size() - content_.size(), content_.size(), content_) == 0;
           ++i)
        token.erase(token.size() - content_.size());
    }
    return tokens;
  }

private:
  std::string content_;
  std::size_t start_;
  std::size_t stop_;
};

// The range is checked before the cast, since a negative number would become a huge std::size_t.
std::size_t countField(const json &object, const char *key, const std::string &what) {
  const auto value = vkl::json::integerField(object, key);
  if (value < 0 || value > 1'000'000)
    malformed("tokenizer.json: " + what + ": \"" + key + "\" is out of range");
  return static_cast<std::size_t>(value);
}

} // namespace

// ---- Readers

std::unique_ptr<Normalizer> readNormalizer(const json &value) {
  // JSON null means that there is no normalizer and is passed on as a null pointer, which is not
  // an error.
  if (value.is_null())
    return nullptr;
  const std::string type = vkl::json::stringField(value, "type");
  if (type == "NFC")
    return std::make_unique<NFCNormalizer>();
  if (type == "Prepend")
    return std::make_unique<PrependNormalizer>(vkl::json::stringField(value, "prepend"));
  if (type == "Replace")
    return std::make_unique<ReplaceNormalizer>(
        Pattern::fromJSON(vkl::json::objectField(value, "pattern"), "normalizer Replace"),
        vkl::json::stringField(value, "content"));
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> steps;
    // Sequences may be nested, as each item goes through this same reader. Null items are left
    // out, because normalize() calls every step without testing the pointer.
    for (const auto &item : sequenceItems(value, "normalizers", "normalizer Sequence"))
      if (auto step = readNormalizer(item))
        steps.push_back(std::move(step));
    return std::make_unique<SequenceNormalizer>(std::move(steps));
  }
  unsupported("normalizer", type);
}

std::unique_ptr<PreTokenizer> readPreTokenizer(const json &value) {
  if (value.is_null())
    return nullptr;
  const std::string type = vkl::json::stringField(value, "type");
  // Both options count as true when they are missing, so a bare ByteLevel adds the space and
  // splits by words.
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelPreTokenizer>(
        vkl::json::optionalBooleanField(value, "add_prefix_space").value_or(true),
        vkl::json::optionalBooleanField(value, "use_regex").value_or(true));
  if (type == "Metaspace")
    return std::make_unique<MetaspacePreTokenizer>(
        oneCharacter(value, "replacement", "pre-tokenizer Metaspace"),
        readPrependScheme(value, "pre-tokenizer Metaspace"),
        vkl::json::optionalBooleanField(value, "split").value_or(true));
  if (type == "Split")
    return std::make_unique<SplitPreTokenizer>(
        Pattern::fromJSON(vkl::json::objectField(value, "pattern"), "pre-tokenizer Split"),
        readBehavior(vkl::json::stringField(value, "behavior")),
        vkl::json::optionalBooleanField(value, "invert").value_or(false));
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    // Null items are skipped here too, so that split() never meets a null step.
    for (const auto &item : sequenceItems(value, "pretokenizers", "pre-tokenizer Sequence"))
      if (auto step = readPreTokenizer(item))
        steps.push_back(std::move(step));
    return std::make_unique<SequencePreTokenizer>(std::move(steps));
  }
  unsupported("pre-tokenizer", type);
}

std::unique_ptr<Decoder> readDecoder(const json &value) {
  if (value.is_null())
    return nullptr;
  const std::string type = vkl::json::stringField(value, "type");
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelDecoder>();
  // Reads the scheme with the same function and defaults as the pre-tokenizer, so the leading
  // space is removed under the same settings that put it there.
  if (type == "Metaspace")
    return std::make_unique<MetaspaceDecoder>(
        oneCharacter(value, "replacement", "decoder Metaspace"),
        readPrependScheme(value, "decoder Metaspace"));
  if (type == "Replace")
    return std::make_unique<ReplaceDecoder>(
        Pattern::fromJSON(vkl::json::objectField(value, "pattern"), "decoder Replace"),
        vkl::json::stringField(value, "content"));
  if (type == "ByteFallback")
    return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse")
    return std::make_unique<FuseDecoder>();
  if (type == "Strip")
    return std::make_unique<StripDecoder>(oneCharacter(value, "content", "decoder Strip"),
                                          countField(value, "start", "decoder Strip"),
                                          countField(value, "stop", "decoder Strip"));
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Decoder>> steps;
    for (const auto &item : sequenceItems(value, "decoders", "decoder Sequence"))
      if (auto step = readDecoder(item))
        steps.push_back(std::move(step));
    return std::make_unique<SequenceDecoder>(std::move(steps));
  }
  unsupported("decoder", type);
}

namespace {

// Reduces the "single" template to two lists of ids around the text. A special token with id 1,
// Sequence A and a special token with id 2 give before = {1} and after = {2}.
void readTemplateProcessing(const json &value, PostProcessor &into) {
  const json &specials = vkl::json::objectField(value, "special_tokens");
  bool seenSequence = false;
  for (const auto &item : sequenceItems(value, "single", "post-processor TemplateProcessing")) {
    // The exact size also makes item.begin().key() below valid and unambiguous.
    if (!item.is_object() || item.size() != 1)
      malformed("tokenizer.json: post-processor TemplateProcessing: a piece of \"single\" is not "
                "an object with one key");
    if (item.contains("Sequence")) {
      const std::string id = vkl::json::stringField(item.at("Sequence"), "id");
      if (id != "A")
        malformed("tokenizer.json: post-processor TemplateProcessing: \"single\" names "
                  "sequence '" +
                  id + "'");
      seenSequence = true;
      continue;
    }
    if (!item.contains("SpecialToken"))
      malformed("tokenizer.json: post-processor TemplateProcessing: unknown piece '" +
                item.begin().key() + "'");
    const std::string name = vkl::json::stringField(item.at("SpecialToken"), "id");
    if (!specials.contains(name))
      malformed("tokenizer.json: post-processor TemplateProcessing: no special token '" + name +
                "'");
    // One special token may stand for several ids, which are added in their listed order. Each is
    // checked before it is narrowed to 32 bits.
    for (const auto id : vkl::json::integerArrayField(specials.at(name), "ids")) {
      if (id < 0 || id > INT32_MAX)
        malformed("tokenizer.json: post-processor TemplateProcessing: id out of range");
      (seenSequence ? into.after : into.before).push_back(static_cast<std::int32_t>(id));
    }
  }
  // A template without the sequence would have no place for the text itself, so it is refused.
  if (!seenSequence)
    malformed("tokenizer.json: post-processor TemplateProcessing: \"single\" has no sequence");
}

// Adds to `into` instead of returning a value, so the processors of a sequence collect their ids
// in one object, in order.
void readPostProcessorInto(const json &value, PostProcessor &into) {
  if (value.is_null())
    return;
  const std::string type = vkl::json::stringField(value, "type");
  if (type == "ByteLevel")
    return; // it only moves offsets
  if (type == "TemplateProcessing")
    return readTemplateProcessing(value, into);
  if (type == "Sequence") {
    for (const auto &item : sequenceItems(value, "processors", "post-processor Sequence"))
      readPostProcessorInto(item, into);
    return;
  }
  unsupported("post-processor", type);
}

} // namespace

PostProcessor readPostProcessor(const json &value) {
  PostProcessor processor;
  readPostProcessorInto(value, processor);
  return processor;
}

// ---- Byte characters

namespace {

// The two directions of one mapping. The way back is a map because the characters go beyond 255
// and leave gaps.
struct ByteTables {
  std::array<char32_t, 256> toCharacter{};
  std::map<char32_t, std::uint8_t> toByte;
};

// Built once, on the first use, by the lambda; after that it is only read.
const ByteTables &byteTables() {
  static const ByteTables tables = [] {
    ByteTables t;
    // Printable bytes stand for themselves; the others are moved above U+00FF in byte order.
    const auto printable = [](unsigned b) {
      return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    };
    // The first moved byte, 0x00, becomes U+0100. The 32 bytes below the space are all moved as
    // well, so the space becomes U+0120, and the next moved byte, 0x7F, becomes U+0121.
    char32_t next = 256;
    for (unsigned b = 0; b < 256; ++b)
      t.toCharacter[b] = printable(b) ? char32_t(b) : next++;
    // No two bytes share a character, so this inversion loses nothing and toByte gets 256 entries.
    for (unsigned b = 0; b < 256; ++b)
      t.toByte[t.toCharacter[b]] = static_cast<std::uint8_t>(b);
    return t;
  }();
  return tables;
}

} // namespace

char32_t byteCharacter(std::uint8_t byte) { return byteTables().toCharacter[byte]; }

// Gives nullopt for characters that stand for no byte. A plain space is one of them, since byte
// 0x20 was moved to U+0120; ByteLevelDecoder then keeps the token as it is.
std::optional<std::uint8_t> characterByte(char32_t c) {
  const auto &table = byteTables().toByte;
  const auto found = table.find(c);
  if (found == table.end())
    return std::nullopt;
  return found->second;
}

} // namespace vkl::lm::detail
