/*
 * Matches phrases against a decoder's tokens, so that a path spelling a phrase can earn a bonus.
 * Phrases are split into words and stored in a trie of Unicode scalars, while the vocabulary is
 * decoded once into the same scalars. Stepping walks a token's piece from each match in progress,
 * and from the root when the piece starts a word. The resulting step is then passed to the
 * verdict, together with whether the path stood at a word end before the token.
 */
#include "Sayla/Booster.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace vkl::sayla {
namespace {

bool isPunctuation(char32_t scalar) {
  return std::u32string_view(U".,?!:;'").find(scalar) != std::u32string_view::npos;
}

// True for an empty view, so callers rule that out first.
bool allPunctuation(std::u32string_view scalars) {
  return std::all_of(scalars.begin(), scalars.end(), isPunctuation);
}

std::vector<std::u32string> wordsOf(const std::u32string &phrase) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t scalar : phrase) {
    if (u_isUWhiteSpace(static_cast<UChar32>(scalar))) {
      if (!word.empty())
        words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(scalar);
    }
  }
  // The last word has no white space after it to flush it.
  if (!word.empty())
    words.push_back(std::move(word));
  return words;
}

std::string lowercased(const std::u32string &scalars) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32 *>(scalars.data()), static_cast<int32_t>(scalars.size()));
  // The root locale keeps the result independent of the system's language settings.
  text.toLower(icu::Locale::getRoot());
  std::string result;
  text.toUTF8String(result);
  return result;
}

} // namespace

std::u32string unicodeScalars(const std::string &text) {
  // The loop below trusts each lead byte for the length and reads the continuation bytes without a
  // bounds check, so the text must be valid UTF-8 first. For example, E2 96 81 gives 0x2, then
  // 0x96, then 0x2581.
  const std::string valid = repairUTF8(text);
  std::u32string scalars;
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t scalar = length == 1   ? lead
                      : length == 2 ? lead & 0x1F
                      : length == 3 ? lead & 0x0F
                                    : lead & 0x07;
    for (int k = 1; k < length; ++k)
      scalar = (scalar << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    scalars.push_back(scalar);
    i += static_cast<std::size_t>(length);
  }
  return scalars;
}

std::optional<Booster> Booster::make(const std::vector<std::string> &phrases,
                                     const std::vector<std::string> &vocabulary, float startBonus,
                                     float continueBonus, float partialBonus, float margin) {
  Booster booster;
  booster.startBonus = startBonus;
  booster.continueBonus = continueBonus;
  booster.partialBonus = partialBonus;
  booster.margin = margin;
  // Node 0, the root. children and terminal grow together, so one index serves both.
  booster.children.emplace_back();
  booster.terminal.push_back(false);
  for (const auto &piece : vocabulary)
    booster.pieces.push_back(unicodeScalars(piece));

  int counted = 0;
  for (const auto &phrase : phrases) {
    const auto words = wordsOf(unicodeScalars(phrase));
    if (words.empty())
      continue;
    // "New York" becomes "▁New▁York", the same spelling as the pieces, so a match can run across
    // word boundaries.
    std::u32string key;
    for (const auto &word : words)
      key += kWordMark + word;
    std::int32_t node = 0;
    for (char32_t scalar : key) {
      const auto found = booster.children[node].find(scalar);
      if (found != booster.children[node].end()) {
        node = found->second;
        continue;
      }
      const auto child = static_cast<std::int32_t>(booster.children.size());
      booster.children.emplace_back();
      booster.terminal.push_back(false);
      // The parent is indexed again here because emplace_back may have moved the nodes.
      booster.children[node][scalar] = child;
      node = child;
    }
    booster.terminal[node] = true;
    ++counted;
  }
  if (counted == 0)
    return std::nullopt;
  return booster;
}

