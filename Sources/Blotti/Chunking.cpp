/*
 * Cuts a text into overlapping chunks, given as offset ranges so that no text is copied. `ranges`
 * gets trimmed sentences from `sentences`, has `cut` break those that are too long, and packs the
 * resulting pieces greedily into chunks.
 */
#include "Blotti/Chunking.hpp"

#include "Blotti/Internal/TextUnits.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace vkl {
namespace {

constexpr char16_t kLineFeed = 0x000A;
constexpr char16_t kFullStop = 0x002E;

// These end a sentence only before white space or the end of the text, whereas the spaceless ones
// below end it at once.
constexpr std::array<char16_t, 10> kTerminators = {0x002E, 0x0021, 0x003F, 0x2026, 0x037E,
                                                   0x0589, 0x061F, 0x06D4, 0x0964, 0x0965};
constexpr std::array<char16_t, 4> kSpacelessTerminators = {0x3002, 0xFF01, 0xFF1F, 0xFF0E};
constexpr std::array<char16_t, 10> kClosers = {0x0029, 0x005D, 0x007D, 0x0022, 0x0027,
                                               0x2019, 0x201D, 0x00BB, 0x300D, 0x300F};
// Entries are lower case and without full stops, because `isAbbreviation` reduces a word to that
// form: "e.g." is looked up as "eg".
constexpr std::array<std::u16string_view, 26> kAbbreviations = {
    u"mr",  u"mrs",  u"ms",  u"mx",   u"dr", u"prof", u"st",  u"jr",   u"sr",
    u"sra", u"srta", u"mme", u"mlle", u"hr", u"fr",   u"dhr", u"mevr", u"sig",
    u"nr",  u"vs",   u"etc", u"eg",   u"ie", u"inc",  u"ltd", u"co"};

template <std::size_t N> bool isIn(const std::array<char16_t, N> &set, char16_t u) {
  return std::find(set.begin(), set.end(), u) != set.end();
}

bool isSpace(const UTF16Text &t, int i) {
  auto s = t.scalar(i);
  return s && isWhiteSpaceScalar(*s);
}

// Whether the word that ends right before the full stop at `before` is an abbreviation or an
// initial, so that the full stop ends no sentence.
bool isAbbreviation(const UTF16Text &t, int before) {
  int stop = before;
  while (stop > 0 && (t.isWordChar(stop - 1) || t.units[stop - 1] == kFullStop)) {
    --stop;
  }
  std::u16string word;
  for (int i = stop; i < before; ++i) {
    if (t.units[i] != kFullStop) {
      word.push_back(t.units[i]);
    }
  }
  // Counting graphemes lets a letter with a combining accent pass as one initial, as in "J.
  // Smith".
  auto characters = blotti::graphemes(word);
  if (characters.size() == 1 && blotti::isLetterScalar(blotti::firstScalar(characters[0]))) {
    return true;
  }
  std::u16string lower = blotti::lowercased(word);
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), lower) != kAbbreviations.end();
}

// Splits lower ..< upper into pieces of at most `limit` units, cutting at white space.
void cut(const UTF16Text &t, int lower, int upper, int limit, std::vector<UTF16Range> &pieces) {
  if (upper - lower <= limit) {
    pieces.push_back({lower, upper});
    return;
  }
  for (;;) {
    const int hard = lower + limit;
    int end = hard;
    // The search may start at `hard` itself because the end is exclusive. With limit 10 and spaces
    // at 4 and 8, a piece from 0 ends at 8 and the next starts at 9. Without a space the piece
    // ends at `hard`.
    for (int o = hard; o >= lower + 2; --o) {
      if (isSpace(t, o)) {
        end = o;
        break;
      }
    }
    pieces.push_back({lower, end});
    int next = end;
    while (next < upper && isSpace(t, next)) {
      ++next;
    }
    if (upper - next > limit) {
      lower = next;
      continue;
    }
    // Nothing is left when only white space followed the last cut.
    if (next < upper) {
      pieces.push_back({next, upper});
    }
    return;
  }
}

} // namespace

std::vector<UTF16Range> Chunks::sentences(const UTF16Text &t) {
  std::vector<UTF16Range> out;
  const int n = t.count();
  int start = 0;
  // Trims the range from `start` to `e` and drops it when blank, but moves `start` on either way.
  auto emit = [&](int e) {
    int s = start;
    while (s < e && isSpace(t, s)) {
      ++s;
    }
    int f = e;
    while (f > s && isSpace(t, f - 1)) {
      --f;
    }
    if (s < f) {
      out.push_back({s, f});
    }
    start = e;
  };
  int i = 0;
  while (i < n) {
    const char16_t ch = t.units[i];
    if (ch == kLineFeed) {
      emit(i);
      ++i;
    } else if (isIn(kSpacelessTerminators, ch)) {
      int j = i + 1;
      while (j < n && isIn(kClosers, t.units[j])) {
        ++j;
      }
      emit(j);
      i = j;
    } else if (isIn(kTerminators, ch)) {
      int k = i + 1;
      while (k < n && (isIn(kTerminators, t.units[k]) || isIn(kClosers, t.units[k]))) {
        ++k;
      }
      // In "3.14" the stop is followed by a digit, so the sentence goes on; in "Hi. Yo" the first
      // sentence is 0 to 3.
      bool ends = (k == n || isSpace(t, k)) && (ch != kFullStop || !isAbbreviation(t, i));
      if (ends) {
        emit(k);
        i = k;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  // The last sentence may lack a terminator.
  emit(n);
  return out;
}

std::vector<UTF16Range> Chunks::ranges(const UTF16Text &t, const Chunking &chunking) {
  const int n = t.count();
  if (n <= chunking.maxChars) {
    if (n == 0) {
      return {};
    }
    return {{0, n}};
  }
  // A limit below 1 would keep `cut` from advancing.
  const int limit = std::max(chunking.maxChars, 1);
  std::vector<UTF16Range> pieces;
  for (const auto &sentence : sentences(t)) {
    cut(t, sentence.lower, sentence.upper, limit, pieces);
  }
  std::vector<UTF16Range> chunks;
  // A long text of white space alone has no pieces, and the packing below reads the first one.
  if (pieces.empty()) {
    return chunks;
  }
  // A negative carry would skip pieces; no carry is the least it can mean.
  const int carry = std::max(chunking.carry, 0);
  const int count = static_cast<int>(pieces.size());
  int d = 0;
  for (;;) {
    int e = d;
    // Gaps between pieces count too. With at most 10 units, carry 1 and pieces 0–4, 5–9 and 10–14,
    // the first chunk is 0–9; the next starts again at the second piece and is 5–14.
    while (e + 1 < count && pieces[e + 1].upper - pieces[d].lower <= chunking.maxChars) {
      ++e;
    }
    chunks.push_back({pieces[d].lower, pieces[e].upper});
    if (e == count - 1) {
      break;
    }
    // At least one piece is left behind each time, so a carry as large as the chunk cannot stall
    // the loop.
    d = std::max(d + 1, e + 1 - carry);
  }
  return chunks;
}

} // namespace vkl
