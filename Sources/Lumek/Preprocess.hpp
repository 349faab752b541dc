#pragma once

#include "Inference/Tensor.hpp"
#include "Lumek/ImagePixels.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vkl::lumek {

// The image operations applied before each model function: planes, a separable fixed-point
// resize, crops, the letterbox, the sharpness input and the float tensor. Pure functions of
// their arguments; any thread may call them at any time.
struct Preprocess {
  // The working image: row-major, interleaved, width × height × channels bytes (channels 1 or 3
  // in practice).
  struct Plane {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t channels = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Plane &) const = default;
  };

  enum class Filter { bilinear, bicubic, lanczos3 };

  // The weights of one resampling direction, in fixed point with `kWeightBits` fractional bits.
  struct Taps {
    std::vector<std::int64_t> starts;  // first source index of each output
    std::vector<std::int64_t> counts;  // source samples of each output
    std::vector<std::int32_t> weights; // outSize × stride; unused entries 0
    std::int64_t stride = 0;           // 2 × ceil(filter scale × support radius) + 1
  };

  // How a pass splits its rows: by its amount of work, or forced one way (for tests and
  // benchmarks; the result is byte-identical either way).
  enum class Chunking { automatic, serial, parallel };

  static constexpr int kWeightBits = 22;
  // A pass whose (output bytes × stride) reaches this runs in parallel chunks.
  static constexpr std::int64_t kParallelWork = 0x200000;

  // The support radius of the filter: 1, 2 or 3.
  static double support(Filter filter) noexcept;
  // The filter's kernel at `x`.
  static double kernel(Filter filter, double x) noexcept;

  // 3 channels: the pixels' bytes; 4 channels: the first three bytes of each pixel.
  static Plane rgb(const ImagePixels &pixels);
  // Luma of a 3-channel plane: (19595 R + 38470 G + 7471 B + 32768) >> 16.
  static Plane gray(const Plane &plane);

  static Taps taps(std::int64_t inSize, std::int64_t outSize, Filter filter);

  // A plane of width × height (each at least 1) with the same channels. The horizontal pass runs
  // first, over only the source rows the vertical pass reads; a pass that would not change its
  // direction is skipped, and the same size returns the plane unchanged.
  static Plane resize(const Plane &plane, std::int64_t width, std::int64_t height, Filter filter,
                      Chunking chunking = Chunking::automatic);
  // The horizontal pass over source rows [firstRow, endRow) into a plane `width` wide.
  static Plane resizeHorizontal(const Plane &plane, const Taps &taps, std::int64_t width,
                                std::int64_t firstRow, std::int64_t endRow,
                                Chunking chunking = Chunking::automatic);
  // The vertical pass into a plane `height` high; the taps' starts index the plane's rows.
  static Plane resizeVertical(const Plane &plane, const Taps &taps, std::int64_t height,
                              Chunking chunking = Chunking::automatic);

  // The number of chunks a pass of `rows` output rows and `work` units is split into: 1 below
  // kParallelWork (unless forced), else min(2 × processors(), rows).
  static std::int64_t chunkCount(std::int64_t rows, std::int64_t work, Chunking chunking);
  // Runs `body(start, end)` over the row ranges of chunkCount chunks, chunk k covering
  // [k × rows / chunks, (k + 1) × rows / chunks); chunks run on threads of their own and the
  // call returns when all have ended. One chunk runs on the calling thread.
  static void parallelChunks(std::int64_t rows, std::int64_t work,
                             const std::function<void(std::int64_t, std::int64_t)> &body,
                             Chunking chunking = Chunking::automatic);
  // The processors of this process's affinity mask, at least 1.
  static std::int64_t processors();

  // Whether the passes use the AVX2 kernels where the processor has them (the default), or the
  // plain ones everywhere; both give the same bytes. For tests and benchmarks; thread-safe.
  static void useVectorKernels(bool use) noexcept;

  // Scaled with `bicubic` so the short side is `side`, then the centred side × side window.
  static Plane centreCrop(const Plane &plane, std::int64_t side);
  // Scaled with `bilinear` so the long side is `side`, placed at the top left of a side × side
  // canvas of byte 114; with the scale (unrounded) that maps the photo onto the canvas.
  static std::pair<Plane, double> letterbox(const Plane &plane, std::int64_t side);
  // The grey plane resized with `lanczos3` to the sharpness shape nearest the photo's aspect,
  // with the name of the function that reads it ("sharp_4x3" …).
  static std::pair<Plane, std::string> sharp(const Plane &plane);

  // Float32 [1, C, H, W], channel-major, each byte / 255.
  static Tensor tensor(const Plane &plane);
};

} // namespace vkl::lumek
