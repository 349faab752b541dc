/*
 * Runs a flow's steps in their listed order and reports what became of them. `outputs` holds the
 * results of finished steps by id; `gathered` follows a step's wires into it, `starved` decides
 * whether enough arrived, and `runOne` calls the step once or once per stream item. A step that
 * fails or is skipped stores nothing, so the steps wired to it find those wires empty, and the run
 * goes on. What a step makes passes through `spread` before later steps see it.
 */
#include "VelkorFlows/Engine.hpp"

#include "VelkorCLI/Terminal/Progress.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vkl::flows {

namespace {

// Every file an input step brings in is an input of the run, which no step may write over.
void protectValue(const Value &value, FlowRun &run) {
  if (const std::string *path = value.ifPath()) {
    run.recordInput(*path);
  } else if (const auto *items = value.ifItems()) {
    for (const Value::Item &item : *items)
      if (item)
        protectValue(*item, run);
  }
}

void protectInputs(const StepOutputs &outputs, FlowRun &run) {
  for (const auto &[_, value] : outputs)
    protectValue(value, run);
}

using Clock = std::chrono::steady_clock;
using Inputs = std::map<std::string, Value>;
using Params = std::map<std::string, Param>;

// For an error that carries no text of its own.
constexpr const char *kNoMessage = "the step failed with an error that has no message.";

// The values the step's wires reach: a wire whose step or port gave nothing brings nothing.
Inputs gathered(const FlowStep &step, const std::map<std::string, StepOutputs> &outputs) {
  Inputs inputs;
  for (const auto &[port, wire] : step.uses) {
    const auto source = outputs.find(wire.step);
    if (source == outputs.end())
      continue;
    if (const auto value = source->second.find(wire.port); value != source->second.end())
      inputs.insert_or_assign(port, value->second);
  }
  return inputs;
}

// Whether the step lacks what it needs to run, by the three rules in their order.
bool starved(const StepDef &def, const FlowStep &step, const Inputs &inputs) {
  // A step with `anyInput` starves when it has wires and all are empty, another step as soon as
  // one is. Required ports are checked last and for both kinds, wired or not: with wires `a`
  // filled and `b` empty, an `anyInput` step still starves if `b` is required.
  bool anyWiredFilled = false;
  bool anyWiredEmpty = false;
  for (const auto &entry : step.uses) {
    if (inputs.contains(entry.first))
      anyWiredFilled = true;
    else
      anyWiredEmpty = true;
  }
  if (def.anyInput && !step.uses.empty() && !anyWiredFilled)
    return true;
  if (!def.anyInput && anyWiredEmpty)
    return true;
  for (const Port &port : def.inputs)
    if (!port.optional && !inputs.contains(port.id))
      return true;
  return false;
}

// The type's defaults, under the step's `with`, under the run's `--set` for this step.
Params merged(const StepDef &def, const FlowStep &step, const FlowOptions &options) {
  Params params(def.defaults.begin(), def.defaults.end());
  for (const auto &[key, value] : step.with)
    params.insert_or_assign(key, value);
  if (const auto sets = options.sets.find(step.id); sets != options.sets.end())
    for (const auto &[key, value] : sets->second)
      params.insert_or_assign(key, value);
  return params;
}

// Whole milliseconds since `started`, cut toward zero.
std::int64_t millisecondsSince(Clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

// Null for a missing port and also for a plain list, which is handed over whole. The pointer leads
// into `inputs` and holds only while that map is unchanged.
const std::vector<Value::Item> *streamItems(const Inputs &inputs, const std::string &port) {
  const auto found = inputs.find(port);
  if (found == inputs.end() || found->second.which() != Value::Case::stream)
    return nullptr;
  return found->second.ifItems();
}

// The first single-item input port holding a stream; null when the step takes streams whole.
const Port *driverPort(const StepDef &def, const Inputs &inputs) {
  if (def.noMap)
    return nullptr;
  for (const Port &port : def.inputs)
    if (!port.list && streamItems(inputs, port.id) != nullptr)
      return &port;
  return nullptr;
}

struct Companion {
  std::string port;
  const std::vector<Value::Item> *items;
};

// The other single-item ports whose streams have as many items as the driver's: spread along.
std::vector<Companion> companionPorts(const StepDef &def, const Inputs &inputs, const Port &driver,
                                      std::size_t count) {
  // A stream of another length cannot be paired item by item, so it is left out here and reaches
  // each call whole.
  std::vector<Companion> companions;
  for (const Port &port : def.inputs) {
    if (port.list || port.id == driver.id)
      continue;
    if (const auto *items = streamItems(inputs, port.id); items && items->size() == count)
      companions.push_back(Companion{port.id, items});
  }
  return companions;
}

FlowReport report(const FlowRun &run, const std::string &name,
                  std::vector<FlowReport::Step> records) {
  FlowReport report;
  report.flow = name;
  report.title = run.flow().title;
  if (run.binding())
    if (const auto *paths = run.binding()->ifPaths())
      report.inputs = *paths;
  report.steps = std::move(records);
  for (ShownValue &shown : run.shownValues())
    report.outputs.insert_or_assign(shown.step, std::move(shown.value));
  report.files = run.written();
  return report;
}

} // namespace

FlowReport Engine::run(FlowRun &run, const std::string &name, const StepDefs &defs) {
  std::map<std::string, StepOutputs> outputs;
  std::vector<FlowReport::Step> records;
  int position = 0;
  for (const FlowStep &step : run.flow().steps) {
    // Counted before any `continue`, so it is the step's place in the flow even after steps that
    // did not run.
    ++position;
    const auto found = defs.find(step.type);
    if (found == defs.end())
      continue;
    const StepDef &def = *found->second;
    const Inputs inputs = gathered(step, outputs);
    if (starved(def, step, inputs)) {
      records.push_back({step.id, step.type, FlowReport::Status::skipped, {}, {}});
      continue;
    }
    StepContext context(run, step, position);
    context.progress(std::nullopt, std::nullopt);
    const Params params = merged(def, step, run.options());
    const Clock::time_point started = Clock::now();
    try {
      StepOutputs produced = runOne(def, inputs, params, context);
      // Done before `spread` takes `produced` over and before a later step can write a file.
      if (def.category == StepCategory::input)
        protectInputs(produced, run);
      const std::int64_t ms = millisecondsSince(started);
      outputs.insert_or_assign(step.id, spread(std::move(produced), def));
      records.push_back({step.id, step.type, FlowReport::Status::done, ms, context.remark()});
    } catch (...) {
      // The error ends here as a record, so one failing step does not stop the loop, and `finish`
      // below is still reached.
      const std::int64_t ms = millisecondsSince(started);
      records.push_back(
          {step.id, step.type, FlowReport::Status::failed, ms, message(std::current_exception())});
    }
  }
  run.progress().finish();
  return report(run, name, std::move(records));
}

StepOutputs Engine::runOne(const StepDef &def, const std::map<std::string, Value> &inputs,
                           const std::map<std::string, Param> &params, StepContext &context) {
  const Port *driver = driverPort(def, inputs);
  if (driver == nullptr)
    return def.run(StepRun{inputs, params, &context});

  const std::vector<Value::Item> &items = *streamItems(inputs, driver->id);
  const std::vector<Companion> companions = companionPorts(def, inputs, *driver, items.size());
  // Empty items are not run, so progress counts the others: with 4 items and 1 empty it shows `1
  // of 3` at 0/3, then `2 of 3` at 1/3.
  std::size_t present = 0;
  for (const Value::Item &item : items)
    present += item ? 1 : 0;
  context.setItems(present);

  std::vector<std::optional<StepOutputs>> slots(items.size());
  std::size_t failures = 0;
  std::exception_ptr firstError;
  std::size_t started = 0;
  for (std::size_t j = 0; j < items.size(); ++j) {
    if (!items[j])
      continue;
    ++started;
    context.progress(std::to_string(started) + " of " + std::to_string(present),
                     static_cast<double>(started - 1) / static_cast<double>(present));
    // A fresh copy for each item, since `items` and the companions point into `inputs`. A
    // companion with no value at this index loses its port, or the step would get the whole stream
    // there.
    Inputs copy = inputs;
    copy.insert_or_assign(driver->id, *items[j]);
    for (const Companion &companion : companions) {
      if (const Value::Item &item = (*companion.items)[j])
        copy.insert_or_assign(companion.port, *item);
      else
        copy.erase(companion.port);
    }
    try {
      slots[j] = def.run(StepRun{std::move(copy), params, &context});
    } catch (...) {
      ++failures;
      if (!firstError)
        firstError = std::current_exception();
    }
  }

  // When each started item failed, the step fails with the first error; fewer failures become a
  // remark. The test of `firstError` matters for a stream of empty items, where 0 equals 0 and
  // there is nothing to rethrow.
  if (firstError && failures == started)
    std::rethrow_exception(firstError);
  if (failures > 0)
    context.setRemark(std::to_string(failures) + " of " + std::to_string(present) +
                      " items failed. The first error was " + message(firstError));
  StepOutputs outputs;
  for (const Port &port : def.outputs) {
    std::vector<Value::Item> stream;
    stream.reserve(slots.size());
    // A failed or empty item and a port the call left out all become an empty item. If the second
    // of three calls fails, the stream is value, none, value, so it still lines up with the
    // driver's stream in later steps.
    for (const auto &slot : slots) {
      const auto value = slot ? slot->find(port.id) : StepOutputs::const_iterator{};
      stream.push_back(slot && value != slot->end() ? Value::Item(value->second) : std::nullopt);
    }
    outputs.insert_or_assign(port.id, Value::stream(std::move(stream)));
  }
  return outputs;
}

StepOutputs Engine::spread(StepOutputs outputs, const StepDef &def) {
  for (const Port &port : def.outputs) {
    if (!port.each)
      continue;
    // A mapped step's outputs are streams already and stay as they are. The items are copied into
    // the new stream before the assignment replaces the value that owns them.
    const auto found = outputs.find(port.id);
    if (found != outputs.end() && found->second.which() == Value::Case::list)
      found->second = Value::stream(*found->second.ifItems());
  }
  return outputs;
}

std::string Engine::message(const std::exception &error) { return error.what(); }

std::string Engine::message(const std::exception_ptr &error) {
  // Rethrowing a null pointer is undefined, so that case is answered first.
  if (!error)
    return kNoMessage;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &known) {
    return message(known);
  } catch (...) {
    return kNoMessage;
  }
}

} // namespace vkl::flows
