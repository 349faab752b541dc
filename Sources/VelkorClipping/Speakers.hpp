#pragma once

#include "VelkorClipping/Caption.hpp"

#include "Transcript/TimedWord.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vkl {

// One stretch of one speaker's voice, seconds from the start; speakers count from 0.
struct SpeakerTurn {
  double start = 0;
  double end = 0;
  std::int64_t speaker = 0;
  bool operator==(const SpeakerTurn &) const = default;
};

// One speaker's totals: seconds rounded to 2 decimals, share of the recording to 3.
struct SpeakerSummary {
  std::int64_t speaker = 0;
  std::string name;
  double seconds = 0;
  double share = 0;
  std::int64_t turns = 0;
  bool operator==(const SpeakerSummary &) const = default;
};

// One transcript line with its speaker; the text is trimmed of spaces and tabs, never empty.
struct SpokenLine {
  double start = 0;
  double end = 0;
  std::int64_t speaker = 0;
  std::string text;
  bool operator==(const SpokenLine &) const = default;
};

void to_json(nlohmann::json &json, const SpeakerTurn &turn);
void to_json(nlohmann::json &json, const SpeakerSummary &summary);
void to_json(nlohmann::json &json, const SpokenLine &line);

// Who spoke when: names, joined turns, summaries and speaker-labelled lines. Pure; every
// function is thread-safe and throws only std::bad_alloc.
struct Speakers {
  // The name at the index in `names`, else "Speaker " + (index + 1).
  static std::string name(std::int64_t speaker, const std::vector<std::string> &names);
  // The comma-separated names, each trimmed of spaces and tabs; blank entries hold no place.
  static std::vector<std::string> names(const std::optional<std::string> &option);
  // Sorted stably by start (ties by speaker); a turn merges into the last kept one of the same
  // speaker when the pause between them is at most `gap` (an overlap always merges), the merged
  // times rounded to 3 decimals. Sorted by start.
  static std::vector<SpeakerTurn> join(const std::vector<SpeakerTurn> &turns, double gap);
  // One entry per speaker heard, most seconds first (ties by the lower index); `turns` counts
  // the speaker's joined turns; the share is 0 when the duration is not above 0.
  static std::vector<SpeakerSummary> summary(const std::vector<SpeakerTurn> &turns,
                                             const std::vector<SpeakerTurn> &joined,
                                             double duration,
                                             const std::vector<std::string> &names);
  // The speaker overlapping the span the longest (ties to the lower index); without any
  // overlap the nearest turn's speaker when it is at most 1 s away; else absent.
  static std::optional<std::int64_t> speaker(double start, double end,
                                             const std::vector<SpeakerTurn> &turns);
  // Speaker-labelled sentences of the words: each word takes the speaker of its span (else
  // the previous word's, speaker 0 first), short stray runs between two runs of one speaker
  // are absorbed, and each run splits into sentences of at most 320 characters.
  static std::vector<SpokenLine> lines(const std::vector<TimedWord> &words,
                                       const std::vector<SpeakerTurn> &turns);
};

// The speaker-labelled file writers. Pure; thread-safe; throw only std::bad_alloc.
struct SpeakerFile {
  // A maximal run of consecutive lines of one speaker.
  struct Paragraph {
    std::int64_t speaker = 0;
    std::vector<SpokenLine> lines;
    bool operator==(const Paragraph &) const = default;
  };

  static std::vector<Paragraph> paragraphs(const std::vector<SpokenLine> &lines);
  // Captions per paragraph, each with the paragraph's speaker: never across two speakers, none
  // past `until` (the recording's end).
  static std::vector<std::pair<Caption, std::int64_t>>
  captions(const std::vector<SpokenLine> &lines, const std::optional<std::vector<TimedWord>> &words,
           double until = std::numeric_limits<double>::infinity());
  // "Name: text" per paragraph, an empty line between, "\n" at the end ("\n" for no lines).
  static std::string text(const std::vector<SpokenLine> &lines,
                          const std::vector<std::string> &names);
  // The name in front of a cue only where the speaker changes; cues as `captions`.
  static std::string srt(const std::vector<SpokenLine> &lines,
                         const std::optional<std::vector<TimedWord>> &words,
                         const std::vector<std::string> &names,
                         double until = std::numeric_limits<double>::infinity());
  // A voice span "<v Name>" on every cue; cues as `captions`.
  static std::string vtt(const std::vector<SpokenLine> &lines,
                         const std::optional<std::vector<TimedWord>> &words,
                         const std::vector<std::string> &names,
                         double until = std::numeric_limits<double>::infinity());
  // NIST RTTM: one SPEAKER line per turn, in the order given; "" for no turns.
  static std::string rttm(const std::vector<SpeakerTurn> &turns, const std::string &input,
                          const std::vector<std::string> &names);
};

} // namespace vkl
