#pragma once

#include "VelkorClipping/Caption.hpp"
#include "VelkorClipping/Pacing.hpp"

#include "Transcript/Sentence.hpp"
#include "Transcript/TimeRange.hpp"
#include "Transcript/TimedWord.hpp"

#include <vector>

namespace vkl {

// Clip captions: short cues paced word by word for text burned into a clip. Word texts are
// trimmed of Unicode white space before use. Every function is thread-safe and throws only
// std::bad_alloc.
struct ClipCaptions {
  // Each sentence's white-space separated tokens as words spread evenly over its span; every
  // word but the very first carries one leading space.
  static std::vector<TimedWord> words(const std::vector<Sentence> &sentences);

  // The words whose middle lies in a range, moved onto the timeline of the ranges played one
  // after another and cut to the range; in range order, then word order (a word once per range
  // that holds its middle). Other words are dropped.
  static std::vector<TimedWord> shift(const std::vector<TimedWord> &words,
                                      const std::vector<TimeRange> &ranges);

  // The words grouped into cues within the pacing's pause, duration, word, line and line
  // length limits, a cue closing after a word ending in ".", "?" or "!", then settled.
  static std::vector<Caption> social(const std::vector<TimedWord> &words, const Pacing &pacing);

  // Each cue starting no earlier than 0 and the cue before ends, held up to half a second into
  // the silence after it, lasting at least 0.8 s and at least 0.01 s, never past the next.
  static std::vector<Caption> settle(std::vector<Caption> cues);
};

} // namespace vkl
