// The engine's own cost: a 10,000-item stream through three probe steps shaped like template
// (run once per item), join (takes the stream whole) and view (shows the joined text). The
// probes do almost nothing, so the time is the engine's: gathering, spreading, one context per
// step, progress labels, result slots and output streams. The target is under 50 ms in all.

#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorFlows/Engine.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vkl::flows;

// Runs a small flow of probe steps through the real engine and times only the call to Engine::run.
// The first probe produces the items, the second titles each one, the third joins them and the
// last shows the result. The step types and the flow are built once and shared by all iterations,
// while each iteration gets its own FlowRun.
constexpr int kItems = 10000;

Port port(const char *id, bool list = false, bool each = false) {
  return Port{id, PortType::any, list, false, each};
}

StepDef probe(const char *type, std::vector<Port> inputs, std::vector<Port> outputs,
              StepFunction run, bool noMap = false) {
  StepDef def;
  def.type = type;
  def.summary = "A probe.";
  def.inputs = std::move(inputs);
  def.outputs = std::move(outputs);
  def.noMap = noMap;
  def.run = std::move(run);
  return def;
}

// The ports and noMap set the shape of the work: fill has a plain input and leaves noMap off, so
// "clip 0" becomes "Title: clip 0" in a call of its own, while joined declares a list input and
// gets all the titles at once.
std::vector<StepDef> probes() {
  return {
      probe("items", {}, {port("items", false, true)},
            [](const StepRun &) {
              std::vector<Value::Item> items;
              items.reserve(kItems);
              for (int i = 0; i < kItems; ++i)
                items.emplace_back(Value::text("clip " + std::to_string(i)));
              return StepOutputs{{"items", Value::list(std::move(items))}};
            }),
      probe("fill", {port("a")}, {port("text")},
            [](const StepRun &run) {
              return StepOutputs{{"text", Value::text("Title: " + run.inputs.at("a").asText())}};
            }),
      probe(
          "joined", {port("items", true)}, {port("text")},
          [](const StepRun &run) {
            return StepOutputs{{"text", Value::text(run.inputs.at("items").asText())}};
          },
          true),
      probe(
          "show", {port("value")}, {},
          [](const StepRun &run) {
            // This step has no output ports. It hands the text to the run under its own id, the
            // name the benchmark later looks for in report.outputs.
            run.context->run().show(run.context->step().id, run.inputs.at("value"), {});
            return StepOutputs{};
          },
          true),
  };
}

// The last three arguments go together: source and output are used only when port is given, and a
// step without a port gets no wires.
FlowStep step(const char *id, const char *type, const char *port = nullptr,
              const char *source = nullptr, const char *output = nullptr) {
  FlowStep made{id, type, true, {}, {}, {}};
  if (port)
    made.uses.emplace(port, Wire{source, output});
  return made;
}

void streamThroughThreeSteps(benchmark::State &state) {
  const std::vector<StepDef> types = probes();
  // StepDefs holds pointers to the definitions, so types must outlive defs and must not be changed
  // while defs is in use.
  const StepDefs defs = Steps::index(types);
  Flow flow;
  flow.steps = {step("items", "items"), step("fill", "fill", "a", "items", "items"),
                step("joined", "joined", "items", "fill", "text"),
                step("show", "show", "value", "joined", "text")};
  const auto models = std::make_shared<FlowModels>();
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double> total{0};
  for (auto _ : state) {
    // Built before the clock starts, so setting up the run and its progress display is not
    // counted.
    FlowRun run(flow, std::nullopt, {}, models,
                std::make_unique<vkl::Progress>(vkl::Palette{}, true));
    const auto started = Clock::now();
    const FlowReport report = Engine::run(run, "bench.yaml", defs);
    const auto elapsed = Clock::now() - started;
    benchmark::DoNotOptimize(report.steps.size());
    // Checked after the time is taken. Returning here also skips the averages below, which would
    // otherwise include a run that did less work.
    if (report.steps.size() != 4 || !report.failed().empty() || !report.outputs.contains("show")) {
      state.SkipWithError("the probe flow did not run through");
      return;
    }
    total += elapsed;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["all_ms"] = 1000 * total.count() / iterations;
  // With 20 iterations taking 0.8 s in total, all_ms is 40 and per_item_us is 4.
  state.counters["per_item_us"] = 1e6 * total.count() / iterations / kItems;
}

BENCHMARK(streamThroughThreeSteps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
