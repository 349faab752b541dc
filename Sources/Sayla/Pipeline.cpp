/*
 * Assembles a pipeline from its assets, engine and buffers, and refuses parts whose shapes
 * disagree. The constructor takes the parts over, checks them against one configuration, and only
 * then creates the decode worker.
 */
#include "Sayla/Pipeline.hpp"

#include "Sayla/Silicon.hpp"

#include <stdexcept>

namespace vkl::sayla {
namespace {

// The decoder indexes the buffers and the embedding by the geometry alone; refuse parts that
// were made for different models.
void requireMatchingParts(const Assets &assets, const CoreMLEngine &engine,
                          const PipelineBuffers &buffers) {
  const Configuration &c = assets.configuration;
  c.validate();
  const std::int64_t L = engine.decodeLanes;
  const std::int64_t S = c.stateSize();
  using Shape = std::vector<std::int64_t>;
  // Each buffer has one row per decode lane. The embedding has one entry more than vocabSize, for
  // blank: 1000 pieces with a predHidden of 640 need 1001 * 640 = 640640 values.
  const bool fits =
      buffers.embed.shape == Shape{L, c.predHidden, 1, 1} &&
      buffers.hIn.shape == Shape{L, S, 1, 1} && buffers.cIn.shape == Shape{L, S, 1, 1} &&
      buffers.hOut.shape == Shape{L, S, 1, 1} && buffers.cOut.shape == Shape{L, S, 1, 1} &&
      buffers.encStep.shape == Shape{L, c.jointHidden, 1, c.decodeWidth} &&
      buffers.logitsOut.shape == Shape{L, c.jointWidth(), 1, c.decodeWidth} &&
      static_cast<std::int64_t>(assets.embedding.size()) == (c.vocabSize + 1) * c.predHidden;
  if (!fits)
    throw std::invalid_argument("the pipeline's assets, engine and buffers belong to different "
                                "model geometries");
}

} // namespace

Pipeline::Pipeline(Assets assets_, std::shared_ptr<const CoreMLEngine> engine_,
                   PipelineBuffers buffers_)
    : assets(std::move(assets_)), engine(std::move(engine_)), buffers(std::move(buffers_)) {
  // Checks the members, since the parameters have been moved from by now.
  requireMatchingParts(assets, *engine, buffers);
  decodeWorker = std::make_unique<DecodeWorker>();
}

bool Pipeline::eagerThroughout() { return Silicon::isMSeries(); }

} // namespace vkl::sayla
