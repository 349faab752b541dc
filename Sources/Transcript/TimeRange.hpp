#pragma once

namespace vkl {

// A span of time in seconds. The constructor raises `end` to `start` when it is smaller or not
// a number, so `end >= start` holds unless `start` itself is not a number.
struct TimeRange {
  double start = 0;
  double end = 0;

  TimeRange() = default;
  TimeRange(double start, double end);

  double duration() const { return end - start; }
  bool operator==(const TimeRange &) const = default;
};

} // namespace vkl
