/*
 * Runs the network over an image's crops and reduces the results to one value per region.
 * `regions` has `Preprocess` cut the crops, scores them through `ParallelRuns` on the shared
 * session, and stores each row in a `Peaks` local to the call. The maxima are read once the runs
 * have returned, so a failure or a stop yields an exception and no partial result.
 */
#include "Guardel/Model.hpp"

#include "Guardel/GuardelError.hpp"
#include "Guardel/GuardelModel.hpp"
#include "Guardel/Preprocess.hpp"
#include "Inference/ParallelRuns.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelCatalog/StoredSessions.hpp"

#include <array>
#include <cmath>
#include <mutex>

namespace vkl::guardel {
namespace {

constexpr const char *kInputName = "image";
constexpr const char *kOutputName = "scores";

// One row of five values per crop, stored by crop index as predictions finish.
class Peaks {
public:
  explicit Peaks(std::size_t crops) : rows_(crops) {}
  void store(std::size_t index, std::vector<double> row) {
    // Predictions may finish at the same time and in any order; the index, not the arrival,
    // decides the slot.
    std::lock_guard lock(rowsMutex_);
    rows_[index] = std::move(row);
  }
  // Per region the largest value of any row (a later value replaces only when strictly
  // greater); 0 when there are no rows.
  std::array<double, Model::regionCount> max() {
    std::lock_guard lock(rowsMutex_);
    std::array<double, Model::regionCount> peaks{};
    for (std::size_t j = 0; j < peaks.size(); ++j) {
      // The first value replaces the initial 0 even when it is smaller: rows of -0.2 and -0.1 give
      // -0.1, not 0.
      bool first = true;
      for (const std::vector<double> &row : rows_) {
        if (row.size() <= j)
          continue;
        if (first || row[j] > peaks[j])
          peaks[j] = row[j];
        first = false;
      }
    }
    return peaks;
  }

private:
  std::mutex rowsMutex_; // guards rows_
  std::vector<std::vector<double>> rows_;
};

} // namespace

ModelAssets ModelAssets::guardel(const StoredModel &files) {
  return ModelAssets{inferenceSession(files, GuardelModel::coreML, ComputeUnits::all)};
}

Model::Model(std::shared_ptr<InferenceSession> session) : session_(std::move(session)) {}

std::vector<double> Model::score(const std::vector<std::uint8_t> &crop, InferenceSession &session) {
  // Bytes become floats without scaling, so a full channel enters the network as 255.0.
  std::vector<float> values(crop.begin(), crop.end());
  TensorMap inputs;
  // One image, rows, columns, then RGB: the crop must hold exactly 384 × 384 × 3 = 442368 values.
  inputs.emplace(kInputName,
                 Tensor::float32(values, {1, Preprocess::cropSide, Preprocess::cropSide, 3}));
  const std::vector<Tensor> outputs = session.run(inputs, {kOutputName});
  if (outputs.empty())
    throw GuardelError(GuardelError::Case::predictionFailed);
  const std::optional<std::vector<float>> scores = outputs.front().float32Values();
  if (!scores || scores->size() != regionCount)
    throw GuardelError(GuardelError::Case::predictionFailed);
  std::vector<double> row;
  for (float value : *scores) {
    // A NaN in the first row would stay the peak, since no later value compares greater than it.
    if (!std::isfinite(value))
      throw GuardelError(GuardelError::Case::predictionFailed);
    row.push_back(value);
  }
  return row;
}

Regions Model::regions(const ImagePixels &pixels, Quality quality, std::stop_token stop) const {
  const std::vector<std::vector<std::uint8_t>> crops = Preprocess::crops(pixels, quality, stop);
  Peaks peaks(crops.size());
  ParallelRuns::run(static_cast<std::int64_t>(crops.size()), {session_},
                    [&](std::int64_t index, const std::shared_ptr<InferenceSession> &session,
                        std::stop_token runStop) {
                      // Checked before each prediction, for a stop of the runs as well as one from
                      // the caller.
                      if (runStop.stop_requested() || stop.stop_requested())
                        throw Cancelled();
                      peaks.store(static_cast<std::size_t>(index),
                                  score(crops[static_cast<std::size_t>(index)], *session));
                    });
  // Catches a stop set after the last crop had passed its check.
  if (stop.stop_requested())
    throw Cancelled();
  const std::array<double, regionCount> m = peaks.max();
  // Positional: the field order of `Regions` must match the order of the network's outputs.
  return Regions{m[0], m[1], m[2], m[3], m[4]};
}

} // namespace vkl::guardel
