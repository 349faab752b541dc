#pragma once

#include "Transcript/TimedWord.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vkl {

// A sentence with its times in seconds; `text` is trimmed of whitespace at both ends. The
// constructor raises `end` as TimeRange's does.
struct Sentence {
  std::int64_t id = 0;
  std::string text;
  double start = 0;
  double end = 0;

  Sentence() = default;
  Sentence(std::int64_t id, std::string text, double start, double end);

  double duration() const { return end - start; }
  bool operator==(const Sentence &) const = default;

  // The one shared rule that turns timed words into sentences numbered 0, 1, 2 …: a sentence
  // ends after a word that leaves its trimmed text ending in ".", "!", "?" or "…" and at least
  // two characters (extended grapheme clusters) long, or at least `runOnLimit` characters long
  // otherwise. Words whose times are not finite or start below 0 add text but no times; a
  // sentence without any usable time is dropped. Invalid UTF-8 in a word becomes U+FFFD.
  // Never throws except std::bad_alloc. Thread-safe.
  static std::vector<Sentence> sentences(const std::vector<TimedWord> &words,
                                         std::int64_t runOnLimit);
};

} // namespace vkl
