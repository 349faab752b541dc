#pragma once

#include "Dorvik/Decision.hpp"

#include <cstdint>
#include <vector>

namespace vkl::dorvik {

// One speaker's turn, in seconds from the start of the recording.
struct Turn {
  double start = 0;
  double end = 0;
  std::int64_t speaker = 0; // from 0

  double duration() const { return end - start; }
  bool operator==(const Turn &) const = default;
};

// A provisional turn of the pipeline; every result is built from these.
struct LabelledTurn {
  double start = 0;
  double end = 0;
  std::int64_t label = 0;
  bool operator==(const LabelledTurn &) const = default;
};

// Which speaker talks when. A value; every member is pure and thread-safe.
struct Diarization {
  std::vector<Turn> turns; // by start; equal starts by speaker
  std::int64_t speakerCount = 0;
  double duration = 0; // seconds of audio analysed

  Diarization() = default;
  // The turns sorted stably by start, then speaker, with their numbers unchanged; the count is
  // the highest number + 1 (0 without turns).
  Diarization(std::vector<Turn> turns, double duration);
  // The turns sorted stably by start, then label, and numbered by first appearance of their
  // label; the count is the number of distinct labels.
  Diarization(std::vector<LabelledTurn> turns, double duration);
  // The result of a single piece: each stretch becomes a turn of its query from
  // max(0, centre(first) − step/2) to centre(end − 1) + step/2.
  Diarization(const std::vector<Decision::Stretch> &stretches, const FrameClock &clock,
              double duration);

  // The turns of one speaker, in result order.
  std::vector<Turn> turnsOf(std::int64_t speaker) const;
  // Ascending speaker numbers below the count whose summed turn time is at least
  // share × duration (a speaker without turns has 0).
  std::vector<std::int64_t> speakers(double minimumShare) const;
  // This value when every speaker reaches the share; else the turns of those who do,
  // renumbered from 0 by first appearance.
  Diarization keepingSpeakers(double minimumShare) const;

  bool operator==(const Diarization &) const = default;
};

} // namespace vkl::dorvik