Booster::Step Booster::step(const std::vector<std::int32_t> &states, std::int64_t token,
                            std::int64_t chosen) const {
  Step result;
  if (!isPiece(token))
    return result;
  const std::u32string &piece = pieces[static_cast<std::size_t>(token)];
  std::vector<std::int32_t> starts = states;
  // New matches begin only at a word start, so a phrase is not found in the middle of another
  // word.
  if (!piece.empty() && piece.front() == kWordMark)
    starts.push_back(0);

  for (std::int32_t start : starts) {
    const bool fromRoot = start == 0;
    std::int32_t node = start;
    std::size_t consumed = 0;
    int letters = 0;
    while (consumed < piece.size()) {
      const auto &next = children[static_cast<std::size_t>(node)];
      const auto found = next.find(piece[consumed]);
      if (found == next.end())
        break;
      node = found->second;
      if (piece[consumed] != kWordMark)
        ++letters;
      ++consumed;
    }
    float bonus = 0;
    // The whole piece fits the trie, so the match stays alive at this node, even when a phrase
    // ends here, since a longer one may go on.
    if (consumed == piece.size()) {
      result.states.push_back(node);
      const auto &next = children[static_cast<std::size_t>(node)];
      if (terminal[static_cast<std::size_t>(node)]) {
        bonus = fromRoot ? startBonus : continueBonus;
        result.atWordEnd = true;
        result.continued = result.continued || !fromRoot;
      } else if (next.count(kWordMark)) {
        // A word inside a phrase ends here. With only "New York" stored, "▁New" from the root
        // earns 0, and a following "▁York" earns continueBonus.
        bonus = fromRoot ? 0 : continueBonus;
        result.atWordEnd = true;
        result.continued = result.continued || !fromRoot;
      } else if (!fromRoot) {
        bonus = partialBonus;
        result.continued = true;
      } else {
        // A first piece that stops inside a word needs two matched letters: "▁N" earns nothing
        // towards "New", but "▁Ne" does, unless it differs from the greedy token only in case.
        bonus = letters >= 2 && !sameButCase(token, chosen) ? partialBonus : 0;
      }
    } else if (consumed > 0 && terminal[static_cast<std::size_t>(node)] &&
               allPunctuation(std::u32string_view(piece).substr(consumed))) {
      // A phrase followed by punctuation inside the same piece ends the phrase.
      bonus = fromRoot ? startBonus : continueBonus;
      result.atWordEnd = true;
      result.continued = result.continued || !fromRoot;
    } else {
      continue;
    }
    // Matches compete rather than add up, and the starting value of 0 keeps the bonus from going
    // negative.
    result.bonus = std::max(result.bonus, bonus);
  }
  return result;
}

Booster::Verdict Booster::verdict(std::int64_t token, const Step &step, bool atWordEnd) const {
  if (!isPiece(token))
    return step.continued ? Verdict::pending : Verdict::reject;
  const std::u32string &piece = pieces[static_cast<std::size_t>(token)];
  // A piece with the mark closes the word before it, so the earlier word end decides, even if this
  // token also continues a match.
  if (!piece.empty() && piece.front() == kWordMark)
    return atWordEnd ? Verdict::accept : Verdict::reject;
  // Tested before the punctuation case, so an apostrophe inside a phrase word such as "don't"
  // keeps the path pending.
  if (step.continued)
    return Verdict::pending;
  if (endsWord(token))
    return atWordEnd ? Verdict::accept : Verdict::reject;
  return Verdict::reject;
}

bool Booster::sameButCase(std::int64_t a, std::int64_t b) const {
  if (!isPiece(a) || !isPiece(b) || a == b)
    return false;
  return lowercased(pieces[static_cast<std::size_t>(a)]) ==
         lowercased(pieces[static_cast<std::size_t>(b)]);
}

bool Booster::endsWord(std::int64_t token) const {
  if (!isPiece(token))
    return false;
  const std::u32string &piece = pieces[static_cast<std::size_t>(token)];
  if (piece.empty())
    return false;
  return piece.front() == kWordMark || allPunctuation(piece);
}

} // namespace vkl::sayla
