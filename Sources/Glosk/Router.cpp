/*
 * Counts a text's scalars per script and turns the counts into a routing verdict. The route tries
 * its cases in a fixed order and the first match wins: no script at all, any kana, a sufficiently
 * present decisive script, a sufficiently present narrowing script, then ambiguous. It works on a
 * flat array of counts, while the public histogram functions use a map. The presence rule is
 * therefore written twice, and both copies must change together.
 */
#include "Glosk/Router.hpp"

#include "Glosk/Internal/ValidScalar.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace vkl::glosk {
namespace {

struct VerdictRow {
  Verdict verdict;
  std::string_view text;
};

// Rows must stand in the order of the enum, because textValue indexes by the verdict's number; the
// assertion below checks how many rows there are, not their order.
constexpr VerdictRow kVerdictRows[] = {
    {Verdict::decisive, "decisive"},
    {Verdict::narrowing, "narrowing"},
    {Verdict::ambiguous, "ambiguous"},
};
static_assert(std::size(kVerdictRows) == 3, "every verdict needs its text");

// One scalar of two (0.5) is enough, one of three is not; two of eight (0.25) are enough, two of
// nine (0.22) are not.
constexpr double kPresentShare = 0.5;
constexpr double kPresentShareOfSeveral = 0.25;
constexpr std::int64_t kSeveral = 2;

// True when (count a, script a) beats (count b, script b): more scalars, or on equal counts the
// raw value that sorts later.
bool beats(std::int64_t countA, Script a, std::int64_t countB, Script b) {
  if (countA != countB) {
    return countA > countB;
  }
  // Compares the text values, not the enum numbers, so the winner of a tie does not hang on the
  // order in which scripts are visited.
  return textValue(a) > textValue(b);
}

std::optional<Script> searchedScriptOf(char32_t c) {
  const auto &ranges = ScriptTables::ranges();
  // Finds the first range that starts beyond `c`; only the range before it can hold `c`. This
  // needs the ranges sorted by start and disjoint.
  auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                [](char32_t v, const ScriptRange &r) { return v < r.first; });
  if (after == ranges.begin()) {
    return std::nullopt;
  }
  const ScriptRange &entry = *std::prev(after);
  // `c` lies in the gap between two ranges.
  if (entry.last < c) {
    return std::nullopt;
  }
  return entry.script;
}

// The script of every scalar of the Basic Multilingual Plane, one byte each, kNone for none: the
// table lies in every route's path, a range search per scalar does not need to.
constexpr std::uint8_t kNone = 0xFF;
static_assert(kScriptCount < kNone, "a script number must fit beside kNone");

const std::array<std::uint8_t, 0x10000> &planeScripts() {
  // Built on the first call and read-only afterwards; initialisation of a local static is
  // thread-safe.
  static const std::array<std::uint8_t, 0x10000> table = [] {
    std::array<std::uint8_t, 0x10000> t{};
    t.fill(kNone);
    for (const ScriptRange &r : ScriptTables::ranges()) {
      // The second bound clips a range that reaches past U+FFFF, which would otherwise write
      // beyond the table.
      for (char32_t c = r.first; c <= r.last && c < 0x10000; ++c) {
        t[c] = static_cast<std::uint8_t>(r.script);
      }
    }
    return t;
  }();
  return table;
}

using Counts = std::array<std::int64_t, kScriptCount>;

// Scalars per script of `text`, read as valid UTF-8 (an invalid text is repaired first).
Counts countScripts(std::string_view text) {
  const auto &table = planeScripts();
  Counts counts{};
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      const std::uint8_t s = table[*p++];
      if (s != kNone) {
        ++counts[s];
      }
      continue;
    }
    char32_t c;
    // A successful call has to move `p` past the scalar, or the loop would not end. On failure the
    // partial counts are dropped, so nothing is counted twice.
    if (!nextValidScalar(p, static_cast<std::size_t>(end - p), c)) {
      // Rare: count again over the repaired text, which is well-formed.
      return countScripts(repairUTF8(text));
    }
    if (c < 0x10000) {
      if (const std::uint8_t s = table[c]; s != kNone) {
        ++counts[s];
      }
    } else if (const auto script = searchedScriptOf(c)) {
      ++counts[static_cast<std::size_t>(*script)];
    }
  }
  return counts;
}

