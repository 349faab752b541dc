/*
 * Loads a model folder into one pipeline and forwards every later call to it. The constructor
 * sizes the buffers from the assets, lane count and encode depth, builds the engine on them, and
 * gives all three to the pipeline. A booster is stored in that pipeline, so it has to be set
 * before the run that needs it.
 */
#include "Sayla/TranscriptionEngine.hpp"

#include "Sayla/Assets.hpp"
#include "Sayla/CoreMLEngine.hpp"
#include "Sayla/Pipeline.hpp"
#include "Sayla/PipelineBuffers.hpp"

namespace vkl::sayla {
namespace {

// The facade runs one transcription at a time, so one window per encode batch suffices.
constexpr std::int64_t kEncodeBatch = 1;

} // namespace

PipelineEngine::PipelineEngine(const std::filesystem::path &modelDirectory,
                               ComputeUnits computeUnits)
    : computeUnits_(computeUnits) {
  Assets assets = Assets::load(modelDirectory);
  const std::int64_t lanes = CoreMLEngine::declaredLanes(modelDirectory);
  const std::int64_t depth = CoreMLEngine::encodeDepthForLoad();
  PipelineBuffers buffers(assets.configuration, lanes, kEncodeBatch, depth);
  // The engine must be built before the buffers are moved into the pipeline on the next line.
  auto engine = std::make_shared<const CoreMLEngine>(modelDirectory, computeUnits, buffers);
  pipeline_ = std::make_unique<Pipeline>(std::move(assets), std::move(engine), std::move(buffers));
}

// Defined here because the header only forward-declares Pipeline, and unique_ptr needs the
// complete type to delete it.
PipelineEngine::~PipelineEngine() = default;

double PipelineEngine::sampleRate() const {
  return static_cast<double>(pipeline_->assets.configuration.sampleRate);
}

const std::vector<std::string> &PipelineEngine::vocabulary() const {
  return pipeline_->assets.vocabulary;
}

void PipelineEngine::setBooster(std::optional<Booster> booster) {
  pipeline_->booster = std::move(booster);
}

PipelineOutput PipelineEngine::run(AudioStream &stream,
                                   const std::function<void(double)> &progress) {
  return runPipeline(*pipeline_, stream, progress);
}

} // namespace vkl::sayla
