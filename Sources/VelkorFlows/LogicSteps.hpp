#pragma once

#include "VelkorFlows/FileFormat.hpp"
#include "VelkorFlows/Steps.hpp"
#include "VelkorFlows/Value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vkl::flows {

class StepContext;

// The seven step types that route, reshape and convert values without a model: if, merge,
// list, best, template, join and convert. All but convert are pure functions of their inputs
// and settings; convert writes into the run's scratch space. All functions are thread-safe.
struct LogicSteps {
  // if, merge, list, best, template, join, convert: the registry's records.
  static std::vector<const StepDef *> all();
  // The record of `if`.
  static const StepDef &ifElse();

  // The run of a logic type; empty for every other type.
  static StepFunction runFor(std::string_view type);

  // Writes the value as one file of `format` in a fresh folder of the run's scratch space and
  // gives the new file as a value: a record or collection as "table.csv" or pretty JSON (a
  // `file`), a recording decoded and written again under its own name (an `audio`), a picture
  // the same way (an `image`), anything else as its text under a name taken from its first
  // line (a `file`). Throws StepError when the file cannot be written, std::system_error when
  // the folder cannot be made, and the RunErrors of the audio and picture conversions.
  static Value write(const Value &value, FileFormat format, const StepContext &context);

  // The name a text is saved under, without its extension: its first line that holds any
  // character, cut to 40 characters, without the runs of characters other than word
  // characters, blanks and hyphens, trimmed of blanks; "text" when nothing is left.
  static std::string textName(std::string_view content);
};

} // namespace vkl::flows
