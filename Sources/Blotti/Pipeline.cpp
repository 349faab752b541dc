/*
 * Works on labelled spans of a text, held as half-open ranges of UTF-16 units: it blanks them out,
 * merges them, settles conflicts between rule and model spans, relabels them by the words to their
 * left and trims their edges. Both merges run the same sweep with a different contest, and resolve
 * ends with mergeSameLabel. Relabelling and cleaning change the spans and leave the text alone, so
 * offsets keep their meaning; masking writes one unit for one unit for the same reason. The sets
 * and patterns are built on first use and shared by later calls.
 */
#include "Blotti/Pipeline.hpp"

#include "Blotti/Internal/PipelineParts.hpp"
#include "Blotti/Internal/TextUnits.hpp"
#include "Regex/Regex.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace vkl::Pipeline {
namespace {

using blotti::graphemes;
using blotti::lowercased;
using blotti::uppercased;

// cleanSpans looks these up one UTF-16 unit at a time, so an entry longer than one unit would
// never match there.
const CharacterSet &trimTrail() {
  static const CharacterSet set = {u" ", u"\t", u"\n",     u"\r",     u".",      u",",
                                   u";", u":",  u"!",      u"?",      u")",      u"]",
                                   u"}", u"\"", u"\u00BB", u"\u2019", u"\u201D", u"'"};
  return set;
}
const CharacterSet &trimLead() {
  static const CharacterSet set = {u" ", u"\t", u"\n",     u"\r",     u"(",     u"[",
                                   u"{", u"\"", u"\u00AB", u"\u2018", u"\u201C"};
  return set;
}
const CharacterSet &titleTrim() {
  static const CharacterSet set = {u".", u"'", u"\u2019"};
  return set;
}
const CharacterSet &coreTrim() {
  static const CharacterSet set = {u".", u"'", u"\u2019", u" "};
  return set;
}

// Lookups trim dots and apostrophes and lower-case the word first, so "Dr." is found as "dr".
// Entries must be written in that form.
const std::set<std::u16string, std::less<>> &stripTitles() {
  static const std::set<std::u16string, std::less<>> words = {
      u"mr",     u"mrs",      u"ms",        u"miss",   u"mx",     u"master", u"mstr",
      u"dr",     u"prof",     u"professor", u"doctor", u"dear",   u"sir",    u"madam",
      u"madame", u"monsieur", u"mme",       u"mlle",   u"herr",   u"frau",   u"fraulein",
      u"frl",    u"mevrouw",  u"dhr",       u"signor", u"signora"};
  return words;
}

// Needs white space after the word, so a span that is nothing but a title does not match;
// cleanSpans tests for that case separately.
const Pattern &titleRE() {
  static const Pattern p = builtInPattern(R"(^(\S+)\s+)");
  return p;
}
// The keyword has to reach the end of the left context with little but punctuation after it:
// "account: #" matches, while "account number " does not, because "number" stands in between.
const Pattern &acctLeft() {
  static const Pattern p = builtInPattern(
      R"((?:\ba/?c\b|acct|account|konto|compte|cuenta|rekening|conta|\biban\b)\W{0,4}#?\s*$)",
      true);
  return p;
}

// In mergePriority these labels beat all others, whatever the lengths of the two spans.
const std::set<std::string, std::less<>> &detOwned() {
  static const std::set<std::string, std::less<>> labels = {
      "SSN", "CREDIT_CARD", "EMAIL", "URL", "IP_ADDRESS", "BANK_ACCOUNT", "ROUTING_NUMBER"};
  return labels;
}

int priority(const Span &s) { return detOwned().count(s.label) != 0 ? 2 : 1; }
int length(const Span &s) { return s.end - s.start; }

// At equal starts the longer span comes first and so becomes the one that later spans are merged
// into. The label settles equal ranges, so the result does not depend on input order there.
void sortLongestFirst(std::vector<Span> &spans) {
  stableSortSpans(spans, [](const Span &a, const Span &b) {
    if (a.start != b.start)
      return a.start < b.start;
    if (length(a) != length(b))
      return length(a) > length(b);
    return a.label < b.label;
  });
}

bool isSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

bool contains(const std::u16string &haystack, std::u16string_view needle) {
  return haystack.find(needle) != std::u16string::npos;
}

// One sweep of the two merges; `contest` decides whether x takes L's label and score. The kept
// spans are gathered at the front of the list itself (never ahead of the one being read), so a
// long list is not copied into a new one.
template <typename Contest> std::vector<Span> sweep(std::vector<Span> spans, Contest contest) {
  // After sorting, the first `kept` spans are disjoint and in ascending order, so a new span can
  // meet no kept span but the last. That is why one comparison per span is enough.
  sortLongestFirst(spans);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    Span &x = spans[i];
    if (i == 0) {
      kept = 1;
      continue;
    }
    Span &last = spans[kept - 1];
    // Touching spans of one label join: 0..<4 and 4..<9 become 0..<9. With different labels they
    // stay apart, since the next test is strict.
    if (last.label == x.label && last.end >= x.start) {
      last.end = std::max(last.end, x.end);
    } else if (x.start < last.end) {
      // Overlapping spans of different labels: the survivor covers both, so no detected text
      // of the loser is left unredacted.
      const int start = std::min(last.start, x.start);
      // Both bounds are worked out before the contest, because moving x into `last` overwrites its
      // old range.
      const int end = std::max(last.end, x.end);
      if (contest(last, x)) {
        last = std::move(x);
      }
      last.start = start;
      last.end = end;
    } else {
      // Until a span has been merged away, x already sits in its slot and must not be moved onto
      // itself.
      if (kept != i)
        spans[kept] = std::move(x);
      ++kept;
    }
  }
  spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(kept), spans.end());
  return spans;
}

} // namespace

