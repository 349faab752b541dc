#pragma once

#include "VelkorFlows/Steps.hpp"
#include "VelkorFlows/Value.hpp"

#include "Transcript/TimedWord.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::flows {

// The model steps: speech, speakers, enhancement, languages, fillers, redaction, topics, emoji,
// captions and clips. Each step takes its model object from the command's FlowModels under its
// model id and makes it there on first use; making one loads nothing.
struct ModelSteps {
  // The eleven model-group types of the registry, in registry order.
  static std::vector<StepDef> all();

  // The path of the step's `audio` input when it is an audio or video value. Throws StepError
  // "<id> takes audio or video, and got <kind>." otherwise ("nothing" when there is none).
  static std::string audio(const StepRun &run);

  // The records of `value` with numeric `start` and `end`, in order, each text trimmed, every
  // word after the first with one leading space and no end before its start. No value, or no
  // such record, gives no words.
  static std::vector<TimedWord> timedWords(const std::optional<Value> &value);

  // The run of a model-group type; empty for any other type.
  static StepFunction runFor(std::string_view type);
};

} // namespace vkl::flows
