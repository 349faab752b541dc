#pragma once

// Pieces of the span passes that tests check on their own.

#include "Blotti/Span.hpp"
#include "Blotti/UTF16Text.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace vkl::Pipeline {

// The case of one character (a grapheme cluster).
bool isCasedCharacter(std::u16string_view c);
bool isUpperCharacter(std::u16string_view c);
bool isLowerCharacter(std::u16string_view c);
// A letter: a character whose first scalar has the Alphabetic property.
bool isLetterCharacter(std::u16string_view c);

// start ..< end widened to whole words.
std::pair<int, int> snapOne(const UTF16Text &text, int start, int end);

// Whether the text between two name spans could be part of one name.
bool gapIsNameLike(std::string_view gap);

// Stable sort by start, then end.
void sortPositionOrder(std::vector<Span> &spans);

// The order `std::stable_sort` gives, found in one pass when the spans are in order already or
// are two ordered runs one after the other, as the passes mostly hand them on.
template <typename Less> void stableSortSpans(std::vector<Span> &spans, Less less) {
  const auto unordered = std::is_sorted_until(spans.begin(), spans.end(), less);
  if (unordered == spans.end())
    return;
  if (std::is_sorted(unordered, spans.end(), less))
    std::inplace_merge(spans.begin(), unordered, spans.end(), less);
  else
    std::stable_sort(spans.begin(), spans.end(), less);
}

// Whether two half-open ranges share a unit.
inline bool overlaps(int aStart, int aEnd, int bStart, int bEnd) {
  return aStart < bEnd && bStart < aEnd;
}

bool isNameLabel(std::string_view label);

} // namespace vkl::Pipeline
