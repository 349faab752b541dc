/*
 * Builds a time span, passing its end through the shared raisedEnd rule.
 */
#include "Transcript/TimeRange.hpp"

#include "Transcript/Internal/RaisedEnd.hpp"

namespace vkl {

TimeRange::TimeRange(double start_, double end_)
    : start(start_), end(transcript::raisedEnd(start_, end_)) {}

} // namespace vkl
