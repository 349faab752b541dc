// Flow files at the reader's limits (8 MiB, a million values) in the shapes that cost the most
// per step: inputs wired by name from the first step past every other, an explicit wire to the
// step before, a problem on every step, and a required input that nothing gives. The target:
// each checks, and the runnable one starts running, within one second.
//
// In process, one round of each in turn, both on this thread:
// - `events`: libyaml's own event loop over the text in memory, the bound no reader over it can
//   beat (Debian's libyaml, the library the reader is built on);
// - `check`: what `flow check --json` computes: the read (parse, node count, steps, wiring) and
//   the check document's JSON text, written as the command writes it;
// - `start`: what `flow run` does before the first step's work: the read, the settings, the
//   run's folder and the engine's way to step 1 (the rest of the run is not timed).
// Whole processes, `velkor flow check <file>` with and without --json, output to /dev/null.
//
// Reported: milliseconds of work (this thread's CPU time, or the child's user and system time:
// the machine is shared, and wall time also holds what others took of the core), the wall
// milliseconds, and the ratio to `events` per round, as median and range of the rounds. The
// reader is one thread, whatever the affinity; `threads` says what the process was given.
//   taskset -c 2 build/bench/VelkorFlowsBench --benchmark_filter=Limits

#include "BenchPrograms/BenchPrograms.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorFlows/Engine.hpp"
#include "VelkorFlows/FlowCommands.hpp"
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/FlowRunCommand.hpp"
#include "VelkorFlows/FlowSource.hpp"
#include "VelkorFlows/Steps.hpp"
#include "VelkorFlows/YAMLNodes.hpp"

#include <benchmark/benchmark.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

using namespace vkl::flows;

struct Shape {
  const char *name;
  // The text of step i (0-based) after the first step, a text step with the id t.
  std::function<std::string(std::size_t)> step;
  // Whether `flow run` takes it: no problem and no model to fetch.
  bool runs;
};

const Shape kShapes[] = {
    // tagora wants text, and only the first step has an output of that name.
    {"implied_from_far_back",
     [](std::size_t i) { return "  - {type: tagora, id: s" + std::to_string(i) + "}\n"; }, false},
    {"explicit_wires",
     [](std::size_t i) {
       return "  - {type: template, id: s" + std::to_string(i) +
              ", uses: {a: " + (i == 0 ? std::string("t") : "s" + std::to_string(i - 1)) +
              ".text}}\n";
     },
     true},
    {"unknown_types",
     [](std::size_t i) { return "  - {type: nosuch, id: s" + std::to_string(i) + "}\n"; }, false},
    // sonvel needs audio, which no step gives.
    {"nothing_gives_the_input",
     [](std::size_t i) { return "  - {type: sonvel, id: s" + std::to_string(i) + "}\n"; }, false},
};

std::size_t valuesOf(const std::string &text) {
  const yaml::Stream stream = yaml::parse(text);
  const yaml::Document &document = stream.documents.front();
  return document.countNodes(document.root(), FlowFile::kMaxNodes);
}

// The shape with as many steps as both limits allow.
struct Made {
  std::string text;
  std::string path;
  std::size_t steps = 0;
  std::size_t values = 0;
};

Made atTheLimits(const Shape &shape) {
  Made made;
  made.text = "flow: 1\ntitle: At the limits\nsteps:\n  - {type: text, id: t, with: {text: hi}}\n";
  const std::size_t head = valuesOf(made.text);
  const std::size_t perStep = valuesOf(made.text + shape.step(0)) - head;
  made.values = head;
  while (made.values + perStep <= FlowFile::kMaxNodes) {
    std::string step = shape.step(made.steps);
    if (made.text.size() + step.size() > FlowFile::kMaxBytes)
      break;
    made.text += step;
    made.values += perStep;
    ++made.steps;
  }
  if (valuesOf(made.text) != made.values)
    made.values = 0; // the count per step was wrong: reported as no values
  made.path = vkl::bench::madeOnce(
      std::string("flow-limits-") + shape.name + ".yaml",
      [&](const std::string &path) { std::ofstream(path, std::ios::binary) << made.text; });
  return made;
}

const Made &made(const Shape &shape) {
  static std::map<std::string, Made> all;
  auto found = all.find(shape.name);
  if (found == all.end())
    found = all.emplace(shape.name, atTheLimits(shape)).first;
  return found->second;
}

// Milliseconds of this thread's work and of the wall clock.
struct Took {
  double cpu = 0;
  double wall = 0;
};

double threadMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

class Stopwatch {
public:
  Took took() const {
    return {threadMilliseconds() - cpu_,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_)
                .count()};
  }

