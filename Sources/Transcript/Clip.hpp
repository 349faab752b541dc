#pragma once

#include "Transcript/Sentence.hpp"
#include "Transcript/TimeRange.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vkl {

// A selected span of sentences. The last three fields are the clip-selection model's; this
// library gives them no meaning. Values are stored unchanged.
struct Clip {
  std::int64_t id = 0;
  std::vector<std::int64_t> sentenceIDs;
  std::string text;
  double score = 0;
  double percentile = 0;
  double estimatedDurationSec = 0;

  bool operator==(const Clip &) const = default;

  // The clip's time ranges in `sentences`, in increasing id order: each of its sentences padded
  // by `padding` seconds on both sides, but by at most half the silence towards the sentence
  // with the neighbouring id (and half the distance from 0 for a sentence without a
  // predecessor), never before 0; touching or overlapping ranges merged. Ids without a
  // sentence are skipped; of several sentences with one id the first counts. Thread-safe.
  std::vector<TimeRange> ranges(const std::vector<Sentence> &sentences, double padding) const;

  // The summed length of `ranges(sentences, padding)`; 0 when there is none.
  double duration(const std::vector<Sentence> &sentences, double padding) const;
};

} // namespace vkl
