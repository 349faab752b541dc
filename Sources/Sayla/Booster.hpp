#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vkl::sayla {

// The phrases a transcription should prefer, as a trie over Unicode scalars spelt the way the
// model's pieces spell words ("▁" before every word). Immutable once built; any thread may use it.
class Booster {
public:
  // The outcome of stepping the phrase matches of one lane by one token.
  struct Step {
    std::vector<std::int32_t> states; // trie nodes of the matches still in progress
    bool atWordEnd = false;           // some match reached the end of a phrase word
    bool continued = false;           // some match begun before this token went on with it
    float bonus = 0;                  // the largest bonus earned (0 when none)
    bool operator==(const Step &) const = default;
  };

  // What to do with a boosted path after a token.
  enum class Verdict { pending, accept, reject };

  // The word-start mark of the pieces, U+2581.
  static constexpr char32_t kWordMark = U'\u2581';

  // The booster of `phrases` (split at white space, words joined with "▁" behind a leading "▁")
  // over `vocabulary` (the pieces in token-id order); none when no phrase holds a word.
  static std::optional<Booster> make(const std::vector<std::string> &phrases,
                                     const std::vector<std::string> &vocabulary, float startBonus,
                                     float continueBonus, float partialBonus, float margin);

  // The states after `token` from `states`, given the greedy token `chosen` of the same frame.
  // A token beyond the pieces gives an empty step.
  Step step(const std::vector<std::int32_t> &states, std::int64_t token, std::int64_t chosen) const;

  // Whether to keep, drop or keep watching a boosted path after `token`, given its step and
  // whether the path stood at a word end before it.
  Verdict verdict(std::int64_t token, const Step &step, bool atWordEnd) const;

  // True when the two ids differ and their pieces are equal after lower-casing.
  bool sameButCase(std::int64_t a, std::int64_t b) const;

  // Whether the piece of `token` closes a word: it begins with "▁", or is non-empty and made of
  // punctuation (".,?!:;'") alone. False outside the vocabulary.
  bool endsWord(std::int64_t token) const;

  float startBonus = 0;
  float continueBonus = 0;
  float partialBonus = 0;
  float margin = 0;
  std::vector<std::unordered_map<char32_t, std::int32_t>> children; // node 0 is the root
  std::vector<bool> terminal;
  std::vector<std::u32string> pieces;

private:
  Booster() = default;
  bool isPiece(std::int64_t token) const {
    return token >= 0 && token < static_cast<std::int64_t>(pieces.size());
  }
};

// The Unicode scalars of UTF-8 text (invalid sequences become U+FFFD).
std::u32string unicodeScalars(const std::string &text);

} // namespace vkl::sayla
