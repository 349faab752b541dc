/*
 * Makes timed words and groups them into short cues for a clip. The functions can be chained:
 * words gives sentences evenly spread word times, shift moves words onto the clip's timeline, and
 * social fills one pending cue word by word, closing it when mayJoin refuses the next word or a
 * word ends in a closing mark. Settling comes last because a cue's final times depend on the
 * settled end of the cue before it and the start of the one after. Nothing is kept between calls.
 */
#include "VelkorClipping/ClipCaptions.hpp"

#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorClipping/Captions.hpp"
#include "VelkorClipping/Internal/TextUnits.hpp"
#include "VelkorClipping/Internal/Tokens.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace vkl {
namespace {

constexpr std::string_view kCueEnds = ".?!";
// A cue is held this long into the silence after it, at most.
constexpr double kHoldSeconds = 0.5;
// Gives way to the next cue's start, unlike the least length below, which is applied last.
constexpr double kShortestCueSeconds = 0.8;
constexpr double kLeastCueSeconds = 0.01;

// A character is white space when its first scalar is.
bool isWhitespaceCharacter(std::string_view character) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(character.data());
  int32_t offset = 0;
  UChar32 scalar = 0;
  U8_NEXT(bytes, offset, static_cast<int32_t>(character.size()), scalar);
  // U8_NEXT yields a negative scalar for malformed bytes, which therefore count as part of a
  // token.
  return scalar >= 0 && u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE);
}

// The tokens are views into `text`, which must outlive them. A null `start` means no token is
// open.
std::vector<std::string_view> tokensOf(std::string_view text) {
  std::vector<std::string_view> tokens;
  const char *start = nullptr;
  const char *end = nullptr;
  for (std::string_view character : characters(text)) {
    if (isWhitespaceCharacter(character)) {
      if (start)
        tokens.emplace_back(start, static_cast<std::size_t>(end - start));
      start = nullptr;
      continue;
    }
    if (!start)
      start = character.data();
    end = character.data() + character.size();
  }
  if (start)
    tokens.emplace_back(start, static_cast<std::size_t>(end - start));
  return tokens;
}

// May `word` join the pending words of a cue under `pacing`? `pending` is not empty.
bool mayJoin(std::vector<TimedWord> &pending, const TimedWord &word, const Pacing &pacing) {
  // Overlapping words give a negative gap, so they pass any pause limit that is not negative.
  if (word.start - pending.back().end > pacing.pause)
    return false;
  if (word.end - pending.front().start > pacing.maxDuration)
    return false;
  if (pacing.words && static_cast<long long>(pending.size()) + 1 > *pacing.words)
    return false;
  // The tokens view the words' texts, so the word stays until the text is made.
  pending.push_back(word);
  const clipping::Tokens tokens(pending);
  const std::string text = pacing.lines == 1 ? tokens.join(0, tokens.size())
                                             : tokens.layout(0, tokens.size(), pacing.lineLength);
  pending.pop_back();
  const auto lines = clipping::nonEmptyLines(text);
  if (static_cast<long long>(lines.size()) > pacing.lines)
    return false;
  // The layout falls back to one unbroken line when no break fits, so the line count alone would
  // let an overlong line through.
  return std::all_of(lines.begin(), lines.end(), [&](std::string_view line) {
    return static_cast<long long>(clipping::characterCount(line)) <= pacing.lineLength;
  });
}

} // namespace

std::vector<TimedWord> ClipCaptions::words(const std::vector<Sentence> &sentences) {
  std::vector<TimedWord> words;
  for (const Sentence &sentence : sentences) {
    const auto tokens = tokensOf(sentence.text);
    if (tokens.empty())
      continue;
    // A sentence from 2 to 5 s with three tokens has a step of 1 s, so its words start at 2, 3 and
    // 4 s.
    const double step = (sentence.end - sentence.start) / static_cast<double>(tokens.size());
    for (std::size_t j = 0; j < tokens.size(); ++j) {
      const double start = sentence.start + step * static_cast<double>(j);
      std::string text = words.empty() ? std::string(tokens[j]) : " " + std::string(tokens[j]);
      // A sentence that ends before it starts has a negative step; its words then get zero length
      // instead of negative.
      words.emplace_back(std::move(text), start, std::max(start, start + step));
    }
  }
  return words;
}

std::vector<TimedWord> ClipCaptions::shift(const std::vector<TimedWord> &words,
                                           const std::vector<TimeRange> &ranges) {
  std::vector<TimedWord> shifted;
  double offset = 0;
  for (const TimeRange &range : ranges) {
    for (const TimedWord &word : words) {
      const double middle = (word.start + word.end) / 2;
      // The half-open test gives a word centred on the border of two adjoining ranges to the later
      // one only. Written as a negation, it also drops words whose times are NaN.
      if (!(middle >= range.start && middle < range.end))
        continue;
      // With ranges 10–12 and 20–23, a word at 20.5–21 meets an offset of 2 and lands at 2.5–3.
      const double start = offset + (std::max(word.start, range.start) - range.start);
      const double end = offset + (std::min(word.end, range.end) - range.start);
      shifted.emplace_back(word.text, start, std::max(end, start));
    }
    offset += range.end - range.start;
  }
  return shifted;
}

std::vector<Caption> ClipCaptions::social(const std::vector<TimedWord> &words,
                                          const Pacing &pacing) {
  std::vector<Caption> cues;
  std::vector<TimedWord> pending;
  const auto flush = [&] {
    if (pending.empty())
      return;
    const std::string text =
        pacing.lines == 1 ? Captions::join(pending) : Captions::layout(pending, pacing.lineLength);
    cues.push_back({pending.front().start, pending.back().end, text});
    pending.clear();
  };
  for (const TimedWord &word : words) {
    // Limits are tested only against a cue already begun, so a word that breaks them by itself
    // still gets its own cue.
    if (!pending.empty() && !mayJoin(pending, word, pacing))
      flush();
    pending.push_back(word);
    if (clipping::endsWithOneOf(trimWhitespace(word.text), kCueEnds))
      flush();
  }
  flush();
  return settle(std::move(cues));
}

std::vector<Caption> ClipCaptions::settle(std::vector<Caption> cues) {
  double previousEnd = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // This is the next cue's start before settling. For the last cue it is infinite, which allows
    // the full hold.
    const double next =
        i + 1 < cues.size() ? cues[i + 1].start : std::numeric_limits<double>::infinity();
    Caption &cue = cues[i];
    cue.start = std::max(cue.start, previousEnd);
    cue.end += std::min(std::max(next - cue.end, 0.0), kHoldSeconds);
    cue.end = std::max(cue.end, cue.start + kShortestCueSeconds);
    // A cue at 0–0.4 with the next at 0.6 is held to 0.6, stretched to 0.8, then cut back to 0.6
    // here. The inner max covers a cue whose start was already pushed beyond `next`.
    cue.end = std::min(cue.end, std::max(next, cue.start));
    if (cue.end <= cue.start + kLeastCueSeconds)
      cue.end = cue.start + kLeastCueSeconds;
    // Carries any overrun from the least length into the next cue's start, so cues keep their
    // order without overlapping.
    previousEnd = cue.end;
  }
  return cues;
}

} // namespace vkl
