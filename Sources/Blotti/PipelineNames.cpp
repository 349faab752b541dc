/*
 * Builds spans from per-token model tags and then grows, joins or promotes them, mostly for names.
 * Whether two name spans belong together is judged from the text between them, and that one test
 * serves both the promotion of weak spans and the bridging of gaps. Bridging and particle
 * extension lean on capital letters, so both hand the spans back untouched when the casing of the
 * whole text tells nothing. Steps that can make spans collide, snapping to words and particle
 * extension, end in `mergeSameLabel`.
 */
#include "Blotti/Pipeline.hpp"

#include "Blotti/Internal/PipelineParts.hpp"
#include "Blotti/Internal/TextUnits.hpp"
#include "Regex/Regex.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <queue>

namespace vkl::Pipeline {
namespace {

using blotti::graphemes;
using blotti::lowercased;
using blotti::uppercased;

// Words allowed inside a gap between two name spans. It differs from `allParticles`, which drives
// extension past a name's end: "of" or "bin" may join two spans but never pulls in the word after
// a name. Entries are lower-case, so callers lower the word before the lookup.
const std::set<std::u16string, std::less<>> &particles() {
  static const std::set<std::u16string, std::less<>> words = {
      u"de",  u"del", u"della", u"dell", u"di",  u"da", u"das", u"dos", u"du",
      u"van", u"von", u"der",   u"den",  u"ter", u"la", u"le",  u"el",  u"al",
      u"bin", u"ibn", u"mac",   u"mc",   u"o",   u"st", u"of",  u"y",   u"e"};
  return words;
}

const std::set<std::u16string, std::less<>> &allParticles() {
  static const std::set<std::u16string, std::less<>> words = {
      u"van", u"von", u"de",  u"del", u"della", u"dell", u"di",  u"da",
      u"das", u"dos", u"du",  u"zu",  u"af",    u"ter",  u"ten", u"des",
      u"do",  u"der", u"den", u"la",  u"le",    u"el",   u"y"};
  return words;
}

const CharacterSet &edgeTrim() {
  static const CharacterSet set = {u".", u"'", u"\u2019", u"-"};
  return set;
}

// One of these characters in a gap keeps the spans apart: in "Anna, Ben" the comma marks two
// names.
const Pattern &badGapRE() {
  static const Pattern p = builtInPattern("[,;:/&|()\\[\\]{}\"<>\\n\\t]");
  return p;
}
// Group 1 is the white space, group 2 the token up to the next space or closing punctuation. At
// least one space is required, so a span that ends inside a word or before a comma is not
// extended.
const Pattern &nextTokenRE() {
  static const Pattern p = builtInPattern("^(\\s+)([^\\s,.;:!?)\\]}\"]+)");
  return p;
}

// The longest gap between two name spans that can still belong to one name.
constexpr std::size_t kLongestNameGapUnits = 20;

bool isConnect(char16_t u) { return u == u'-' || u == u'\'' || u == u'\u2019'; }
bool isSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// True for an empty string as well, which `hysteresis` and `gapIsNameLike` both rely on for
// touching spans.
bool allWhiteSpace(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = blotti::firstScalar(s.substr(i));
    if (!isWhiteSpaceScalar(c))
      return false;
    i += c > 0xFFFF ? 2 : 1;
  }
  return true;
}

// Splits on white space, dropping empty pieces.
std::vector<std::u16string> splitOnWhiteSpace(std::u16string_view s) {
  std::vector<std::u16string> pieces;
  std::u16string current;
  for (auto c : graphemes(s)) {
    if (isWhiteSpaceScalar(blotti::firstScalar(c))) {
      if (!current.empty())
        pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before it collects the
      // next piece.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty())
    pieces.push_back(std::move(current));
  return pieces;
}

std::u16string trimmedLower(const std::u16string &word, const CharacterSet &set) {
  return lowercased(toUTF16(trim(fromUTF16(word), set)));
}

// The prefix match of `pattern` on text[from ..< n]. A match shorter than a bounded window is the
// match over the whole rest (greedy runs stopped inside it), so the full slice is taken only when
// a match reaches the window's end; this keeps long texts from costing quadratic time.
std::optional<UTF16Match> prefixMatchFrom(const Pattern &pattern, const UTF16Text &text, int from) {
  constexpr int windowUnits = 256;
  const std::u16string_view window = text.view(from, from + windowUnits);
  auto m = pattern.firstUTF16Match(window);
  if (m && m->range().end >= window.size() && from + windowUnits < text.count()) {
    return pattern.firstUTF16Match(text.view(from, text.count()));
  }
  return m;
}

} // namespace

// Keeps at most one span open. B-X at 0–4, I-X at 5–8 and E-X at 9–12 give one span 0–12, the
// units between the tokens included.
std::vector<Span> bioesToSpans(const std::vector<std::string> &tags,
                               const std::vector<std::pair<int, int>> &offsets) {
  std::vector<Span> out;
  struct Open {
    std::string label;
    int start;
    int end;
  };
  std::optional<Open> open;
  auto flush = [&] {
    if (open && open->start < open->end)
      out.push_back({open->start, open->end, open->label, 1.0});
    open.reset();
  };
  const std::size_t count = std::min(tags.size(), offsets.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto [a, b] = offsets[i];
    // Skipped before its tag is read, so a token without text does not close the open span.
    if (a >= b)
      continue;
    const std::string &t = tags[i];
    // Only the first dash splits the tag; a label may hold further dashes.
    const auto dash = t.find('-');
    if (t == "O" || dash == std::string::npos) {
      flush();
      continue;
    }
    const std::string prefix = t.substr(0, dash);
    const std::string label = t.substr(dash + 1);
    if (prefix == "S") {
      flush();
      out.push_back({a, b, label, 1.0});
    } else if (prefix == "B") {
      flush();
      open = Open{label, a, b};
    } else if (prefix == "I") {
      if (open && open->label == label) {
        open->end = b;
      } else {
        flush();
        open = Open{label, a, b};
      }
    } else if (prefix == "E") {
      if (open && open->label == label) {
        open->end = b;
        flush();
      } else {
        flush();
        // Likewise an E with nothing to close becomes a span of its own.
        out.push_back({a, b, label, 1.0});
      }
    } else {
      flush();
    }
  }
  // Emits a span whose E never came before the tokens ran out.
  flush();
  return out;
}

std::vector<Span> hysteresis(const UTF16Text &text,
                             const std::vector<std::pair<Span, double>> &scored, double minScore) {
  std::vector<Span> kept;
  std::vector<Span> pending;
  for (const auto &[span, probability] : scored) {
    if (probability >= minScore) {
      kept.push_back(span);
    } else if (isNameLabel(span.label)) {
      pending.push_back(span);
    }
  }
  auto qualifies = [&](const Span &w, const Span &k) {
    // The gap runs from the end of the span that starts first to the start of the later one; `hi <
    // lo` means they overlap.
    const int lo = k.start < w.start ? k.end : w.end;
    const int hi = std::max(k.start, w.start);
    if (hi < lo)
      return true;
    // A longer gap is never name-like; it is not even cut out of the text.
    if (hi - lo > static_cast<int>(kLongestNameGapUnits))
      return false;
    const std::string gap = text.slice(lo, hi);
    const std::u16string gapUnits = toUTF16(gap);
    // Needed because `gapIsNameLike` refuses pure white space. Touching spans (an empty gap) and
    // up to three units of white space pass here; longer white space fails below.
    if (allWhiteSpace(gapUnits) && gapUnits.size() < 4)
      return true;
    return gapIsNameLike(gap);
  };
  if (pending.empty())
    return kept;
  // Each round promotes the first weak span, in their order, that qualifies beside a kept name
  // span, and drops it and its copies from the weak ones. Kept spans are never taken back, so a
  // weak span that qualifies once qualifies in every later round: the rounds are a queue ordered
  // by position among the weak spans, fed as each span is kept, and each pair is judged once.
  std::vector<std::size_t> byStart(pending.size());
  std::iota(byStart.begin(), byStart.end(), std::size_t{0});
  std::stable_sort(byStart.begin(), byStart.end(), [&](std::size_t a, std::size_t b) {
    return pending[a].start < pending[b].start;
  });
  // A weak span that starts well before a kept one may still end close to it, so the search must
  // reach back by the longest weak length too. With a kept start of 100 and a longest length of 15
  // it begins at 65, where a span 65–80 leaves a gap of exactly 20.
  long long longest = 0;
  for (const Span &w : pending)
    longest = std::max(longest, static_cast<long long>(w.end) - w.start);
  auto firstStartingAt = [&](long long position) {
    return std::partition_point(byStart.begin(), byStart.end(),
                                [&](std::size_t i) { return pending[i].start < position; });
  };
  std::vector<bool> queued(pending.size(), false);
  std::vector<bool> gone(pending.size(), false);
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  // Only a weak span within a name gap of `k` can qualify beside it (see `qualifies`).
  auto offer = [&](const Span &k) {
    if (!isNameLabel(k.label))
      return;
    const auto gap = static_cast<long long>(kLongestNameGapUnits);
    const long long last = std::max<long long>(k.start, static_cast<long long>(k.end) + gap);
    for (auto at = firstStartingAt(static_cast<long long>(k.start) - gap - longest);
         at != byStart.end() && pending[*at].start <= last; ++at) {
      if (!queued[*at] && qualifies(pending[*at], k)) {
        queued[*at] = true;
        ready.push(*at);
      }
    }
  };
  const std::size_t strong = kept.size();
  for (std::size_t i = 0; i < strong; ++i)
    offer(kept[i]);
  while (!ready.empty()) {
    const std::size_t p = ready.top();
    ready.pop();
    if (gone[p])
      continue;
    const Span w = pending[p];
    for (auto at = firstStartingAt(w.start); at != byStart.end() && pending[*at].start == w.start;
         ++at) {
      if (pending[*at].end == w.end && pending[*at].label == w.label)
        gone[*at] = true;
    }
    kept.push_back(w);
    // A promoted span vouches for its own neighbours, so a chain of weak spans can follow one
    // strong span.
    offer(w);
  }
  // Not in text order: the strong spans come first in input order, then the promoted ones as they
  // were promoted.
  return kept;
}

// In "Jean-Luc" the span 5–8 grows to 0–8: the hyphen is crossed because a word character stands
// on its far side, while a trailing apostrophe or hyphen stays out. An empty span inside a word
// grows to the whole word.
std::pair<int, int> snapOne(const UTF16Text &text, int start, int end) {
  const int n = text.count();
  if (start < 0 && end > n)
    return {0, n};
  int s = std::clamp(start, 0, n);
  int e = std::clamp(end, 0, n);
  while (s > 0) {
    const char16_t u = text.units[s - 1];
    if (isSurrogate(u))
      break;
    if (text.isWordChar(s - 1)) {
      --s;
    } else if (isConnect(u) && s >= 2 && text.isWordChar(s - 2)) {
      --s;
    } else {
      break;
    }
  }
  while (e < n) {
    const char16_t u = text.units[e];
    if (isSurrogate(u))
      break;
    if (text.isWordChar(e)) {
      ++e;
    } else if (isConnect(u) && e + 1 < n && text.isWordChar(e + 1)) {
      ++e;
    } else {
      break;
    }
  }
  return {s, e};
}

std::vector<Span> snapSpans(const UTF16Text &text, std::vector<Span> spans) {
  for (auto &span : spans) {
    std::tie(span.start, span.end) = snapOne(text, span.start, span.end);
  }
  // Two spans inside one word now have the same range, and the merge makes them one.
  return mergeSameLabel(std::move(spans));
}

bool casingIsInformative(std::string_view text) {
  // The temporary string lives until the call returns, so the view into it stays valid.
  return casingIsInformative(std::u16string_view(toUTF16(text)));
}

// "Call John Smith today" is informative because "today" starts in lower case; "John Smith Called"
// and "JOHN SMITH CALLED" are not. Fewer than three words are too little evidence, so the answer
// is then true.
bool casingIsInformative(std::u16string_view units) {
  auto isWordPart = [](std::u16string_view c) {
    return isLetterCharacter(c) || c == u"'" || c == u"-" || c == u"\u2019";
  };
  // Words are runs of word parts; a run counts when it starts with a letter.
  int words = 0;
  bool anyLower = false;
  bool someWordNotCapitalised = false;
  bool inRun = false;
  bool runCounts = false;
  blotti::GraphemeWalk walk(units);
  for (auto c = walk.next(); !c.empty(); c = walk.next()) {
    if (!isWordPart(c)) {
      inRun = false;
      continue;
    }
    if (!inRun) {
      inRun = true;
      // A run that opens with an apostrophe or hyphen is ignored whole: it adds no word, and its
      // lower-case letters do not count.
      runCounts = isLetterCharacter(c);
      if (runCounts) {
        ++words;
        if (!isUpperCharacter(c))
          someWordNotCapitalised = true;
      }
    }
    if (runCounts && !anyLower && isLowerCharacter(c))
      anyLower = true;
    // Nothing later can change the answer.
    if (words >= 3 && anyLower && someWordNotCapitalised)
      return true;
  }
  if (words < 3)
    return true;
  if (!anyLower)
    return false;
  return someWordNotCapitalised;
}

// Each piece must be a particle, a single character or a word whose first character is unchanged
// by upper-casing. " Q. " and " van der " pass, " and " fails.
bool gapIsNameLike(std::string_view gap) {
  const std::u16string units = toUTF16(gap);
  if (allWhiteSpace(units))
    return false;
  if (units.size() > kLongestNameGapUnits)
    return false;
  if (badGapRE().firstMatch(gap))
    return false;
  for (const auto &piece : splitOnWhiteSpace(units)) {
    const std::u16string w = toUTF16(trim(fromUTF16(piece), edgeTrim()));
    // A piece of nothing but dots, dashes or apostrophes does not speak against a name.
    if (w.empty())
      continue;
    if (particles().count(lowercased(w)) != 0)
      continue;
    const auto chars = graphemes(w);
    if (chars.size() == 1)
      continue;
    if (uppercased(chars[0]) != chars[0])
      return false;
  }
  return true;
}

// In "John Q. Public" the spans 0–4 and 8–14 become 0–14 with the first one's label and score. A
// gap of white space alone is not bridged, and a span of another label between two names keeps
// them apart.
std::vector<Span> bridgeNameGaps(const UTF16Text &text, std::vector<Span> spans) {
  if (!casingIsInformative(std::u16string_view(text.units)))
    return spans;
  sortPositionOrder(spans);
  std::vector<Span> out;
  for (auto &x : spans) {
    if (!out.empty()) {
      Span &last = out.back();
      if (isNameLabel(last.label) && isNameLabel(x.label) && x.start >= last.end &&
          gapIsNameLike(text.slice(last.end, x.start))) {
        // The widened span stays last in `out`, so the next name is measured from its new end and
        // several gaps can close in turn.
        last.end = std::max(last.end, x.end);
        continue;
      }
    }
    out.push_back(std::move(x));
  }
  return out;
}

// With "Anna" at 0–4 in "Anna van der Berg called", the end moves to 8, 12 and then 17, and stops
// there: one capitalised word is taken after the particles, no more.
std::vector<Span> extendParticleNames(const UTF16Text &text, std::vector<Span> spans) {
  if (!casingIsInformative(std::u16string_view(text.units)))
    return spans;
  sortPositionOrder(spans);
  for (auto &x : spans) {
    if (!isNameLabel(x.label))
      continue;
    const auto words = splitOnWhiteSpace(toUTF16(text.slice(x.start, x.end)));
    const std::u16string lastWord = words.empty() ? std::u16string() : words.back();
    // The span may already end in a particle; then the capitalised word after it is taken at once.
    bool pending = allParticles().count(trimmedLower(lastWord, edgeTrim())) != 0;
    int p = x.end;
    for (;;) {
      auto m = prefixMatchFrom(nextTokenRE(), text, p);
      if (!m)
        break;
      const std::u16string token = toUTF16(m->captures[2].substring.value_or(""));
      const int matchUnits = static_cast<int>(m->range().end - m->range().start);
      if (allParticles().count(trimmedLower(token, edgeTrim())) != 0) {
        // Particles stay in the span even when no capitalised word follows them.
        p += matchUnits;
        pending = true;
        continue;
      }
      if (!pending)
        break;
      const auto chars = graphemes(token);
      if (chars.empty())
        break;
      const std::u16string_view f = chars[0];
      // The second test demands a character that has a lower-case form, so digits and letters
      // without case, which upper-casing leaves alone, end the name.
      if (uppercased(f) != f || lowercased(f) == f)
        break;
      p += matchUnits;
      break;
    }
    x.end = std::max(x.end, p);
  }
  // An extended span may now reach into the one after it.
  return mergeSameLabel(std::move(spans));
}

} // namespace vkl::Pipeline
