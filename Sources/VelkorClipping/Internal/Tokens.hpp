#pragma once

#include "Transcript/TimedWord.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::clipping {

// The trimmed texts of a run of words with their character counts, so that the lines of a
// layout are measured without rebuilding and re-scanning them. Ranges are [from, to) indexes.
class Tokens {
public:
  explicit Tokens(std::span<const TimedWord> words);

  std::size_t size() const { return texts_.size(); }
  std::string_view text(std::size_t i) const { return texts_[i]; }
  // Tokens from..to-1 joined by one space.
  std::string join(std::size_t from, std::size_t to) const;
  // The characters of that join.
  std::size_t count(std::size_t from, std::size_t to) const;
  // Token i ends in one of the single-byte characters of `set`.
  bool endsWithOneOf(std::size_t i, std::string_view set) const;
  // The layout of tokens from..to-1 in at most two lines of `lineLength` characters.
  std::string layout(std::size_t from, std::size_t to, int lineLength) const;

private:
  std::vector<std::string_view> texts_;
  // prefix_[i]: the characters of tokens 0..i-1, without the spaces between them.
  std::vector<std::size_t> prefix_;
  // No character joins a token to the space beside it, so a join's count is the tokens' counts
  // and the spaces'.
  bool additive_ = true;
};

// The lines of a text between "\n" characters, empty lines dropped.
std::vector<std::string_view> nonEmptyLines(std::string_view text);

} // namespace vkl::clipping
