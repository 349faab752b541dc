#include "VelkorCLI/Flows/Segment.hpp"

#include "Regex/Regex.hpp"
#include "VelkorCLI/Flows/Internal/WhiteSpace.hpp"

namespace vkl::flows {

namespace {

// Every line break, a CR LF pair as one.
const Pattern &lineBreak() {
  static const Pattern pattern = builtInPattern(R"(\R)");
  return pattern;
}

// End marks, closing quotes or brackets, then white space before what can open a sentence, or
// line feeds.
const Pattern &sentenceEnd() {
  static const Pattern pattern =
      builtInPattern("[.!?]+[\"'\u201D\u2019)]*(\\s+(?=[\\p{Lu}\\d\"'\u201C\u2018(])|\\s*\\n+)");
  return pattern;
}

// A blank line, or a run of them.
const Pattern &blankLine() {
  static const Pattern pattern = builtInPattern(R"(\n\s*\n)");
  return pattern;
}

// The text cut at every match of `cut`, the matches left out.
std::vector<std::string_view> cutAt(std::string_view text, const Pattern &cut) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (const Match &match : cut.matches(text)) {
    const OffsetRange range = match.range();
    pieces.push_back(text.substr(from, range.start - from));
    from = range.end;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

template <class Pieces> std::vector<std::string> trimmedPieces(const Pieces &pieces) {
  std::vector<std::string> kept;
  for (const auto &piece : pieces)
    if (const std::string_view trim = internal::trimWhiteSpace(piece); !trim.empty())
      kept.emplace_back(trim);
  return kept;
}

} // namespace

std::vector<std::string> Segment::sentences(std::string_view text) {
  std::vector<std::string> sentences;
  std::size_t from = 0;
  for (const Match &match : sentenceEnd().matches(text)) {
    const std::size_t end = match.range().end;
    sentences.emplace_back(text.substr(from, end - from));
    from = end;
  }
  if (from < text.size() || sentences.empty())
    sentences.emplace_back(text.substr(from));
  return sentences;
}

std::vector<std::string> Segment::split(Mode mode, std::string_view text) {
  switch (mode) {
  case Mode::lines:
    return trimmedPieces(cutAt(text, lineBreak()));
  case Mode::sentences:
    return trimmedPieces(sentences(text));
  case Mode::paragraphs:
    return trimmedPieces(cutAt(text, blankLine()));
  }
  return {};
}

} // namespace vkl::flows
