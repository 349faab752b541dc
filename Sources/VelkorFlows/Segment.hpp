#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vkl::flows {

// Cuts a plain text into lines, sentences or paragraphs by fixed rules: no model, the same
// pieces on every machine. White space, line breaks, digits and capitals are meant in the
// Unicode sense. Thread-safe.
struct Segment {
  enum class Mode { lines, sentences, paragraphs };

  // The pieces in text order, each trimmed of white space and line breaks, none empty.
  // Lines end at LF, VT, FF, CR, CR LF, NEL, U+2028 and U+2029; a sentence at end marks
  // followed by white space before a capital, a digit, an opening quote or "(", or by line
  // feeds; a paragraph at a blank line. Invalid UTF-8 is read as U+FFFD.
  static std::vector<std::string> split(Mode mode, std::string_view text);

  // The sentences as cut, before trimming: each runs to the end of its end mark's match (its
  // closing marks and the white space after them included); the rest of the text, when not
  // empty, is one more.
  static std::vector<std::string> sentences(std::string_view text);
};

} // namespace vkl::flows
