/*
 * Writes enhancement models that either pass the spectrum through or cut its upper bins. Both
 * kinds share one interface and differ in the single op that produces the output.
 */
#include "SonvelModels/SonvelModels.hpp"

#include "ModelWriter/ModelWriter.hpp"

#include <vector>

namespace vkl::testsupport {

namespace mw = vkl::modelwriter;

namespace {
constexpr int64_t kBatch = 4;
constexpr int64_t kBins = 481;
constexpr int64_t kFrames = 200;
} // namespace

void writeTinySonvel(const std::filesystem::path &modelFolder, TinySonvel kind) {
  mw::Program program;
  auto &main = program.function("main");
  const auto spec = main.input("spec", mw::fp32({kBatch, 2, kBins, kFrames}));
  // Declared so that callers can bind the full set of inputs; the output depends on "spec" alone.
  main.input("feat_erb", mw::fp32({kBatch, 1, 32, kFrames}));
  main.input("feat_spec", mw::fp32({kBatch, 2, 96, kFrames}));
  const mw::TensorType outType = mw::fp32({kBatch, 2, kBins, kFrames});
  if (kind == TinySonvel::studio) {
    // The identity op gives the unchanged input its own output name.
    main.output(main.op("identity", {{"x", spec}}, "spec_enhanced", outType));
  } else {
    std::vector<float> mask(kBins, 0.0f);
    for (int64_t k = 0; k < naturalCutoffBin; ++k)
      mask[static_cast<size_t>(k)] = 1.0f;
    // The sizes of 1 broadcast the gate over batch, channels and frames: bin 99 is kept, bin 100
    // becomes 0.
    const auto gate = main.constant("gate", mw::fp32({1, 1, kBins, 1}), mask);
    main.output(main.op("mul", {{"x", spec}, {"y", gate}}, "spec_enhanced", outType));
  }
  program.write(modelFolder);
}

void writeTinySonvelSnapshot(const std::filesystem::path &folder) {
  std::filesystem::create_directories(folder);
  writeTinySonvel(folder / "sonvel-studio.mlmodelc", TinySonvel::studio);
  writeTinySonvel(folder / "sonvel-natural.mlmodelc", TinySonvel::natural);
}

} // namespace vkl::testsupport
