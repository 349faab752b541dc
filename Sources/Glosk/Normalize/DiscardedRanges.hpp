#pragma once

#include <span>
#include <vector>

namespace vkl::glosk {

// A closed range of code points.
struct CodePointRange {
  char32_t first;
  char32_t last;
  bool operator==(const CodePointRange &) const = default;
};

// The code points that normalisation drops: General_Category Cf, Cn, Co, Sk or So in Unicode
// 13.0.0, frozen at that version (characters assigned later count as unassigned). Sorted and
// non-overlapping. The table is generated (`glosk-train discarded-ranges`) and committed, so it
// does not move with the ICU of the machine that builds it.
std::span<const CodePointRange> discardedRanges();

// Whether `c` lies in one of the discarded ranges (binary search). Thread-safe.
bool isDiscarded(char32_t c);

// The same ranges derived afresh from this machine's ICU (its General_Category, and u_charAge
// above 13.0 counted as unassigned). Used to regenerate and to check the table. Thread-safe.
std::vector<CodePointRange> deriveDiscardedRanges();

} // namespace vkl::glosk
