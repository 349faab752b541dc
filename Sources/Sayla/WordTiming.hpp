#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vkl::sayla {

// One recognised word with its times in seconds from the start of the recording.
struct Word {
  std::string text;
  double start = 0;
  double end = 0;

  Word() = default;
  // Stores max(start, end) as the end, so a built word never ends before it starts.
  Word(std::string text, double start, double end);

  double duration() const { return end - start; }
  // Text equal as written, times exactly equal.
  bool operator==(const Word &) const = default;
};

// Keys "text", "start" and "end". Reading takes the values as they stand (the end is not raised)
// and throws nlohmann::json::exception for a missing key or a wrong type.
void to_json(nlohmann::json &json, const Word &word);
void from_json(const nlohmann::json &json, Word &word);

// The comparison key of a word: case-folded without a locale, then only letters, marks, numbers
// and the apostrophe U+0027 kept, in composed (NFC) form so canonically equivalent texts agree.
std::string fold(const std::string &text);

// Pieces to words: a piece beginning with "▁" starts a new word, "▁" is dropped from the text,
// control pieces ("<...>") and ids outside the vocabulary are skipped. A word starts at its first
// piece's frame and ends at the largest end frame seen so far, both offset by `timeOffset`.
std::vector<Word> timedWords(std::span<const std::int64_t> tokens,
                             std::span<const std::int64_t> frames,
                             std::span<const std::int64_t> ends,
                             const std::vector<std::string> &vocabulary, double secondsPerFrame,
                             double timeOffset);

// Pulls each word's end back to the end of its last frame (of `frame` seconds) whose energy is
// at least 5 % of the word's loudest frame; never later than the old end. `samples` start at
// `windowStart` seconds. Words outside the samples, or silent ones, stay as they are.
std::vector<Word> refineEnds(const std::vector<Word> &words, std::span<const float> samples,
                             double windowStart, double sampleRate, double frame);

// Joins the next window's words onto the words so far across the overlap: the longest run (two
// or more) of matching words within `overlap` seconds of `boundary` is kept once, else the lists
// are cut at the boundary; the seam is mended with repairJoin.
std::vector<Word> spliceOverlap(const std::vector<Word> &left, const std::vector<Word> &right,
                                double boundary, double overlap);

// Mends the seam of two word lists: a word heard twice, or written differently by two windows,
// is kept once, and a sentence end that the window edge put before a lower-case word is removed.
std::vector<Word> repairJoin(std::vector<Word> left, std::vector<Word> right);

// Starts made non-decreasing (a word starting before an earlier one moves up to it), then each
// end cut back to the next word's start where they overlap.
std::vector<Word> clampMonotonic(std::vector<Word> words);

} // namespace vkl::sayla
