#pragma once

// Writes tiny moderation models for tests: "guardel.mlmodelc" with the input "image" (fp32
// [1, 384, 384, 3], values 0 … 255) and an output of five values that follow the crop. Each
// region is a weighted sum of a pixel's red, green and blue plus a bias, averaged over 32 × 32
// blocks, and the largest block mean is the region's value: by default region 0 is the red
// excess (red − green) / 255 of the reddest block, so a red square scores only in the crops
// that see it.
//
//   vkl::testsupport::writeTinyGuardel(folder / "guardel.mlmodelc");

#include <array>
#include <filesystem>
#include <string>

namespace vkl::testsupport {

struct TinyGuardel {
  // Per region, the weights of red, green and blue.
  std::array<std::array<float, 3>, 5> weights = {{{1.0f / 255, -1.0f / 255, 0.0f},
                                                  {0.0f, 0.0f, 1.0f / 255},
                                                  {0.0f, 0.0f, 0.0f},
                                                  {0.0f, 0.0f, 0.0f},
                                                  {0.0f, 0.0f, 0.0f}}};
  std::array<float, 5> bias = {0.0f, 0.0f, 0.1f, 0.2f, 0.0f};
  // The output's name; another name makes a model without "scores".
  std::string outputName = "scores";
};

// Writes the compiled model folder at `modelFolder`. Throws std::runtime_error when it cannot.
void writeTinyGuardel(const std::filesystem::path &modelFolder, const TinyGuardel &model = {});

} // namespace vkl::testsupport