// The script with most scalars among those `among` admits (equal counts: the later raw value).
template <class Among> std::optional<Script> strongestOf(const Counts &counts, Among &&among) {
  std::optional<Script> best;
  std::int64_t bestCount = 0;
  for (std::size_t i = 0; i < kScriptCount; ++i) {
    const auto script = static_cast<Script>(i);
    if (counts[i] == 0 || !among(script)) {
      continue;
    }
    if (!best || beats(counts[i], script, bestCount, *best)) {
      best = script;
      bestCount = counts[i];
    }
  }
  return best;
}

// The share is taken of all scripts' scalars, not just the admitted ones. Testing the strongest
// admitted script is enough: a weaker one has no larger count over the same total.
template <class Among> std::optional<Script> presentOf(const Counts &counts, Among &&among) {
  std::int64_t total = 0;
  for (std::int64_t n : counts) {
    total += n;
  }
  if (total < 1) {
    return std::nullopt;
  }
  const auto chosen = strongestOf(counts, among);
  if (!chosen) {
    return std::nullopt;
  }
  const std::int64_t count = counts[static_cast<std::size_t>(*chosen)];
  const double share = static_cast<double>(count) / static_cast<double>(total);
  if (share >= kPresentShare || (count >= kSeveral && share >= kPresentShareOfSeveral)) {
    return chosen;
  }
  return std::nullopt;
}

// The map counterpart of strongestOf; a null `among` admits every script.
std::optional<Script> strongest(const ScriptHistogram &histogram, const std::set<Script> *among) {
  std::optional<Script> best;
  std::int64_t bestCount = 0;
  for (const auto &[script, count] : histogram) {
    if (among && !among->contains(script)) {
      continue;
    }
    if (!best || beats(count, script, bestCount, *best)) {
      best = script;
      bestCount = count;
    }
  }
  return best;
}

} // namespace

std::string_view textValue(Verdict verdict) { return kVerdictRows[static_cast<int>(verdict)].text; }

ScriptHistogram Router::histogram(std::string_view text) {
  const Counts counts = countScripts(text);
  ScriptHistogram histogram;
  for (std::size_t i = 0; i < kScriptCount; ++i) {
    if (counts[i] > 0) {
      // Scripts come in ascending enum order, which is the map's key order, so the end is always
      // the right hint.
      histogram.emplace_hint(histogram.end(), static_cast<Script>(i), counts[i]);
    }
  }
  return histogram;
}

std::optional<Script> Router::presence(const ScriptHistogram &histogram,
                                       const std::set<Script> &among) {
  std::int64_t total = 0;
  for (const auto &entry : histogram) {
    total += entry.second;
  }
  if (total < 1) {
    return std::nullopt;
  }
  const auto chosen = strongest(histogram, &among);
  if (!chosen) {
    return std::nullopt;
  }
  // Cannot throw, since the chosen script was taken from this histogram.
  const std::int64_t count = histogram.at(*chosen);
  const double share = static_cast<double>(count) / static_cast<double>(total);
  if (share >= kPresentShare || (count >= kSeveral && share >= kPresentShareOfSeveral)) {
    return chosen;
  }
  return std::nullopt;
}

std::optional<Script> Router::dominantScript(std::string_view text) {
  return strongest(histogram(text), nullptr);
}

Route Router::route(std::string_view text) {
  const Counts counts = countScripts(text);
  if (std::all_of(counts.begin(), counts.end(), [](std::int64_t n) { return n == 0; })) {
    return {Verdict::ambiguous, {}, std::nullopt};
  }
  // A single kana scalar decides, with no share test: one katakana among fifty scalars of another
  // script still gives "ja". Running this first keeps that other script from winning below.
  if (counts[static_cast<std::size_t>(Script::hiragana)] > 0 ||
      counts[static_cast<std::size_t>(Script::katakana)] > 0) {
    return {Verdict::decisive, {"ja"}, Script::japanese};
  }
  const auto &decisive = ScriptTables::decisive();
  // Decisive scripts go before narrowing ones even when outnumbered: with 3 decisive and 7
  // narrowing scalars, the share of 0.3 with several scalars already settles it.
  if (const auto script =
          presentOf(counts, [&](Script s) { return decisive.find(s) != decisive.end(); })) {
    return {Verdict::decisive, {decisive.at(*script)}, script};
  }
  const auto &narrowing = ScriptTables::narrowing();
  if (const auto script =
          presentOf(counts, [&](Script s) { return narrowing.find(s) != narrowing.end(); })) {
    return {Verdict::narrowing, narrowing.at(*script), script};
  }
  // No threshold applies here, so a script that failed the presence test can still be reported,
  // with no candidates.
  return {Verdict::ambiguous, {}, strongestOf(counts, [](Script) { return true; })};
}

} // namespace vkl::glosk
