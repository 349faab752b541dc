#include "VelkorFlows/FlowRun.hpp"

#include "PlatformSupport/TemporaryFile.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorFlows/Internal/Folders.hpp"

#include <filesystem>
#include <system_error>

namespace vkl::flows {

namespace {

namespace fs = std::filesystem;

// `path` made absolute against the current folder and standardised (no "." or ".." parts), as
// every reported path is, without trailing slashes; the path as it is when the current folder
// cannot be read.
std::string absoluteFolder(const std::string &path) {
  std::error_code error;
  fs::path folder = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), error);
  if (error)
    folder = path.empty() ? "." : path;
  else
    folder = folder.lexically_normal();
  std::string text = folder.string();
  if (text.size() > 2 && text.ends_with("/."))
    text.resize(text.size() - 2);
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

// The system's temporary folder as an absolute path, so the run's folder stays the same one
// when the current folder changes.
std::string absoluteTemporaryFolder() { return absoluteFolder(temporaryFolder()); }

} // namespace

Binding Binding::paths(std::vector<std::string> paths) {
  return Binding(std::variant<std::vector<std::string>, std::string>(std::in_place_index<0>,
                                                                     std::move(paths)));
}

Binding Binding::text(std::string text) {
  return Binding(
      std::variant<std::vector<std::string>, std::string>(std::in_place_index<1>, std::move(text)));
}

const std::vector<std::string> *Binding::ifPaths() const noexcept {
  return std::get_if<0>(&payload_);
}

const std::string *Binding::ifText() const noexcept { return std::get_if<1>(&payload_); }

FlowRun::FlowRun(Flow flow, std::optional<Binding> binding, FlowOptions options,
                 std::shared_ptr<FlowModels> models, std::unique_ptr<Progress> progress)
    : flow_(std::move(flow)), inputStep_(flow_.input()), binding_(std::move(binding)),
      options_(std::move(options)), models_(std::move(models)),
      temp_(absoluteTemporaryFolder() + "/velkor-flow-" + randomUUID()),
      tempListed_(RemovedOnSignal::making(temp_, RemovedOnSignal::Kind::folder,
                                          [this] {
                                            internal::makeNewFolder(temp_);
                                            return true;
                                          })),
      progress_(std::move(progress)) {}

FlowRun::~FlowRun() { internal::removeTree(temp_); }

std::optional<std::string> FlowRun::firstInput() const {
  if (!binding_)
    return std::nullopt;
  const std::vector<std::string> *paths = binding_->ifPaths();
  if (paths == nullptr || paths->empty())
    return std::nullopt;
  return paths->front();
}

std::string FlowRun::outputRoot() const {
  if (options_.outputDir)
    return absoluteFolder(internal::expandHome(*options_.outputDir));
  if (options_.inputFolder)
    return absoluteFolder(*options_.inputFolder);
  if (const auto first = firstInput())
    return absoluteFolder(fs::path(*first).parent_path().string());
  return absoluteFolder("");
}

void FlowRun::show(const std::string &step, Value value, std::vector<std::string> text) {
  std::lock_guard guard(lock_);
  shownValues_.push_back(ShownValue{step, std::move(value), std::move(text)});
}

void FlowRun::recordWritten(const std::string &path) {
  std::lock_guard guard(lock_);
  written_.push_back(path);
}

void FlowRun::recordInput(const std::string &path) {
  std::lock_guard guard(lock_);
  inputs_.push_back(path);
}

std::vector<std::string> FlowRun::inputs() const {
  std::vector<std::string> all;
  if (binding_)
    if (const auto *paths = binding_->ifPaths())
      all = *paths;
  std::lock_guard guard(lock_);
  all.insert(all.end(), inputs_.begin(), inputs_.end());
  return all;
}

std::vector<std::string> FlowRun::written() const {
  std::lock_guard guard(lock_);
  return written_;
}

std::vector<ShownValue> FlowRun::shownValues() const {
  std::lock_guard guard(lock_);
  return shownValues_;
}

StepContext::StepContext(FlowRun &run, const FlowStep &step, int position)
    : run_(run), step_(step), position_(position) {}

std::string StepContext::label(const std::optional<std::string> &text) const {
  std::string label = "step " + std::to_string(position_) + " of " +
                      std::to_string(run_.flow().steps.size()) + ", " + step_.id;
  if (text)
    label += ": " + *text;
  return label;
}

void StepContext::progress(const std::optional<std::string> &text,
                           std::optional<double> fraction) const {
  try {
    run_.progress().update(fraction, label(text));
  } catch (...) {
    // Out of memory for the label: the line keeps its last text.
  }
}

std::string StepContext::scratch(const std::string &name) const {
  const std::string folder = run_.temp() + "/" + randomUUID();
  // Made with the list of paths a signal removes held, though not listed (the run's folder
  // holds it), and only inside the run's folder, never making that again: once a signal is taken
  // nothing is made in the run's folder any more, which would keep it from being removed.
  RemovedOnSignal::making(folder, RemovedOnSignal::Kind::folder, [&] {
    internal::makeNewFolderIn(folder);
    return false;
  });
  return folder + "/" + name;
}

const Binding *StepContext::bound() const noexcept {
  const FlowStep *input = run_.inputStep();
  if (input == nullptr || input->id != step_.id || !run_.binding())
    return nullptr;
  return &*run_.binding();
}

void StepContext::setRemark(std::string remark) {
  std::lock_guard guard(lock_);
  remark_ = std::move(remark);
}

std::optional<std::string> StepContext::remark() const {
  std::lock_guard guard(lock_);
  return remark_;
}

void StepContext::setItems(std::size_t items) {
  std::lock_guard guard(lock_);
  items_ = items;
}

std::optional<std::size_t> StepContext::items() const {
  std::lock_guard guard(lock_);
  return items_;
}

} // namespace vkl::flows
