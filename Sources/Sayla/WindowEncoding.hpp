#pragma once

#include "Sayla/Assets.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace vkl::sayla {

class CoreMLEngine;
struct PipelineBuffers;

// The key bias of an encoder frame without audio: -40000 in half precision.
inline constexpr Half kClosedKeyBias = 0xF8E2;
// The mask value of a mel frame with audio: 1.0 in half precision.
inline constexpr Half kOpenMelMask = 0x3C00;
// Mel frames per encoder frame.
inline constexpr std::int64_t kMelFramesPerEncoderFrame = 8;

// The encoder frames of a window of `sampleCount` samples that the decoder decodes:
// min(max(1, ceil(m / 8)), encFrames) with m = min(sampleCount / hopLength + 1, validFrames).
std::int64_t validEncoderFrames(std::int64_t sampleCount, const Configuration &configuration);

// Mel frames the mel mask opens: max(1, min(count / hopLength + 1, validFrames)).
std::int64_t openMelFrames(std::int64_t sampleCount, const Configuration &configuration);

// Encoder frames the key bias opens: max(1, min(ceil(count / (8 × hopLength)), encFrames)).
// For an exact multiple of 8 × hopLength this is one frame fewer than validEncoderFrames.
std::int64_t openEncoderFrames(std::int64_t sampleCount, const Configuration &configuration);

// Writes one window's part of the mel model's sample input (hopLength × nRows values at `rows`):
// zeroed, then padded position p (window sample p - nFFT / 2) stored at index p / hopLength +
// nRows × (p mod hopLength). A full window (nSamples samples) continues past its end as its last
// sample × preemph^k, which pre-emphasis turns into zeros; zero values are not written.
void frameRows(std::span<const float> window, const Configuration &configuration, Half *rows);

// Writes one window's mel mask (validFrames values) and key bias (encFrames values).
void writeMasks(std::int64_t sampleCount, const Configuration &configuration, Half *melMask,
                Half *keyBias);

// Encodes one window in encode slot `slot`: fills the slot's inputs, runs the mel model and the
// encoder, and copies the encFrames × jointHidden projections to `into`. Prediction errors pass
// through. No other encode may use the slot meanwhile.
void encodeWindow(const CoreMLEngine &engine, const PipelineBuffers &buffers,
                  const Configuration &configuration, std::size_t slot,
                  std::span<const float> window, Half *into);

// Encodes windows 0 ... count - 1 of a round, up to `depth` at once, one slot each, and calls
// `announce` for each window in window order, on the calling thread, once it and every window
// before it are encoded. With a depth (or count) of 1 everything runs on the calling thread in
// slot 0. The first failure of an encode or of `announce` stops new encodes, waits for the
// running ones and is rethrown; no thread outlives the call.
void encodeRound(std::int64_t count, std::int64_t depth,
                 const std::function<void(std::int64_t window, std::size_t slot)> &encodeOne,
                 const std::function<void(std::int64_t window)> &announce);

} // namespace vkl::sayla
