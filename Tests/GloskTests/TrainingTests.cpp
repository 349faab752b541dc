// The trainer of the shipped resources (Tools/glosk-train), on corpora made here: what it makes
// must rank a language's text the same way however long the text grows, whatever the share of
// each language in the training text.
#include "Training.hpp"

#include "Glosk/Glosk.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace vkl::glosk::train {
namespace {

// Lines of made-up words from one alphabet: a language as the n-grams see it.
std::vector<std::string> linesOf(const std::string &alphabet, std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line;
    const std::size_t words = 1 + rng() % 6;
    for (std::size_t w = 0; w < words; ++w) {
      const std::size_t length = 2 + rng() % 6;
      for (std::size_t k = 0; k < length; ++k) {
        line += alphabet[rng() % alphabet.size()];
      }
      line += ' ';
    }
    line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

Glosk loaded(const TrainedModel &t) {
  nlohmann::json meta{{"labels", t.metadata.labels},
                      {"num_buckets", t.metadata.numBuckets},
                      {"dim", t.metadata.dimension},
                      {"ngram_orders", t.metadata.ngramOrders},
                      {"embed_scale", t.metadata.embeddingScale},
                      {"latin_labels", t.metadata.latinLabels}};
  return Glosk::fromMemory(meta.dump(), t.weightBytes);
}

// "aa" has twenty times the text of "bb"; the alphabets overlap, so the scores are close.
std::vector<Example> unevenCorpus() {
  std::vector<Example> examples;
  for (auto &line : linesOf("abcdefghik", 2000, 1)) {
    examples.push_back({line, 0});
  }
  for (auto &line : linesOf("efghiklmno", 100, 2)) {
    examples.push_back({line, 1});
  }
  for (auto &line : linesOf("klmnopqrst", 400, 3)) {
    examples.push_back({line, 2});
  }
  return examples;
}

const std::vector<std::string> kLabels{"aa", "bb", "cc"};

TEST(TrainingTests, AnswersDoNotTurnAsTheTextIsRepeated) {
  struct Case {
    const char *name;
    std::int64_t dimension;
  };
  const Case cases[] = {{"one column per label", 0}, {"projected on two directions", 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TrainingOptions options;
    options.numBuckets = 1 << 12;
    options.dimension = c.dimension;
    const TrainedModel trained = trainModel(unevenCorpus(), kLabels, kLabels, options);
    const Glosk g = loaded(trained);
    for (float bias : g.weights.linearBias) {
      EXPECT_EQ(bias, 0.0f);
    }
    // Fresh texts of every language, each alone and repeated up to twelve times: the same
    // answer, held at least as firmly. (Below the answer, scores far enough behind underflow to
    // a probability of 0 and then fall back to label order.)
    for (const char *alphabet : {"efghiklmno", "abcdefghik", "klmnopqrst"}) {
      for (const std::string &text : linesOf(alphabet, 20, 9)) {
        SCOPED_TRACE(text);
        const auto once = g.detect(text, 3);
        ASSERT_FALSE(once.candidates.empty());
        std::string repeated = text;
        double previous = once.candidates[0].probability;
        for (int times = 2; times <= 12; ++times) {
          repeated += " " + text;
          const auto d = g.detect(repeated, 3);
          ASSERT_FALSE(d.candidates.empty());
          EXPECT_EQ(d.language(), once.language()) << times << " times";
          EXPECT_GE(d.candidates[0].probability, previous) << times << " times";
          previous = d.candidates[0].probability;
        }
      }
    }
  }
}

TEST(TrainingTests, TellsTheLanguagesApartAndGivesTheSameBytesAgain) {
  TrainingOptions options;
  options.numBuckets = 1 << 12;
  const TrainedModel first = trainModel(unevenCorpus(), kLabels, kLabels, options);
  EXPECT_EQ(trainModel(unevenCorpus(), kLabels, kLabels, options).weightBytes, first.weightBytes);
  const Glosk g = loaded(first);
  struct Case {
    const char *alphabet;
    const char *language;
  };
  for (const Case &c :
       {Case{"abcdefghik", "aa"}, Case{"efghiklmno", "bb"}, Case{"klmnopqrst", "cc"}}) {
    SCOPED_TRACE(c.language);
    std::size_t right = 0;
    const auto texts = linesOf(c.alphabet, 50, 77);
    for (const auto &text : texts) {
      right += g.detect(text, 1).language() == c.language;
    }
    EXPECT_GE(right, 45u);
  }
}

TEST(TrainingTests, TemperatureKeepsTheRanking) {
  TrainingOptions options;
  options.numBuckets = 1 << 10;
  const TrainedModel t = trainModel(unevenCorpus(), kLabels, kLabels, options);
  const Glosk sharp = loaded(withTemperature(t, 2.0f)), soft = loaded(withTemperature(t, 0.25f));
  for (const std::string &text : linesOf("abcdefghiklmnopqrst", 30, 5)) {
    SCOPED_TRACE(text);
    const auto a = sharp.detect(text, 3), b = soft.detect(text, 3);
    ASSERT_EQ(a.candidates.size(), 3u);
    ASSERT_EQ(b.candidates.size(), 3u);
    EXPECT_EQ(a.language(), b.language());
    EXPECT_GE(a.candidates[0].probability, b.candidates[0].probability);
  }
}

} // namespace
} // namespace vkl::glosk::train
