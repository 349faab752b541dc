#pragma once

#include <string>

namespace vkl {

// One recognised word with its times in seconds. `text` carries the space that separates it
// from the word before; the sentence splitter adds none. The constructor raises `end` as
// TimeRange's does.
struct TimedWord {
  std::string text;
  double start = 0;
  double end = 0;

  TimedWord() = default;
  TimedWord(std::string text, double start, double end);

  double duration() const { return end - start; }
  bool operator==(const TimedWord &) const = default;
};

} // namespace vkl
