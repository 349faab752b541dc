/*
 * Builds ordered speaker turns and filters them by speaking time. Stretches become labelled turns,
 * and the labelled constructor sorts them before it hands out speaker numbers. `keepingSpeakers`
 * sends its remaining turns through that same constructor, so renumbering happens in one place.
 */
#include "Dorvik/Diarization.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace vkl::dorvik {

Diarization::Diarization(std::vector<Turn> input, double duration)
    : turns(std::move(input)), duration(duration) {
  std::stable_sort(turns.begin(), turns.end(), [](const Turn &a, const Turn &b) {
    return a.start < b.start || (a.start == b.start && a.speaker < b.speaker);
  });
  // Numbers may have gaps: turns of speakers 0 and 3 give a count of 4, with 1 and 2 having no
  // turns.
  for (const Turn &turn : turns)
    speakerCount = std::max(speakerCount, turn.speaker + 1);
}

Diarization::Diarization(std::vector<LabelledTurn> input, double duration) : duration(duration) {
  std::stable_sort(input.begin(), input.end(), [](const LabelledTurn &a, const LabelledTurn &b) {
    return a.start < b.start || (a.start == b.start && a.label < b.label);
  });
  std::map<std::int64_t, std::int64_t> speakerOf;
  turns.reserve(input.size());
  for (const LabelledTurn &turn : input) {
    // Numbering relies on the sort above. The map's size is read before the insertion, so a new
    // label gets the next free number and a known one keeps its own: labels 7, 3, 7 become 0, 1,
    // 0.
    const auto [at, added] =
        speakerOf.try_emplace(turn.label, static_cast<std::int64_t>(speakerOf.size()));
    turns.push_back({turn.start, turn.end, at->second});
  }
  speakerCount = static_cast<std::int64_t>(speakerOf.size());
}

namespace {

std::vector<LabelledTurn> turnsOfStretches(const std::vector<Decision::Stretch> &stretches,
                                           const FrameClock &clock) {
  std::vector<LabelledTurn> turns;
  turns.reserve(stretches.size());
  for (const Decision::Stretch &s : stretches) {
    // Half a step on either side turns frame centres into frame edges. With step 0.1 and first
    // centre 0.05, frames 2 to 5 (exclusive) run from 0.2 to 0.5 seconds.
    double start =
        (clock.firstCentre + clock.step * static_cast<double>(s.first)) - clock.step * 0.5;
    if (start <= 0)
      start = 0;
    const double end =
        clock.step * 0.5 + (clock.firstCentre + clock.step * static_cast<double>(s.end - 1));
    turns.push_back({start, end, s.query});
  }
  return turns;
}

} // namespace

Diarization::Diarization(const std::vector<Decision::Stretch> &stretches, const FrameClock &clock,
                         double duration)
    : Diarization(turnsOfStretches(stretches, clock), duration) {}

std::vector<Turn> Diarization::turnsOf(std::int64_t speaker) const {
  std::vector<Turn> result;
  std::copy_if(turns.begin(), turns.end(), std::back_inserter(result),
               [speaker](const Turn &turn) { return turn.speaker == speaker; });
  return result;
}

std::vector<std::int64_t> Diarization::speakers(double minimumShare) const {
  std::map<std::int64_t, double> time;
  for (const Turn &turn : turns)
    time[turn.speaker] += turn.end - turn.start;
  const double threshold = minimumShare * duration;
  std::vector<std::int64_t> result;
  // Walking the numbers rather than the map also lists speakers without turns when the threshold
  // is 0 or less. Overlapping turns of one speaker are both counted in the sum.
  for (std::int64_t speaker = 0; speaker < speakerCount; ++speaker) {
    const auto found = time.find(speaker);
    if ((found == time.end() ? 0.0 : found->second) >= threshold)
      result.push_back(speaker);
  }
  return result;
}

Diarization Diarization::keepingSpeakers(double minimumShare) const {
  const std::vector<std::int64_t> listed = speakers(minimumShare);
  // Nobody falls below the share, so the value is returned with its numbering untouched, gaps
  // included.
  if (static_cast<std::int64_t>(listed.size()) >= speakerCount)
    return *this;
  const std::set<std::int64_t> kept(listed.begin(), listed.end());
  std::vector<LabelledTurn> remaining;
  // The old number serves as the label: if 0 and 2 remain and 0 speaks first, 2 becomes 1.
  for (const Turn &turn : turns)
    if (kept.contains(turn.speaker))
      remaining.push_back({turn.start, turn.end, turn.speaker});
  return Diarization(std::move(remaining), duration);
}

} // namespace vkl::dorvik
