#pragma once

#include "Lumek/Analysis.hpp"
#include "Lumek/Records.hpp"
#include "VelkorFlows/Value.hpp"
#include "VelkorRunners/LumekRunner.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vkl::flows {

// The photo analyses of one command by path. Only successful analyses are stored, and never
// replaced by a later miss. The lock is not held while the model runs.
class LumekReadings {
public:
  // The stored analysis of `path`, else the model's analysis of its pixels (every part, at most
  // 20 faces), stored. Throws the RunError of an unreadable image and StepError "could not
  // analyze <path>: <message>" for the model's own errors; nothing is stored then.
  lumek::Analysis reading(const std::string &path, LumekRunner::Model &model);

private:
  std::mutex lock_; // guards byPath_
  std::map<std::string, lumek::Analysis> byPath_;
};

// One photo's analysis with its path, and the detections worth counting.
struct LumekReading {
  lumek::Analysis analysis;
  std::string input;

  // Confidence at least 0.25 and box area at least 0.003.
  std::vector<lumek::Detection> people() const;
  std::vector<lumek::Detection> pets() const;
  std::vector<lumek::FaceDetails> faces() const;
};

// The facts the `lumek` step outputs, one field per output port.
struct LumekFields {
  struct Field {
    std::string name;
    // None: the output is missing for this photo.
    std::function<std::optional<Value>(const LumekReading &)> value;
  };

  // The 21 fields in output order.
  static const std::vector<Field> &all();
  // Scene labels that never count as a subject.
  static const std::set<std::string> &style();
  // Scene labels that make `animal` true.
  static const std::set<std::string> &animals();
  // The phrase of each reject label.
  static const std::map<std::string, std::string> &why();

  // The pairs by score from high to low, equal scores by label ascending, the first `limit`.
  static std::vector<std::pair<std::string, double>> ranked(const lumek::ScoreMap &map,
                                                            std::size_t limit);
  // The best label; empty for an empty map.
  static std::string top(const lumek::ScoreMap &map);
  // Up to three non-style labels within 0.15 of the best of them, best first.
  static std::vector<std::string> subject(const lumek::ScoreMap &scenes);
  // Why a photo is not a keeper, or "keeper".
  static std::string reason(const lumek::ScoreMap &reject, const lumek::ScoreMap &blur);
  // Three decimals, halves away from zero.
  static double rounded(double value);
  // "_or_" → " or ", then "_" → " ".
  static std::string readable(std::string label);
};

} // namespace vkl::flows
