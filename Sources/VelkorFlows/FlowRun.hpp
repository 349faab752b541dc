#pragma once

#include "PlatformSupport/RemovedOnSignal.hpp"
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/Param.hpp"
#include "VelkorFlows/Value.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

namespace vkl {
class Progress;
}

namespace vkl::flows {

// What the flow run command passes to every run of one command.
struct FlowOptions {
  // `--output-dir` as typed.
  std::optional<std::string> outputDir;
  // The first command-line input when it names an existing folder.
  std::optional<std::string> inputFolder;
  // Output steps replace an existing file instead of choosing a free name.
  bool force = false;
  // The rename and copy steps change files instead of only planning.
  bool apply = false;
  // `--set` settings: step id → setting key → value, laid over each step's own.
  std::map<std::string, std::map<std::string, Param>> sets;
  bool operator==(const FlowOptions &) const = default;
};

// What feeds the flow's input step from the command line: paths, or one text read from stdin.
class Binding {
public:
  enum class Case { paths, text };

  static Binding paths(std::vector<std::string> paths);
  static Binding text(std::string text);

  Case which() const noexcept { return static_cast<Case>(payload_.index()); }
  // The payload of one case; null for the other.
  const std::vector<std::string> *ifPaths() const noexcept;
  const std::string *ifText() const noexcept;
  bool operator==(const Binding &) const = default;

private:
  explicit Binding(std::variant<std::vector<std::string>, std::string> payload)
      : payload_(std::move(payload)) {}
  std::variant<std::vector<std::string>, std::string> payload_;
};

// The command's model objects, one per model id, shared by every run of one command. Making an
// object is expected to load nothing; loading happens on the object's first use.
class FlowModels {
public:
  FlowModels() = default;
  FlowModels(const FlowModels &) = delete;
  FlowModels &operator=(const FlowModels &) = delete;

  // The object stored under `id` when it is a T; otherwise `make()`'s object (a shared_ptr to a
  // T), stored under `id` in place of whatever was there. The lookup, the making and the storing
  // happen under one lock, so one id never gets two objects; `make` must therefore not call
  // back into this cache. When `make` throws nothing is stored and the error passes on, so the
  // next call tries again. Any thread.
  template <class T, class Make> std::shared_ptr<T> model(const std::string &id, Make &&make) {
    std::lock_guard guard(loadedLock_);
    if (const auto found = loaded_.find(id);
        found != loaded_.end() && found->second.type == std::type_index(typeid(T)))
      return std::static_pointer_cast<T>(found->second.object);
    std::shared_ptr<T> made = std::forward<Make>(make)();
    loaded_.insert_or_assign(id, Entry{std::type_index(typeid(T)), made});
    return made;
  }

private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  std::mutex loadedLock_; // guards loaded_
  std::map<std::string, Entry> loaded_;
};

// A value a step showed, with the lines that stand for it.
struct ShownValue {
  std::string step;
  Value value;
  std::vector<std::string> text;
};

// One run of a flow over one binding. Owns a temporary folder, "velkor-flow-" and an upper-case
// UUID in the temporary folder, which goes with everything in it when the run is destroyed, or
// when a signal ends the process first. Holders share it through a shared_ptr; the folder goes
// with the last of them.
class FlowRun {
public:
  // Makes the temporary folder (mode 0700; missing parents too). `models` and `progress` must
  // not be null. Throws std::system_error with the system's error when the folder cannot be
  // made.
  FlowRun(Flow flow, std::optional<Binding> binding, FlowOptions options,
          std::shared_ptr<FlowModels> models, std::unique_ptr<Progress> progress);
  // Removes the temporary folder and everything in it without following a symbolic link; a
  // failure leaves it behind.
  ~FlowRun();
  FlowRun(const FlowRun &) = delete;
  FlowRun &operator=(const FlowRun &) = delete;

  const Flow &flow() const noexcept { return flow_; }
  // The flow's input step (`Flow::input`), found once for the whole run; null when none.
  const FlowStep *inputStep() const noexcept { return inputStep_; }
  // None when the flow has no input step or its input step reads its own settings.
  const std::optional<Binding> &binding() const noexcept { return binding_; }
  const FlowOptions &options() const noexcept { return options_; }
  FlowModels &models() const noexcept { return *models_; }
  // The absolute path of the run's temporary folder.
  const std::string &temp() const noexcept { return temp_; }
  // The run's progress line; safe from any thread.
  Progress &progress() const noexcept { return *progress_; }

  // The first path of a paths binding; none for a text binding, no binding or no paths.
  std::optional<std::string> firstInput() const;
  // The absolute folder steps save into: `--output-dir` ("~" expanded), else the input folder,
  // else the folder of the first input, else the current folder. Not checked to exist; never
  // throws for a missing folder.
  std::string outputRoot() const;

  // Records a shown value; any thread.
  void show(const std::string &step, Value value, std::vector<std::string> text);
  // Records a saved file; any thread.
  void recordWritten(const std::string &path);
  // Records a path an input step brought into the run, so no step writes over it; any thread.
  void recordInput(const std::string &path);
  // The binding's paths and every recorded input, in order; any thread.
  std::vector<std::string> inputs() const;
  // Copies of what was recorded, in order; any thread.
  std::vector<std::string> written() const;
  std::vector<ShownValue> shownValues() const;

private:
  Flow flow_;
  const FlowStep *inputStep_;
  std::optional<Binding> binding_;
  FlowOptions options_;
  std::shared_ptr<FlowModels> models_;
  std::string temp_;
  RemovedOnSignal tempListed_;
  std::unique_ptr<Progress> progress_;
  mutable std::mutex lock_; // guards written_, inputs_ and shownValues_
  std::vector<std::string> written_;
  std::vector<std::string> inputs_;
  std::vector<ShownValue> shownValues_;
};

// What one step run may reach of its run. Made by the engine for each step that runs.
class StepContext {
public:
  StepContext(FlowRun &run, const FlowStep &step, int position);
  StepContext(const StepContext &) = delete;
  StepContext &operator=(const StepContext &) = delete;

  FlowRun &run() const noexcept { return run_; }
  const FlowStep &step() const noexcept { return step_; }
  // 1-based, among all the flow's steps.
  int position() const noexcept { return position_; }

  // Shows "step P of N, id" and, with a text, ": " and the text, with the fraction (none: no
  // fraction). Any thread; never throws.
  void progress(const std::optional<std::string> &text, std::optional<double> fraction) const;
  // The label `progress` shows.
  std::string label(const std::optional<std::string> &text) const;
  // A path named `name` in a new folder of its own inside the run's temporary folder; the file
  // is not made. Throws std::system_error when the folder cannot be made.
  std::string scratch(const std::string &name) const;
  // The run's binding for the flow's input step; null for every other step.
  const Binding *bound() const noexcept;

  // The step's note for the report; a later remark replaces an earlier one. Any thread.
  void setRemark(std::string remark);
  std::optional<std::string> remark() const;
  // The number of present items when the engine spreads a stream over the step. Any thread.
  void setItems(std::size_t items);
  std::optional<std::size_t> items() const;

private:
  FlowRun &run_;
  const FlowStep &step_;
  int position_;
  mutable std::mutex lock_; // guards remark_ and items_
  std::optional<std::string> remark_;
  std::optional<std::size_t> items_;
};

} // namespace vkl::flows
