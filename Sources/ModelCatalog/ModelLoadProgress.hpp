#pragma once

namespace vkl {

enum class ModelLoadPhase { downloading, preparing };

// Where a load stands: its phase and the fraction (0…1) within that phase.
struct ModelLoadProgress {
  ModelLoadPhase phase = ModelLoadPhase::downloading;
  double fraction = 0;

  // The phase view of an overall load fraction: the first half is the download, the second the
  // preparation.
  static ModelLoadProgress fromOverall(double overall);

  bool operator==(const ModelLoadProgress &) const = default;
};

// An overall load fraction as a download fraction: twice it for the first half, then 1.
double downloadFraction(double overall);

} // namespace vkl
