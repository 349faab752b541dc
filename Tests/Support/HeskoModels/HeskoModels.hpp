#pragma once

// Writes tiny filler frame classifiers for tests ("hesko.mlmodelc"): each frame's filler
// probability is sigmoid(scale × mean square of its 320 samples + bias), so in normalised audio
// a hum is a filler and silence is not.
//   window form: input "audio" fp32 [1, 480000], output "probs" fp32 [1, 1500];
//   tiles form:  input "audio" fp32 [30, 1, 1, 16080] (tiles 16,000 apart, 80 overlapping),
//                output "probs" fp32 [1, 1, 1, 1500] holding the NON-filler probabilities.
//
//   vkl::testsupport::writeTinyHesko(folder / "hesko.mlmodelc", {});

#include <filesystem>

namespace vkl::testsupport {

struct TinyHesko {
  enum class Form { window, tiles };
  Form form = Form::window;
  float scale = 12.0f;
  float bias = -6.0f;

  static constexpr int frameSamples = 320;
  static constexpr int windowFrames = 1500;
  static constexpr int tiles = 30;
  static constexpr int tileWidth = 16080;
};

// Writes the compiled-model folder at `folder`. Throws std::runtime_error when a file cannot be
// written.
void writeTinyHesko(const std::filesystem::path &folder, const TinyHesko &model = {});

} // namespace vkl::testsupport
