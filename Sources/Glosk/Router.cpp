#include "Glosk/Router.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <algorithm>
#include <iterator>

namespace vkl::glosk {
namespace {

struct VerdictRow {
  Verdict verdict;
  std::string_view text;
};

constexpr VerdictRow kVerdictRows[] = {
    {Verdict::decisive, "decisive"},
    {Verdict::narrowing, "narrowing"},
    {Verdict::ambiguous, "ambiguous"},
};
static_assert(std::size(kVerdictRows) == 3, "every verdict needs its text");

constexpr double kPresentShare = 0.5;
constexpr double kPresentShareOfSeveral = 0.25;
constexpr std::int64_t kSeveral = 2;

// True when (count a, script a) beats (count b, script b): more scalars, or on equal counts the
// raw value that sorts later.
bool beats(std::int64_t countA, Script a, std::int64_t countB, Script b) {
  if (countA != countB) {
    return countA > countB;
  }
  return textValue(a) > textValue(b);
}

std::optional<Script> scriptOf(char32_t c) {
  const auto &ranges = ScriptTables::ranges();
  auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                [](char32_t v, const ScriptRange &r) { return v < r.first; });
  if (after == ranges.begin()) {
    return std::nullopt;
  }
  const ScriptRange &entry = *std::prev(after);
  if (entry.last < c) {
    return std::nullopt;
  }
  return entry.script;
}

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

template <class Map> std::set<Script> keysOf(const Map &map) {
  std::set<Script> keys;
  for (const auto &entry : map) {
    keys.insert(entry.first);
  }
  return keys;
}

} // namespace

std::string_view textValue(Verdict verdict) { return kVerdictRows[static_cast<int>(verdict)].text; }

ScriptHistogram Router::histogram(std::string_view text) {
  const std::string repaired = isValidUTF8(text) ? std::string() : repairUTF8(text);
  const std::string_view valid = repaired.empty() ? text : std::string_view(repaired);
  ScriptHistogram counts;
  const auto *p = reinterpret_cast<const unsigned char *>(valid.data());
  const auto *end = p + valid.size();
  while (p < end) {
    if (const auto script = scriptOf(nextScalar(p))) {
      ++counts[*script];
    }
  }
  return counts;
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
  const ScriptHistogram counts = histogram(text);
  if (counts.empty()) {
    return {Verdict::ambiguous, {}, std::nullopt};
  }
  if (counts.contains(Script::hiragana) || counts.contains(Script::katakana)) {
    return {Verdict::decisive, {"ja"}, Script::japanese};
  }
  static const std::set<Script> decisiveScripts = keysOf(ScriptTables::decisive());
  if (const auto script = presence(counts, decisiveScripts)) {
    return {Verdict::decisive, {ScriptTables::decisive().at(*script)}, script};
  }
  static const std::set<Script> narrowingScripts = keysOf(ScriptTables::narrowing());
  if (const auto script = presence(counts, narrowingScripts)) {
    return {Verdict::narrowing, ScriptTables::narrowing().at(*script), script};
  }
  return {Verdict::ambiguous, {}, strongest(counts, nullptr)};
}

} // namespace vkl::glosk