// --- characters ----------------------------------------------------------------------------

namespace {
// True for one unit or one surrogate pair. A base letter with a combining mark is a single
// character but not a single scalar.
bool singleScalar(std::u16string_view c) {
  return c.size() == 1 || (c.size() == 2 && U16_IS_LEAD(c[0]) && U16_IS_TRAIL(c[1]));
}
} // namespace

// The Unicode property describes one scalar, so longer characters are judged by whether casing
// changes them: "e" plus U+0301 changes when upper-cased and counts as cased, while "7" changes
// neither way.
bool isCasedCharacter(std::u16string_view c) {
  if (c.empty())
    return false;
  if (singleScalar(c) && u_hasBinaryProperty(blotti::firstScalar(c), UCHAR_CASED))
    return true;
  return uppercased(c) != c || lowercased(c) != c;
}

bool isUpperCharacter(std::u16string_view c) {
  if (c.empty())
    return false;
  if (singleScalar(c) && u_hasBinaryProperty(blotti::firstScalar(c), UCHAR_UPPERCASE))
    return true;
  // A digit also equals its own upper-case form, so the cased test is needed to keep it out. The
  // titlecase letter U+01C5 is changed by both mappings and is neither upper nor lower.
  return uppercased(c) == c && isCasedCharacter(c);
}

bool isLowerCharacter(std::u16string_view c) {
  if (c.empty())
    return false;
  if (singleScalar(c) && u_hasBinaryProperty(blotti::firstScalar(c), UCHAR_LOWERCASE))
    return true;
  return lowercased(c) == c && isCasedCharacter(c);
}

bool isLetterCharacter(std::u16string_view c) {
  return !c.empty() && blotti::isLetterScalar(blotti::firstScalar(c));
}

// At equal starts the shorter span comes first, the reverse of sortLongestFirst.
void sortPositionOrder(std::vector<Span> &spans) {
  stableSortSpans(spans, [](const Span &a, const Span &b) {
    if (a.start != b.start)
      return a.start < b.start;
    return a.end < b.end;
  });
}

bool isNameLabel(std::string_view label) { return label == "GIVEN_NAME" || label == "SURNAME"; }

// --- text passes ---------------------------------------------------------------------------

std::string trim(std::string_view s, const CharacterSet &set) {
  const std::u16string units = toUTF16(s);
  auto chars = graphemes(units);
  std::size_t front = 0;
  std::size_t back = chars.size();
  while (front < back && set.count(chars[front]) != 0)
    ++front;
  while (back > front && set.count(chars[back - 1]) != 0)
    --back;
  // Everything was trimmed or the input was empty. `front` then equals the number of characters,
  // so reading chars[front] below would run past the list.
  if (front == back)
    return {};
  // The characters are views into `units`, so the distance between the pointers is the offset in
  // units.
  const auto begin = static_cast<std::size_t>(chars[front].data() - units.data());
  const auto end =
      static_cast<std::size_t>(chars[back - 1].data() - units.data()) + chars[back - 1].size();
  return fromUTF16(std::u16string_view(units).substr(begin, end - begin));
}

