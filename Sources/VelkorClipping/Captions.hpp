#pragma once

#include "VelkorClipping/Caption.hpp"

#include "Transcript/Sentence.hpp"
#include "Transcript/TimedWord.hpp"

#include <limits>
#include <span>
#include <string>
#include <vector>

namespace vkl {

// Transcript captions: cues bounded by sentences, of at most two lines of 42 characters and at
// most 7 seconds, for captions written as text (SRT, WebVTT, JSON). Characters are extended
// grapheme clusters; word texts are trimmed of Unicode white space before use. Every function
// is thread-safe and throws only std::bad_alloc.
struct Captions {
  // The cues of each sentence in order, from the words whose times lie within it (1 ms of
  // slack on each side; a word inside two sentences serves both, one inside none is dropped),
  // settled before `until` (the recording's end). A sentence holding no word becomes one cue of
  // its own times and text.
  static std::vector<Caption> captions(const std::vector<TimedWord> &words,
                                       const std::vector<Sentence> &sentences,
                                       double until = std::numeric_limits<double>::infinity());

  // The trimmed word texts joined by one space.
  static std::string join(std::span<const TimedWord> words);

  // The join when it has at most `lineLength` characters or there is one word; else the most
  // balanced break into two lines of at most `lineLength` characters each (a break after a
  // word ending in "," ";" or ":" counts 8 characters better; the earlier of equals wins),
  // joined by "\n"; the join itself when no break fits.
  static std::string layout(std::span<const TimedWord> words, int lineLength);

  // The group is empty, or spans at most 7 seconds and fits one or two lines of 42 characters.
  static bool fits(std::span<const TimedWord> group);

  // The group cut into consecutive groups that fit (or hold one word), each cut placed by its
  // balance, the silence at it and a clause end before it.
  static std::vector<std::span<const TimedWord>> split(std::span<const TimedWord> group);

  // Each cue lasting at least a second, starting no earlier than the one before ends, and
  // running on to the next when less than 0.3 s would separate them; none runs past `until`,
  // where a recording ends, which may leave its last cue shorter.
  static std::vector<Caption> settle(std::vector<Caption> cues,
                                     double until = std::numeric_limits<double>::infinity());
};

} // namespace vkl
