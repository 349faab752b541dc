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
  // Width of the embedding; 0 keeps one column per label (no compression).
  std::int64_t dimension = 0;
  std::vector<std::int64_t> orders{1, 2, 3, 4, 5};
  // Share of every language's n-gram distribution given to the uniform one over the buckets.
  // The floor is then the same for every language, whatever its amount of text.
  double uniformShare = 0.02;
};

// The files of a trained model.
struct TrainedModel {
  Metadata metadata;
  std::vector<std::uint8_t> weightBytes;
};

// A multinomial naive Bayes model over hashed n-gram buckets, written in the scorer's form: the
// embedding row of a bucket holds the log probabilities of that bucket per language (centred
// across languages, int8 with one scale), the classifier maps them to the label scores, and every
// bias is 0. Without a bias the scores are a sum over n-grams alone, so a text and the same text
// repeated rank the same way; a prior would weigh less and less as a text grows. With a
// `dimension` below the label count the table is projected on its leading singular directions.
// Deterministic: the same examples and options give the same bytes.
TrainedModel trainModel(const std::vector<Example> &examples,
                        const std::vector<std::string> &labels,
                        const std::vector<std::string> &latinLabels,
                        const TrainingOptions &options);

// The same model with every score multiplied by `factor` (through the embedding scale): the
// ranking stays, the probabilities sharpen (factor > 1) or soften.
TrainedModel withTemperature(const TrainedModel &model, float factor);

} // namespace vkl::glosk::train
