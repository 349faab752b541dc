#pragma once

// Tiny redaction models on disk, and a session that records what it was asked.

#include "Blotti/Blotti.hpp"
#include "BlottiModels/BlottiModels.hpp"
#include "Inference/InferenceSession.hpp"
#include "ModelStore/StoredModel.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace vkl::test {

// Passes every prediction on and keeps a copy of its "input_ids".
class RecordingSession final : public InferenceSession {
public:
  explicit RecordingSession(std::shared_ptr<InferenceSession> inner) : inner_(std::move(inner)) {}
  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                          const std::optional<std::string> &deviceId) override {
    {
      std::lock_guard guard(lock_);
      calls_.push_back(inputs.at("input_ids").int32Values().value());
    }
    return inner_->run(inputs, outputs, deviceId);
  }
  using InferenceSession::run;
  std::vector<std::vector<int32_t>> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }

private:
  std::shared_ptr<InferenceSession> inner_;
  mutable std::mutex lock_; // guards calls_
  std::vector<std::vector<int32_t>> calls_;
};

// A tiny model written to a scratch folder, with its assets read back the way a load reads them.
struct TinyModel {
  modelwriter::ScratchFolder scratch;
  testsupport::TinyBlotti spec;
  std::shared_ptr<RecordingSession> session;

  explicit TinyModel(testsupport::TinyBlotti tiny = {}) : spec(std::move(tiny)) {
    testsupport::writeTinyBlotti(folder(), spec);
  }
  std::filesystem::path folder() const { return scratch.path() / "blotti"; }

  // The assets of the folder, the session wrapped so that its calls are recorded.
  blotti::ModelAssets assets() {
    blotti::ModelAssets read =
        blotti::ModelAssets::blotti(StoredModel::platformLocal(folder().string()));
    session = std::make_shared<RecordingSession>(read.session);
    read.session = session;
    return read;
  }
  blotti::Model model(Chunking chunking = {Blotti::chunkMaxChars, Blotti::chunkCarry}) {
    return blotti::Model(assets(), chunking);
  }
  int id(const std::string &piece) const { return testsupport::pieceID(spec.vocabulary, piece); }
};

} // namespace vkl::test