private:
  double cpu_ = threadMilliseconds();
  std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
};

// libyaml's parser alone: every event of the text, nothing kept.
Took events(const std::string &text) {
  const Stopwatch watch;
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()),
                               text.size());
  std::size_t count = 0;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event))
      break;
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    ++count;
  }
  yaml_parser_delete(&parser);
  benchmark::DoNotOptimize(count);
  return watch.took();
}

Took check(const std::string &text) {
  const Stopwatch watch;
  const FlowSource source{"limits.yaml", text};
  const Flow flow = source.flow();
  benchmark::DoNotOptimize(FlowCheckCommand::checkedJSON(source, flow).size());
  return watch.took();
}

// Until the first step's work begins: its type's function is wrapped to note the time.
Took start(const std::string &text) {
  const Stopwatch watch;
  std::optional<Took> first;
  StepDef probe = *Steps::find("text");
  const StepFunction real = probe.run;
  probe.run = [&](const StepRun &run) {
    if (!first)
      first = watch.took();
    return real(run);
  };
  StepDefs defs = Steps::byType();
  defs["text"] = &probe;

  const FlowSource source{"limits.yaml", text};
  const Flow flow = source.flow();
  FlowOptions options;
  options.sets = FlowRunCommand::settings({}, flow);
  FlowRun run(flow, std::nullopt, options, std::make_shared<FlowModels>(),
              std::make_unique<vkl::Progress>(vkl::Palette::resolve(true, true), true, false));
  Engine::run(run, source.name, defs);
  return first.value_or(Took{-1, -1});
}

double milliseconds(const timeval &t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// `velkor` with these words as a process of its own, output to /dev/null: its user and system
// time, and the wall time until it ended. None when it cannot start or ends by a signal.
std::optional<Took> velkor(const std::vector<std::string> &words) {
  static const std::string program = std::string(VKL_BINARY_DIR) + "/bin/velkor";
  std::vector<std::string> command{program};
  command.insert(command.end(), words.begin(), words.end());
  std::vector<char *> argv;
  for (std::string &word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0)
    return std::nullopt;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  if (!WIFEXITED(status))
    return std::nullopt;
  return Took{milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime), wall};
}

// Median, least and most of the rounds.
void report(benchmark::State &state, const std::string &name, std::vector<double> values) {
  if (values.empty())
    return;
  std::sort(values.begin(), values.end());
  state.counters[name] = values[values.size() / 2];
  state.counters[name + "Min"] = values.front();
  state.counters[name + "Max"] = values.back();
}

enum class Side { check, start, processText, processJSON };

void limits(benchmark::State &state, const Shape &shape, Side side) {
  const Made &flow = made(shape);
  std::vector<double> work, wall, ratios;
  for (auto _ : state) {
    const Took bound = events(flow.text);
    std::optional<Took> ours;
    switch (side) {
    case Side::check:
      ours = check(flow.text);
      break;
    case Side::start:
      ours = start(flow.text);
      break;
    case Side::processText:
      ours = velkor({"flow", "check", flow.path});
      break;
    case Side::processJSON:
      ours = velkor({"flow", "check", flow.path, "--json"});
      break;
    }
    if (!ours || ours->cpu < 0) {
      state.SkipWithError("the flow did not check or start");
      return;
    }
    state.SetIterationTime(ours->wall / 1000);
    work.push_back(ours->cpu);
    wall.push_back(ours->wall);
    ratios.push_back(ours->cpu / bound.cpu);
  }
  state.counters["steps"] = static_cast<double>(flow.steps);
  state.counters["values"] = static_cast<double>(flow.values);
  state.counters["MiB"] = static_cast<double>(flow.text.size()) / (1024.0 * 1024.0);
  state.counters["threads"] = vkl::bench::benchThreads();
  report(state, "workMs", work);
  report(state, "wallMs", wall);
  report(state, "ratioToEvents", ratios);
}

void registerAll() {
  const struct {
    const char *name;
    Side side;
  } sides[] = {{"check", Side::check},
               {"start", Side::start},
               {"process_check_text", Side::processText},
               {"process_check_json", Side::processJSON}};
  for (const auto &side : sides)
    for (const Shape &shape : kShapes) {
      if (side.side == Side::start && !shape.runs)
        continue;
      benchmark::RegisterBenchmark(
          (std::string("Limits/") + side.name + "/" + shape.name).c_str(),
          [&shape, which = side.side](benchmark::State &state) { limits(state, shape, which); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
    }
}

const bool kRegistered = (registerAll(), true);

} // namespace
