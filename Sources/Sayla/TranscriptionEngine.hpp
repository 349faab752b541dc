#pragma once

#include "Inference/Tensor.hpp"
#include "Sayla/Booster.hpp"
#include "Sayla/Transcription.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl::sayla {

class AudioStream;
class Pipeline;

// What the facade runs a transcription on: the pipeline over a loaded model, or a stand-in a test
// gives it. The facade lets one transcription use an engine at a time, so implementations need
// no lock of their own.
class TranscriptionEngine {
public:
  virtual ~TranscriptionEngine() = default;

  // The model's sample rate in Hz.
  virtual double sampleRate() const = 0;
  // The model's pieces in token-id order, which a booster spells phrases with.
  virtual const std::vector<std::string> &vocabulary() const = 0;
  // Installs the booster of the next runs, or removes it (none).
  virtual void setBooster(std::optional<Booster> booster) = 0;
  // Transcribes everything `stream` delivers, reporting fractions to `progress`; the errors of
  // the source, the models and the decoder pass through.
  virtual PipelineOutput run(AudioStream &stream, const std::function<void(double)> &progress) = 0;
};

// The engine of a speech model folder: its assets, the compiled models loaded with the given
// compute units, buffers of batch 1 with SAYLA_ENCODE_DEPTH encode slots, and the pipeline.
class PipelineEngine final : public TranscriptionEngine {
public:
  // Loads the folder. Throws the file, JSON and SaylaError.invalidModel errors of the assets, the
  // buffers and the engine, and the model loader's errors; nothing survives a failure.
  PipelineEngine(const std::filesystem::path &modelDirectory, ComputeUnits computeUnits);
  ~PipelineEngine() override;

  double sampleRate() const override;
  const std::vector<std::string> &vocabulary() const override;
  void setBooster(std::optional<Booster> booster) override;
  PipelineOutput run(AudioStream &stream, const std::function<void(double)> &progress) override;

  // The compute units the mel model and the encoder were loaded with.
  ComputeUnits computeUnits() const { return computeUnits_; }

private:
  std::unique_ptr<Pipeline> pipeline_;
  ComputeUnits computeUnits_;
};

} // namespace vkl::sayla
