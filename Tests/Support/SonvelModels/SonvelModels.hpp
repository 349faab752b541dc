#pragma once

// Writes tiny speech-enhancement models for tests, with the real model's inputs ("spec" fp32
// [4, 2, 481, 200], "feat_erb" fp32 [4, 1, 32, 200], "feat_spec" fp32 [4, 2, 96, 200]) and its
// output "spec_enhanced" of the shape of "spec":
//   studio:  returns "spec" unchanged, so enhancement gives back its input within float error;
//   natural: zeroes every bin from `naturalCutoffBin` on (a crude low-pass "denoiser").
//
//   vkl::testsupport::writeTinySonvel(folder / "sonvel-studio.mlmodelc", TinySonvel::studio);

#include <cstdint>
#include <filesystem>

namespace vkl::testsupport {

enum class TinySonvel { studio, natural };

// Bins 0 … 99 (0 to 4.95 kHz) pass the natural model, the rest become 0.
inline constexpr int64_t naturalCutoffBin = 100;

// Writes the compiled model folder at `modelFolder`. Throws std::runtime_error when a file
// cannot be written.
void writeTinySonvel(const std::filesystem::path &modelFolder, TinySonvel kind);

// Writes "sonvel-studio.mlmodelc" and "sonvel-natural.mlmodelc" into `folder` (created when
// needed), as a snapshot of the repository holds them.
void writeTinySonvelSnapshot(const std::filesystem::path &folder);

} // namespace vkl::testsupport
