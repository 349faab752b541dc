#pragma once

#include "VelkorCLI/Execution/ModelRunner.hpp"
#include "VelkorCLI/Execution/Runners.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vkl {

namespace runners {

// The registry row of a runner id. Throws std::logic_error for an id without one: every runner
// of this build has its row. Any thread.
const RunnerRow &registryRow(const std::string &id);

// A text of white space and line breaks only: a text runner answers it with its empty result
// and never touches the model, so nothing is downloaded for it.
bool isBlank(std::string_view text);

} // namespace runners

// A runner described by the registry row of its id: the input kind, the result kind, the
// intakes and the option rows are the row's, so the runner and the catalog never disagree.
// `Interface` is ModelRunner or its refinement SetRunner.
template <class Interface = ModelRunner> class RegisteredRunner : public Interface {
public:
  RunInputKind inputKind() const override { return row().inputKind; }
  std::vector<RunOption> options() const override { return row().options; }
  std::optional<std::string> emits() const override { return row().emits; }
  std::vector<Intake> accepts() const override { return row().accepts; }
  bool needsModel(const std::string &input) const override {
    return row().inputKind != RunInputKind::text || !runners::isBlank(input);
  }

private:
  const RunnerRow &row() const { return runners::registryRow(this->id()); }
};

// What every model a runner drives answers besides its own work.
class RunnerModel {
public:
  virtual ~RunnerModel() = default;
  // The model's files are in the cache. Never downloads.
  virtual bool isDownloaded() = 0;
  // Downloads (and prepares) the model, reporting fractions from 0 to 1.
  virtual void download(const RunnerProgress &progress) = 0;
};

// A registered runner over one model object, made by the registry and shared for the life of
// the process (tests hand a scripted one); whether it is downloaded and the download are the
// model's own.
template <class Model, class Interface = ModelRunner>
class ModelBackedRunner : public RegisteredRunner<Interface> {
public:
  bool isDownloaded() const override { return model_->isDownloaded(); }
  void download(const RunnerProgress &progress) const override { model_->download(progress); }

protected:
  explicit ModelBackedRunner(std::shared_ptr<Model> model) : model_(std::move(model)) {}
  Model &model() const { return *model_; }

private:
  std::shared_ptr<Model> model_;
};

} // namespace vkl
