#pragma once

#include "Glosk/Metadata.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vkl::glosk::train {

// One normalised training line and the index of its label.
struct Example {
  std::string text;
  std::size_t label;
};

struct TrainingOptions {
  std::int64_t numBuckets = 1 << 16;
  std::int64_t dimension = 16;
  std::vector<std::int64_t> orders{1, 2, 3, 4};
  int epochs = 5;
  int refitEpochs = 2;
  double learningRate = 0.1;
  std::uint64_t seed = 20260101;
};

// The files of a trained model.
struct TrainedModel {
  Metadata metadata;
  std::vector<std::uint8_t> weightBytes;
};

// Trains the sum-of-rows model in float with plain SGD over shuffled examples (a fixed seed,
// one thread, so the same examples give the same bytes), quantises the embedding to int8 with
// one scale, and refits the linear layer on the quantised table.
TrainedModel trainModel(const std::vector<Example> &examples,
                        const std::vector<std::string> &labels,
                        const std::vector<std::string> &latinLabels,
                        const TrainingOptions &options);

} // namespace vkl::glosk::train
