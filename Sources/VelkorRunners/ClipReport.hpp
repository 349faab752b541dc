#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// One selected clip of a clip run.
struct Pick {
  std::int64_t id = 0;    // the position in the report, from 1; also the number in the file name
  double start = 0;       // the first range's start in the recording, padding included
  double end = 0;         // the last range's end, padding included
  double durationSec = 0; // the ranges' summed length (gaps between ranges not counted)
  std::string text;       // as the selection model gives it
  double score = 0;
  std::optional<std::string> file;     // the clip written; none when nothing was cut
  std::optional<std::string> captions; // the SRT file beside it; only with SRT captions
  bool operator==(const Pick &) const = default;
};

// What one clip run gives back; made once at its end.
struct ClipReport {
  std::string input;
  std::optional<std::string> transcript; // the transcript file read instead of transcribing
  std::int64_t sentences = 0;
  double materialSec = 0;
  double transcribeSec = 0;
  double selectSec = 0;
  double cutSec = 0;
  std::vector<Pick> clips;
  std::optional<std::vector<std::string>> notes; // never an empty list
  bool operator==(const ClipReport &) const = default;
};

// Optional fields without a value are left out, never written as null.
void to_json(nlohmann::json &json, const Pick &pick);
void to_json(nlohmann::json &json, const ClipReport &report);

} // namespace vkl
