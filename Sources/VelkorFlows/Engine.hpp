#pragma once

#include "VelkorFlows/FlowReport.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/Steps.hpp"

#include <exception>
#include <map>
#include <string>

namespace vkl::flows {

// Runs one wired flow once. Keeps no state: everything lives in the run and in the locals of
// `run`. One step at a time, the items of a spread in stream order, all on the caller's thread.
struct Engine {
  // Runs every step of `run.flow()` in file order and reports what happened; `name` becomes the
  // report's `flow`. The step types are looked up in `defs`. A step whose type is unknown is
  // passed over without a record. Never throws for a step's failure: it is recorded, and the
  // steps that depend on it are skipped.
  static FlowReport run(FlowRun &run, const std::string &name,
                        const StepDefs &defs = Steps::byType());

  // Runs `def` once, or once per present item when one of its single-item inputs holds a
  // stream (then every output is a stream with one position per item, a gap where an item
  // failed or was a gap). Throws the step's error when it ran once and failed, or when every
  // item run that was attempted failed (the first error).
  static StepOutputs runOne(const StepDef &def, const std::map<std::string, Value> &inputs,
                            const std::map<std::string, Param> &params, StepContext &context);

  // Each list on an output port flagged `each` becomes a stream of the same items; everything
  // else passes unchanged.
  static StepOutputs spread(StepOutputs outputs, const StepDef &def);

  // The message a failed step is reported with: the error's own text.
  static std::string message(const std::exception &error);
  // The same for any error; one that is not a std::exception gets a fixed sentence.
  static std::string message(const std::exception_ptr &error);
};

} // namespace vkl::flows
