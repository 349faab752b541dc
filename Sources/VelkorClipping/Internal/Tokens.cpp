/*
 * Measures runs of caption words and breaks them into at most two balanced lines. The constructor
 * trims the words and builds running character totals; a range is then measured by subtraction, or
 * by scanning the joined string when additive_ is false. Tokens are held as views, so the storage
 * behind them must outlive the object.
 */
#include "VelkorClipping/Internal/Tokens.hpp"

#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorClipping/Internal/TextUnits.hpp"

#include <cstdint>
#include <optional>

namespace vkl::clipping {
namespace {

constexpr std::string_view kClauseEnds = ",;:";
// A break after a clause end counts this many characters of imbalance less.
constexpr std::int64_t kClauseBreakBonus = 8;

} // namespace

Tokens::Tokens(std::span<const TimedWord> words) {
  texts_.reserve(words.size());
  prefix_.reserve(words.size() + 1);
  prefix_.push_back(0);
  bool ascii = true;
  for (const TimedWord &word : words) {
    const std::string_view text = trimWhitespace(word.text);
    texts_.push_back(text);
    prefix_.push_back(prefix_.back() + characterCount(text));
    for (char c : text)
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  // Grapheme rules join a space only to a neighbour right beside it, so when the whole join
  // counts as its parts, every part of it does too.
  if (!ascii && !texts_.empty())
    additive_ = characterCount(join(0, size())) == prefix_.back() + size() - 1;
}

std::string Tokens::join(std::size_t from, std::size_t to) const {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from)
      joined += ' ';
    joined += texts_[i];
  }
  return joined;
}

std::size_t Tokens::count(std::size_t from, std::size_t to) const {
  if (from >= to)
    return 0;
  // Tokens of 3, 2 and 4 characters give prefixes 0, 3, 5, 9, so all three count 9 plus 2 spaces,
  // 11.
  if (additive_)
    return prefix_[to] - prefix_[from] + (to - from - 1);
  return characterCount(join(from, to));
}

bool Tokens::endsWithOneOf(std::size_t i, std::string_view set) const {
  return clipping::endsWithOneOf(texts_[i], set);
}

std::string Tokens::layout(std::size_t from, std::size_t to, int lineLength) const {
  const auto limit = static_cast<std::int64_t>(lineLength);
  // A single token is returned whole even when it exceeds the limit, as there is no space to break
  // at.
  if (static_cast<std::int64_t>(count(from, to)) <= limit || to - from <= 1)
    return join(from, to);
  std::optional<std::size_t> best;
  std::int64_t bestCost = 0;
  for (std::size_t k = from + 1; k < to; ++k) {
    const auto first = static_cast<std::int64_t>(count(from, k));
    const auto second = static_cast<std::int64_t>(count(k, to));
    if (first > limit || second > limit)
      continue;
    // A 14/10 split after a comma costs 4 - 8 = -4 and beats an even 12/12 split at 0. Costs can
    // go below zero, hence the signed type.
    std::int64_t cost = first > second ? first - second : second - first;
    if (endsWithOneOf(k - 1, kClauseEnds))
      cost -= kClauseBreakBonus;
    // The strict comparison keeps the earliest of equally good breaks, the one with the shorter
    // first line.
    if (!best || cost < bestCost) {
      best = k;
      bestCost = cost;
    }
  }
  // When no break keeps both lines within the limit, the text stays on one long line.
  if (!best)
    return join(from, to);
  return join(from, *best) + "\n" + join(*best, to);
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The views point into the given text. When it ends in "\n" the last pass finds an empty piece
  // and adds nothing.
  while (start <= text.size()) {
    std::size_t cut = text.find('\n', start);
    if (cut == std::string_view::npos)
      cut = text.size();
    if (cut > start)
      lines.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  return lines;
}

} // namespace vkl::clipping