namespace {
// Each masked unit becomes one space and line feeds stay, so length and line structure are kept
// and offsets found in the masked text also fit the original. Ranges reaching outside the text are
// clamped.
void maskUnits(std::u16string &units, const std::vector<Span> &spans) {
  const int n = static_cast<int>(units.size());
  for (const auto &span : spans) {
    const int lo = std::max(span.start, 0);
    const int hi = std::min(span.end, n);
    for (int i = lo; i < hi; ++i) { // an inverted range masks nothing
      if (units[i] != u'\n')
        units[i] = u' ';
    }
  }
}
} // namespace

std::string maskText(std::string_view text, const std::vector<Span> &spans) {
  if (text.empty())
    return std::string(text);
  std::u16string units = toUTF16(text);
  maskUnits(units, spans);
  return fromUTF16(units);
}

UTF16Text maskText(const UTF16Text &text, const std::vector<Span> &spans) {
  std::u16string units = text.units;
  maskUnits(units, spans);
  // A pair cut by a span's edge leaves a lone surrogate, which reads as U+FFFD, as the text
  // form would.
  for (std::size_t i = 0; i < units.size(); ++i) {
    // A whole pair is stepped over in one go; otherwise its trail half would be taken for a lone
    // surrogate on the next round.
    if (U16_IS_LEAD(units[i]) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1]))
      ++i;
    else if (U16_IS_SURROGATE(units[i]))
      units[i] = 0xFFFD;
  }
  return UTF16Text(std::move(units));
}

bool isShouting(std::string_view text) { return isShouting(std::u16string_view(toUTF16(text))); }

// True when there are at least two letters and all of them are upper case. Other characters are
// ignored, so "AB-12" passes, while "A" has too few letters. Letters of scripts without case are
// not upper case and make the answer false.
bool isShouting(std::u16string_view units) {
  int letters = 0;
  blotti::GraphemeWalk walk(units);
  for (auto c = walk.next(); !c.empty(); c = walk.next()) {
    if (!isLetterCharacter(c))
      continue;
    if (!isUpperCharacter(c))
      return false;
    ++letters;
  }
  return letters >= 2;
}

// Any non-letter starts a new word, so "O'BRIEN" becomes "O'Brien".
std::optional<std::string> titleCase(std::string_view text) {
  const std::u16string units = toUTF16(text);
  std::u16string out;
  out.reserve(units.size());
  bool atWordStart = true;
  for (auto c : graphemes(units)) {
    if (isLetterCharacter(c)) {
      std::u16string form = atWordStart ? uppercased(c) : lowercased(c);
      // Gives up when casing would change the number of characters, as when "ß" at a word start
      // becomes "SS". The number of units may still change: U+0130 lower-cases to "i" plus U+0307,
      // one character of two units.
      if (graphemes(form).size() != 1)
        return std::nullopt;
      out += form;
      atWordStart = false;
    } else {
      out += c;
      atWordStart = true;
    }
  }
  return fromUTF16(out);
}

// The contest is never won by the newcomer, so where different labels overlap the span that sorts
// first keeps its label and score: A 0..<5 and B 3..<9 give A 0..<9.
std::vector<Span> mergeSameLabel(std::vector<Span> spans) {
  return sweep(std::move(spans), [](const Span &, const Span &) { return false; });
}

std::vector<Span> mergePriority(std::vector<Span> spans) {
  return sweep(std::move(spans), [](const Span &last, const Span &x) {
    // The newcomer must be strictly better, so ties keep the earlier span. GIVEN_NAME 0..<10 with
    // EMAIL 4..<8 gives EMAIL 0..<10: the label of the higher priority over the joint range.
    return priority(last) < priority(x) ||
           (priority(last) == priority(x) && length(last) < length(x));
  });
}

