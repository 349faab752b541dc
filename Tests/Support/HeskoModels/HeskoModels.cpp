/*
 * Builds a graph that turns audio into one value per frame and writes it as a model folder. Both
 * forms cut the samples into rows of one frame each, pass them through the same probability ops
 * and reshape the result to the output's shape. The tiles form first slices off the overlap, and
 * at the end subtracts the probabilities from one.
 */
#include "HeskoModels/HeskoModels.hpp"

#include "ModelWriter/ModelWriter.hpp"

#include <cstdint>
#include <vector>

namespace vkl::testsupport {
namespace {

namespace mw = modelwriter;

// sigmoid(scale × mean(x²) + bias) over the last axis of `rows` (shape `shape`, last axis 320).
std::string frameProbabilities(mw::Function &f, const std::string &rows,
                               const std::vector<int64_t> &shape, const TinyHesko &model) {
  // The mean removes the last axis, so later shapes drop it: {30, 50, 320} becomes {30, 50}.
  std::vector<int64_t> reduced(shape.begin(), shape.end() - 1);
  const auto squared = f.op("square", {{"x", rows}}, "squared", mw::fp32(shape));
  const auto energy =
      f.op("reduce_mean",
           {{"x", squared},
            {"axes", f.intConstant("energy_axes", mw::int32({1}),
                                   std::vector<int32_t>{static_cast<int32_t>(shape.size() - 1)})},
            {"keep_dims", f.scalar("energy_keep", false)}},
           "energy", mw::fp32(reduced));
  const auto scaled = f.op("mul", {{"x", energy}, {"y", f.scalar("scale", model.scale)}}, "scaled",
                           mw::fp32(reduced));
  const auto shifted = f.op("add", {{"x", scaled}, {"y", f.scalar("bias", model.bias)}}, "shifted",
                            mw::fp32(reduced));
  // With the default scale 12 and bias −6, a mean square of 0.5 gives 12 × 0.5 − 6 = 0, so 0.5;
  // silence gives sigmoid(−6), about 0.0025.
  return f.op("sigmoid", {{"x", shifted}}, "filler", mw::fp32(reduced));
}

// The shape is needed twice: as 32-bit values in a constant named after the result, and as 64-bit
// dimensions for the declared type.
std::string reshaped(mw::Function &f, const std::string &x, const std::string &name,
                     const std::vector<int32_t> &shape) {
  std::vector<int64_t> dims(shape.begin(), shape.end());
  return f.op("reshape",
              {{"x", x},
               {"shape", f.intConstant(name + "_shape",
                                       mw::int32({static_cast<int64_t>(shape.size())}), shape)}},
              name, mw::fp32(dims));
}

} // namespace

void writeTinyHesko(const std::filesystem::path &folder, const TinyHesko &model) {
  constexpr int frames = TinyHesko::windowFrames;
  constexpr int hop = TinyHesko::frameSamples;
  mw::Program program;
  auto &f = program.function("main");
  if (model.form == TinyHesko::Form::window) {
    // The reshape to rows works because 1500 × 320 is exactly the 480,000 input samples.
    const auto audio = f.input("audio", mw::fp32({1, frames * hop}));
    const auto rows = reshaped(f, audio, "rows", {frames, hop});
    const auto p = frameProbabilities(f, rows, {frames, hop}, model);
    f.output(reshaped(f, p, "probs", {1, frames}));
  } else {
    // 1500 / 30 gives 50 frames per tile, and 50 × 320 is 16,000 samples, 80 short of the tile's
    // width.
    constexpr int tiles = TinyHesko::tiles;
    constexpr int perTile = frames / tiles;
    const auto audio = f.input("audio", mw::fp32({tiles, 1, 1, TinyHesko::tileWidth}));
    // The last 80 samples of a tile are the next tile's first: each tile's own frames are its
    // first 16,000 samples.
    const auto own = f.op(
        "slice_by_index",
        {{"x", audio},
         {"begin", f.intConstant("own_begin", mw::int32({4}), std::vector<int32_t>{0, 0, 0, 0})},
         {"end", f.intConstant("own_end", mw::int32({4}),
                               std::vector<int32_t>{tiles, 1, 1, perTile * hop})}},
        "own", mw::fp32({tiles, 1, 1, perTile * hop}));
    const auto rows = reshaped(f, own, "rows", {tiles, perTile, hop});
    const auto p = frameProbabilities(f, rows, {tiles, perTile, hop}, model);
    const auto notFiller = f.op("sub", {{"x", f.scalar("one", 1.0f)}, {"y", p}}, "not_filler",
                                mw::fp32({tiles, perTile}));
    // Tiles lie in time order and so do the frames within them, so flattening 30 × 50 gives the
    // 1500 frames in sequence.
    f.output(reshaped(f, notFiller, "probs", {1, 1, 1, frames}));
  }
  program.write(folder);
}

} // namespace vkl::testsupport
