#include "Sayla/Pipeline.hpp"

#include "Sayla/Silicon.hpp"

namespace vkl::sayla {

Pipeline::Pipeline(Assets assets_, std::shared_ptr<const CoreMLEngine> engine_,
                   PipelineBuffers buffers_)
    : assets(std::move(assets_)), engine(std::move(engine_)), buffers(std::move(buffers_)),
      decodeWorker(std::make_unique<DecodeWorker>()) {}

bool Pipeline::eagerThroughout() { return Silicon::isMSeries(); }

} // namespace vkl::sayla
