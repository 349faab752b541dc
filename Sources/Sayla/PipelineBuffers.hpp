#pragma once

#include "MLRuntime/MultiArray.hpp"
#include "Sayla/Assets.hpp"

#include <cstdint>
#include <vector>

namespace vkl::sayla {

// One zero-filled, row-major float16 multi-array and a pointer to its storage. A handle: copies
// share the storage, which lives as long as any copy. Users of one buffer coordinate themselves.
class Buffer {
public:
  // Throws mlrt::ModelError(parameters) for a negative dimension or a size that overflows,
  // std::bad_alloc when memory runs out.
  explicit Buffer(std::vector<std::int64_t> shape);

  Half *ptr = nullptr;
  // Product of the shape (1 for an empty shape).
  std::int64_t count = 0;
  std::vector<std::int64_t> shape;
  mlrt::MultiArray array;
};

// Every buffer of one pipeline, allocated once from the model geometry. Copies share the buffers.
struct PipelineBuffers {
  // The buffers of one encode slot; the first dimension is the batch position.
  struct Frontend {
    Buffer rows;    // [B, hopLength, 1, nRows]       mel input "audio_rows"
    Buffer melMask; // [B, 1, 1, validFrames]         mel input "mel_mask"
    Buffer keyBias; // [B, encFrames, 1, 1]           encoder input "key_bias"
    Buffer melOut;  // [B, nMels, 1, validFrames]     mel output "mel", encoder input "mel"
    Buffer encOut;  // [B, jointHidden, 1, encFrames] encoder output "enc_proj"
  };

  // max(depth, 1) slots of batch B = max(batch, 1) and decode-step buffers of `lanes` lanes;
  // everything zeroed except padMask, which holds 1.0. Throws SaylaError.invalidModel for a lane
  // count below 1 ("decode step declares no lanes") or a buffer of more than 2^32 elements
  // ("model metadata has invalid geometry"); allocation errors pass through; nothing survives a
  // failure.
  PipelineBuffers(const Configuration &configuration, std::int64_t lanes, std::int64_t batch,
                  std::int64_t depth);

  std::vector<Frontend> slots;
  Buffer padMask;   // [B, 1, 1, encFrames]                 encoder input "pad_mask", all slots
  Buffer embed;     // [L, predHidden, 1, 1]                decode input "embed"
  Buffer hIn;       // [L, S, 1, 1]                         decode input "h_in"
  Buffer cIn;       // [L, S, 1, 1]                         decode input "c_in"
  Buffer encStep;   // [L, jointHidden, 1, decodeWidth]     decode input "enc_step"
  Buffer logitsOut; // [L, K, 1, decodeWidth]               decode output "logits"
  Buffer hOut;      // [L, S, 1, 1]                         decode output "h_out"
  Buffer cOut;      // [L, S, 1, 1]                         decode output "c_out"

  // The decode lane count L.
  std::int64_t lanes() const { return embed.shape.front(); }
};

} // namespace vkl::sayla