// A model span replaces overlapping rule spans of its own label but loses to one of another label.
// For example, rule EMAIL 5..<20 against model URL 0..<12 leaves EMAIL 0..<20, while rule PHONE
// 3..<8 against model PHONE 0..<10 leaves the model's span.
std::vector<Span> resolve(const std::vector<Span> &ruleSpans, const std::vector<Span> &modelSpans) {
  // Room for the survivors too: they join the rule spans left at the end.
  std::vector<Span> rules;
  rules.reserve(ruleSpans.size() + modelSpans.size());
  rules.assign(ruleSpans.begin(), ruleSpans.end());
  // Where each rule span's text went: the survivor that replaced it, or the rule span that took
  // it in (which may have gone on itself; `root` follows the chain).
  std::vector<std::optional<std::size_t>> replacedBy(rules.size());
  std::vector<std::optional<std::size_t>> absorbedBy(rules.size());
  std::vector<Span> survivors;
  survivors.reserve(modelSpans.size());
  auto root = [&](std::size_t i) {
    while (absorbedBy[i])
      i = *absorbedBy[i];
    return i;
  };
  // Finds the span that now stands for rule span i: the end of its absorption chain, or the
  // survivor that replaced that end.
  auto home = [&](std::size_t i) -> Span & {
    i = root(i);
    return replacedBy[i] ? survivors[*replacedBy[i]] : rules[i];
  };
  auto grow = [](Span &winner, const Span &loser) {
    winner.start = std::min(winner.start, loser.start);
    winner.end = std::max(winner.end, loser.end);
  };
  // The rule detectors give spans in order that do not overlap; then the rule spans a model
  // span meets are found by a binary search instead of a pass over all of them.
  const bool ordered = [&] {
    // Non-empty spans without overlap have ascending starts and ends, which both the binary search
    // and the early break below rely on. Touching spans still qualify; anything else falls back to
    // a full pass.
    for (std::size_t i = 0; i < ruleSpans.size(); ++i) {
      if (ruleSpans[i].start >= ruleSpans[i].end ||
          (i > 0 && ruleSpans[i - 1].end > ruleSpans[i].start))
        return false;
    }
    return true;
  }();
  for (const auto &m : modelSpans) {
    std::vector<std::size_t> sameLabel;
    std::optional<std::size_t> blocker;
    std::size_t first = 0;
    if (ordered) {
      // The first rule span that ends after the model span's start.
      first = static_cast<std::size_t>(
          std::partition_point(ruleSpans.begin(), ruleSpans.end(),
                               [&](const Span &r) { return r.end <= m.start; }) -
          ruleSpans.begin());
    }
    for (std::size_t i = first; i < rules.size(); ++i) {
      // Overlap is tested against the original range, not the grown copy in `rules`, so growth
      // from earlier model spans neither creates new conflicts nor disturbs the search order.
      const Span &r = ruleSpans[i];
      if (ordered && r.start >= m.end)
        break;
      // Touching ranges share no unit and do not count: for 0..<4 and 4..<9 both sides of the
      // comparison are 4.
      if (std::max(m.start, r.start) < std::min(m.end, r.end)) {
        if (r.label == m.label) {
          sameLabel.push_back(i);
        } else if (!blocker) {
          blocker = i;
        }
      }
    }
    // Whichever side wins, the winner covers what the loser covered, so no detected text is left
    // unredacted. A blocked model span still removes the rule spans of its own label; the first
    // rule span that blocks it (keeping its label and score) takes in both.
    if (blocker) {
      // The blocker may itself have been absorbed or replaced for an earlier model span, so the
      // growth has to go to whatever stands for it now.
      const std::size_t b = root(*blocker);
      Span &winner = home(b);
      grow(winner, m);
      for (std::size_t i : sameLabel) {
        // Only a rule span still standing on its own is taken in. As b is the end of its chain and
        // differs from i, no cycle can form and `root` terminates.
        if (!replacedBy[i] && !absorbedBy[i] && i != b) {
          grow(winner, rules[i]);
          absorbedBy[i] = b;
        }
      }
      continue;
    }
    // A surviving model span takes in the rule spans it replaces; one already taken in by a
    // blocking span stays there.
    Span survivor = m;
    // If an earlier survivor already replaced a rule span, `home` yields that survivor, so its
    // grown range is taken in as well.
    for (std::size_t i : sameLabel) {
      if (!absorbedBy[i])
        grow(survivor, home(i));
    }
    for (std::size_t i : sameLabel) {
      // This is the index the push_back below fills, so it has to be recorded before the push.
      if (!absorbedBy[i])
        replacedBy[i] = survivors.size();
    }
    survivors.push_back(std::move(survivor));
  }
  // The rule spans left, then the survivors, in the rule spans' own list.
  std::size_t left = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!replacedBy[i] && !absorbedBy[i]) {
      if (left != i)
        rules[left] = std::move(rules[i]);
      ++left;
    }
  }
  rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(left), rules.end());
  rules.insert(rules.end(), std::make_move_iterator(survivors.begin()),
               std::make_move_iterator(survivors.end()));
  // Growing can make spans overlap that were apart before, so the joint list is merged once more.
  auto merged = mergeSameLabel(std::move(rules));
  stableSortSpans(merged, [](const Span &a, const Span &b) {
    if (a.start != b.start)
      return a.start < b.start;
    if (a.end != b.end)
      return a.end < b.end;
    return a.label < b.label;
  });
  return merged;
}

