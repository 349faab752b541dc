/*
 * Builds a graph of chained ops, each fed by the value the op before it returned, and writes it
 * out as a model folder. Pixels go through a linear map from three channels to five regions, then
 * a block average, a maximum over the blocks and a reshape down to five values. The shape declared
 * at each step has to agree with what its op yields.
 */
#include "GuardelModels/GuardelModels.hpp"

#include "ModelWriter/ModelWriter.hpp"

namespace vkl::testsupport {

namespace mw = modelwriter;

void writeTinyGuardel(const std::filesystem::path &modelFolder, const TinyGuardel &model) {
  // Here 384 / 32 gives 12, so pooling leaves a 12 × 12 grid per region.
  constexpr std::int64_t side = 384;
  constexpr std::int64_t block = 32;
  constexpr std::int64_t blocks = side / block;
  mw::Program program;
  auto &f = program.function("main");
  const auto image = f.input("image", mw::fp32({1, side, side, 3}));
  // Rows are laid end to end, giving 15 floats with a region's three weights side by side, the
  // order a {5, 3} constant needs.
  std::vector<float> weights;
  for (const auto &row : model.weights)
    weights.insert(weights.end(), row.begin(), row.end());
  const auto perPixel =
      f.op("linear",
           {{"x", image},
            {"weight", f.constant("region_weights", mw::fp32({5, 3}), weights)},
            {"bias", f.constant("region_bias", mw::fp32({5}),
                                std::vector<float>(model.bias.begin(), model.bias.end()))}},
           "per_pixel", mw::fp32({1, side, side, 5}));
  // Pooling works on the trailing two axes, so the region axis moves ahead of height and width
  // first.
  const auto planes = f.op(
      "transpose",
      {{"x", perPixel},
       {"perm", f.intConstant("planes_perm", mw::int32({4}), std::vector<int32_t>{0, 3, 1, 2})}},
      "planes", mw::fp32({1, 5, side, side}));
  const auto pooled =
      f.op("avg_pool",
           {{"x", planes},
            {"kernel_sizes",
             f.intConstant("pool_kernel", mw::int32({2}), std::vector<int32_t>{block, block})},
            {"strides",
             f.intConstant("pool_strides", mw::int32({2}), std::vector<int32_t>{block, block})},
            {"pad_type", f.scalar("pool_pad_type", "valid")},
            {"pad", f.intConstant("pool_pad", mw::int32({4}), std::vector<int32_t>{0, 0, 0, 0})},
            {"ceil_mode", f.scalar("pool_ceil", false)},
            {"exclude_padding_from_average", f.scalar("pool_exclude", false)}},
           "pooled", mw::fp32({1, 5, blocks, blocks}));
  const auto peaks =
      f.op("reduce_max",
           {{"x", pooled},
            {"axes", f.intConstant("peak_axes", mw::int32({2}), std::vector<int32_t>{2, 3})},
            {"keep_dims", f.scalar("peak_keep", false)}},
           "peaks", mw::fp32({1, 5}));
  // The maximum leaves {1, 5}; this drops the leading axis and gives the result the caller's
  // output name.
  const auto scores =
      f.op("reshape",
           {{"x", peaks},
            {"shape", f.intConstant("scores_shape", mw::int32({1}), std::vector<int32_t>{5})}},
           model.outputName, mw::fp32({5}));
  f.output(scores);
  program.write(modelFolder);
}

} // namespace vkl::testsupport
