#pragma once

// Tiny spoken-language models on disk, and sessions that stand in for the classifier.

#include "Inference/InferenceSession.hpp"
#include "ModelStore/StoredModel.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Tonkel/Model.hpp"
#include "TonkelModels/TonkelModels.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vkl::test {

// Answers every prediction with what `answer` gives and keeps a copy of each input.
class ScriptedSession final : public InferenceSession {
public:
  using Answer = std::function<std::vector<Tensor>(const TensorMap &)>;
  explicit ScriptedSession(Answer answer) : answer_(std::move(answer)) {}
  // Always the same float32 [n] output.
  static std::shared_ptr<ScriptedSession> returning(std::vector<float> values) {
    return std::make_shared<ScriptedSession>([values](const TensorMap &) {
      return std::vector<Tensor>{
          Tensor::float32(values, {static_cast<std::int64_t>(values.size())})};
    });
  }

  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                          const std::optional<std::string> &) override {
    {
      std::lock_guard guard(lock_);
      calls_.push_back({inputs, outputs});
    }
    return answer_(inputs);
  }
  using InferenceSession::run;

  struct Call {
    TensorMap inputs;
    std::vector<std::string> outputs;
  };
  std::vector<Call> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }

private:
  Answer answer_;
  mutable std::mutex lock_; // guards calls_
  std::vector<Call> calls_;
};

// A tiny model written to a scratch folder.
struct TinyModel {
  modelwriter::ScratchFolder scratch;
  testsupport::TinyTonkel spec;

  explicit TinyModel(testsupport::TinyTonkel tiny = {}) : spec(std::move(tiny)) {
    testsupport::writeTinyTonkel(folder(), spec);
  }
  std::filesystem::path folder() const { return scratch.path() / "tonkel"; }

  // The assets as a load reads them.
  tonkel::ModelAssets assets() const {
    return tonkel::ModelAssets::tonkel(StoredModel::platformLocal(folder().string()));
  }
  // The same assets with the classifier replaced.
  tonkel::ModelAssets assets(std::shared_ptr<InferenceSession> session) const {
    tonkel::ModelAssets read = assets();
    read.session = std::move(session);
    return read;
  }
};

} // namespace vkl::test
