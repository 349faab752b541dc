/*
 * Builds a timed word, passing its end through the shared raisedEnd rule.
 */
#include "Transcript/TimedWord.hpp"

#include "Transcript/Internal/RaisedEnd.hpp"

#include <utility>

namespace vkl {

TimedWord::TimedWord(std::string text_, double start_, double end_)
    : text(std::move(text_)), start(start_), end(transcript::raisedEnd(start_, end_)) {}

} // namespace vkl
