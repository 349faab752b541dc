#pragma once

#include "Blotti/UTF16Text.hpp"

#include <vector>

namespace vkl {

// How a long text is cut for the classifier: chunks of at most `maxChars` UTF-16 units, each
// repeating the last `carry` pieces of the chunk before it.
struct Chunking {
  int maxChars = 150;
  int carry = 1;
  friend bool operator==(const Chunking &, const Chunking &) = default;
};

// A half-open range of UTF-16 offsets.
struct UTF16Range {
  int lower = 0;
  int upper = 0;
  friend bool operator==(const UTF16Range &, const UTF16Range &) = default;
};

// Sentence splitting and chunk packing. Pure functions; safe on any thread.
namespace Chunks {

// The chunks of a text in text order; consecutive chunks may overlap by `carry` pieces. A text
// of at most `maxChars` units is one chunk, untrimmed; an empty text has none.
std::vector<UTF16Range> ranges(const UTF16Text &text, const Chunking &chunking);

// The sentences of a text in text order, trimmed of white space and never empty.
std::vector<UTF16Range> sentences(const UTF16Text &text);

} // namespace Chunks
} // namespace vkl
