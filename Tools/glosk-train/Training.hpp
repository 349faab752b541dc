#pragma once

#include "Glosk/Glosk.hpp"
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
  // When above 0, Dirichlet smoothing instead: a language's counts get this many pseudo-counts
  // spread as the mean of all languages' distributions (mixed with the uniform share), so a
  // language with little text leans on what every language shares instead of giving the
  // n-grams it happened to see too much weight.
  double priorCount = 0;
  // When true, the n-grams made of symbols, digits and ASCII punctuation alone are pooled over
  // the languages, and every language gets the pooled distribution in the same share of its
  // n-grams: how often a catalogue writes quotes, colons or dashes tells its program and its
  // translator's habits, not its language.
  bool pooledSymbols = false;
};

// Lines of the label `english` added to every other label's examples, under that label, until
// they make `share` of its text (in scalars): translations leave English passages in their
// texts, and a text's own words must not be outvoted by them. The English lines are taken in
// turn from the start, so the same examples give the same result.
void mixInEnglish(std::vector<Example> &examples, std::size_t english, double share);

// The files of a trained model.
struct TrainedModel {
  Metadata metadata;
  std::vector<std::uint8_t> weightBytes;
};

// A multinomial naive Bayes model over hashed n-gram buckets, written in the scorer's form: the
// embedding row of a bucket holds the log probabilities of that bucket per language (centred
// across languages, in int8 steps), the classifier maps them to the label scores and carries
// the step (the embedding scale is 1), and every bias is 0. Without a bias the scores are a sum
// over n-grams alone, so a text and the same text repeated rank the same way; a prior would weigh
// less and less as a text grows. With a `dimension` below the label count the table is projected on
// its leading singular directions. Deterministic: the same examples and options give the same
// bytes.
TrainedModel trainModel(const std::vector<Example> &examples,
                        const std::vector<std::string> &labels,
                        const std::vector<std::string> &latinLabels,
                        const TrainingOptions &options);

// The same model with every score multiplied by `factor` (through the classifier weights): the
// ranking stays, the probabilities sharpen (factor > 1) or soften.
TrainedModel withTemperature(const TrainedModel &model, float factor);

// The model's metadata file, and the model ready to score.
std::string metadataText(const TrainedModel &model);
Glosk loadedModel(const TrainedModel &model);

// Lines that occur in more than one of the lists, removed from every list: a catalogue string
// left in another language (untranslated English, a neighbour's translation copied over) says
// nothing about which language it is. Returns how many lines each list lost.
std::vector<std::size_t> removeSharedLines(std::vector<std::vector<std::string>> &lines);

// Whether a sentence reads as English: two or more of English's commonest words that other
// languages do not spell alike, making a fifth of its words at least, or three or more making a
// tenth. Translations leave
// passages in English; they must neither teach nor test another language.
bool looksEnglish(std::string_view sentence);

// Texts with their language.
using LabelledTexts = std::vector<std::pair<std::string, std::string>>;

// Among texts long enough to be graded "confident", the share of right answers graded so.
double confidentShareOfRight(const Glosk &model, const LabelledTexts &texts);

// The smallest score factor at which at least `share` of the right answers on `texts` stay
// "confident": softer scores send as many wrong answers as one factor can below "confident".
float calibratedFactor(const TrainedModel &model, const LabelledTexts &texts, double share);

} // namespace vkl::glosk::train