std::vector<Span> relabelByContext(std::string_view text, std::vector<Span> spans) {
  return relabelByContext(UTF16Text(text), std::move(spans));
}

std::vector<Span> relabelByContext(const UTF16Text &t, std::vector<Span> spans) {
  // Counted in UTF-16 units, so the window can begin in the middle of a word, and a keyword cut
  // that way is not recognised.
  constexpr int leftContextUnits = 28;
  for (auto &span : spans) {
    if (span.label != "PHONE" && span.label != "GOVERNMENT_ID")
      continue;
    const std::u16string left =
        lowercased(toUTF16(t.slice(std::max(span.start - leftContextUnits, 0), span.start)));
    if (span.label == "PHONE") {
      if (acctLeft().firstMatch(fromUTF16(left)))
        span.label = "BANK_ACCOUNT";
    } else if ((contains(left, u"driv") && contains(left, u"licen")) ||
               contains(left, u"f\u00FChrerschein") || contains(left, u"fuhrerschein") ||
               contains(left, u"rijbewijs") ||
               (contains(left, u"permis") && contains(left, u"conduire"))) {
      // These words may stand anywhere in the window, unlike the account keyword, which must lead
      // right up to the span: "driver's license no: " is enough.
      span.label = "DRIVERS_LICENSE";
    }
  }
  return spans;
}

std::vector<Span> cleanSpans(std::string_view text, std::vector<Span> spans) {
  return cleanSpans(UTF16Text(text), std::move(spans));
}

// Trims trailing characters, then leading ones, then titles from name spans, and drops what ends
// up empty. With the text "Mr. Smith, " the span 0..<11 shrinks to 0..<9 and then, without the
// title, to 4..<9.
std::vector<Span> cleanSpans(const UTF16Text &t, std::vector<Span> spans) {
  const std::u16string &u = t.units;
  const int n = t.count();
  auto inSet = [](const CharacterSet &set, char16_t unit) {
    // Surrogates count as outside the set, so this trimming never cuts a pair in half.
    return !isSurrogate(unit) && set.count(std::u16string(1, unit)) != 0;
  };
  std::vector<Span> out;
  out.reserve(spans.size());
  for (auto &span : spans) {
    int s = span.start;
    int e = span.end;
    bool emptied = false;
    if (s < e) {
      while (e > 0 && e - 1 < n && inSet(trimTrail(), u[e - 1])) {
        // The last remaining unit is trimmable too, so the span collapses to nothing and is
        // dropped at the end.
        if (s >= e - 1) {
          e = s;
          emptied = true;
          break;
        }
        --e;
      }
    }
    if (!emptied && s >= 0) {
      while (s < e && s < n && inSet(trimLead(), u[s]))
        ++s;
    }
    if (isNameLabel(span.label)) {
      // Loops because titles can be stacked: in "Prof. Dr. Weber" the first round advances s by 6
      // and the second by 4.
      while (s < e) {
        auto m = titleRE().firstUTF16Match(t.view(s, e));
        if (!m)
          break;
        const std::string word = trim(m->captures[1].substring.value_or(""), titleTrim());
        if (stripTitles().count(lowercased(toUTF16(word))) == 0)
          break;
        // The pattern is anchored to the start of the view, so the length of the match is exactly
        // the distance to the next word.
        s += static_cast<int>(m->range().end - m->range().start);
      }
      // `core` only decides whether a name is left once a bare title such as "Mrs." is ruled out;
      // its trimming does not alter s or e.
      const std::string core = trim(t.slice(s, e), coreTrim());
      if (core.empty() || stripTitles().count(lowercased(toUTF16(core))) != 0)
        continue;
    }
    // Spans that arrived empty or inverted are dropped here as well.
    if (s < e) {
      span.start = s;
      span.end = e;
      out.push_back(std::move(span));
    }
  }
  return out;
}

} // namespace vkl::Pipeline
