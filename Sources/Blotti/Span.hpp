#pragma once

#include <string>

namespace vkl {

// One detected item: a half-open range of UTF-16 offsets into the text it was found in, the
// label's raw value as the detector wrote it (not checked here) and a score.
struct Span {
  int start = 0;
  int end = 0;
  std::string label;
  double score = 0;

  friend bool operator==(const Span &, const Span &) = default;
};

} // namespace vkl
