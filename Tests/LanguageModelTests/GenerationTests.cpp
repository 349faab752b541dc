// The chain model's known replies, the greedy choice, cancellation and one generation at a time.

#include "LanguageModel/Decoder.hpp"
#include "LanguageModels/LanguageModels.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>

namespace {

using namespace vkl;

// Both ends are included, so range(6, 30) holds 25 ids. `last` may be as low as first - 1, which
// gives an empty list; anything lower would wrap to a huge size.
std::vector<int32_t> range(int32_t first, int32_t last) {
  std::vector<int32_t> ids(static_cast<size_t>(last - first + 1));
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

TEST(GenerationTests, ChainModelFollowsItsChainToTheEndId) {
  modelwriter::ScratchFolder scratch;
  lmwriter::TinyDecoder chain = lmwriter::chainDecoder();
  lmwriter::writeSnapshot(chain, scratch.path());
  auto decoder = lm::loadDecoder(scratch.path());
  // The end id comes from the snapshot's own files, and generation stops on it without putting it
  // in the reply, so 31 appears in none of the replies below.
  EXPECT_EQ(decoder->endTokenIds(), std::vector<int32_t>{31});
  struct Case {
    const char *name;
    std::vector<int32_t> prompt;
    int maxTokens;
    std::vector<int32_t> reply;
  };
  // From 5 the chain runs 6, 7, … 30 and then reaches 31, which ends the run after 25 ids, well
  // under the limit of 96. An end id inside the prompt does not stop anything: from 31 the chain
  // wraps to 0 and runs on to 30, giving 31 ids under a limit of 40.
  const Case cases[] = {
      {"runs to the end id", {5}, 96, range(6, 30)},
      {"maxTokens comes first", {5}, 3, {6, 7, 8}},
      {"only the last prompt token counts", {20, 9, 2}, 4, {3, 4, 5, 6}},
      {"the end id comes next", {30}, 10, {}},
      {"from the end id round the chain", {31}, 40, range(0, 30)},
      {"no tokens asked for", {5}, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> handed;
    // The callback must see the same ids in the same order as the returned list, prompt excluded.
    // One decoder serves every case, so anything left over from an earlier call would show up as a
    // wrong reply here.
    EXPECT_EQ(
        decoder->generate(c.prompt, c.maxTokens, [&](int32_t id) { handed.push_back(id); }, {}),
        c.reply);
    EXPECT_EQ(handed, c.reply);
  }
}

TEST(GenerationTests, ChainModelTakesItsOwnOrder) {
  modelwriter::ScratchFolder scratch;
  // 0 -> 3 -> 1 -> 2 -> 7 (end) -> … over a vocabulary of 8.
  lmwriter::TinyDecoder chain =
      lmwriter::chainDecoder({.vocabulary = 8, .successor = {3, 2, 7, 1, 5, 6, 4, 0}, .endId = 7});
  lmwriter::writeSnapshot(chain, scratch.path(), {.shards = 2});
  EXPECT_EQ(lm::loadDecoder(scratch.path())->generate(std::vector<int32_t>{0}, 10, {}, {}),
            (std::vector<int32_t>{3, 1, 2}));
  // 0 and 1 both lead to 1 and nothing leads to 0, so this table is not a permutation and the
  // writer refuses to build a chain from it.
  EXPECT_THROW(lmwriter::chainDecoder({.vocabulary = 8, .successor = {1, 1, 2, 3, 4, 5, 6, 7}}),
               std::invalid_argument);
}

TEST(GenerationTests, NaNScoresNeverWin) {
  modelwriter::ScratchFolder scratch;
  lmwriter::TinyDecoder chain = lmwriter::chainDecoder();
  // Token 0's score is NaN for every input, so from 31 the tie among the zeros goes to 1.
  auto &head = chain.tensor("lm_head.weight").values;
  // The head keeps one row of weights per output token, so the first 32 floats are the whole row
  // of token 0. A NaN weight makes the sum NaN whatever it is multiplied by.
  std::fill_n(head.begin(), 32, std::numeric_limits<float>::quiet_NaN());
  lmwriter::writeSnapshot(chain, scratch.path());
  EXPECT_EQ(lm::loadDecoder(scratch.path())->generate(std::vector<int32_t>{31}, 40, {}, {}),
            range(1, 30));
}

// Two cases rule out simple loops. Starting from index 0 and comparing with `>` would stay on 0
// for {NaN, -1, -2}, since comparisons with NaN are false. Starting from minus infinity with no
// index would return -1 for {-inf, -inf}, where 0 is wanted. -1 is kept for lists with no usable
// score.
TEST(GenerationTests, GreedyChoiceTakesTheLowestOfTiesAndPassesOverNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    std::vector<float> scores;
    int32_t choice;
  };
  const Case cases[] = {
      {"plain", {0.1f, 0.7f, 0.2f}, 1},      {"tie", {0.5f, 0.9f, 0.9f}, 1},
      {"NaN first", {nan, -1.0f, -2.0f}, 1}, {"NaN between", {1.0f, nan, 0.5f}, 0},
      {"infinity", {1.0f, inf, nan}, 1},     {"all minus infinity", {-inf, -inf}, 0},
      {"all NaN", {nan, nan}, -1},           {"empty", {}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lm::greedyChoice(c.scores), c.choice);
  }
}

TEST(GenerationTests, RefusesPromptsOutsideTheVocabulary) {
  modelwriter::ScratchFolder scratch;
  lmwriter::TinyDecoder chain = lmwriter::chainDecoder();
  lmwriter::writeSnapshot(chain, scratch.path());
  auto decoder = lm::loadDecoder(scratch.path());
  // The vocabulary is 0 to 31, so 32 is the first id past it. In {1, -1} a valid id comes first,
  // so looking at the first id alone would not be enough.
  const std::vector<std::vector<int32_t>> prompts = {{}, {32}, {1, -1}};
  for (const auto &prompt : prompts)
    EXPECT_THROW(decoder->generate(prompt, 4, {}, {}), std::invalid_argument);
}

TEST(GenerationTests, CancellationEndsWithinOneStep) {
  modelwriter::ScratchFolder scratch;
  lmwriter::TinyDecoder chain = lmwriter::chainDecoder();
  lmwriter::writeSnapshot(chain, scratch.path());
  auto decoder = lm::loadDecoder(scratch.path());
  std::stop_source stop;
  std::vector<int32_t> handed;
  EXPECT_THROW(decoder->generate(
                   std::vector<int32_t>{2}, 20,
                   [&](int32_t id) {
                     // The stop is requested from inside the callback for the second id, while
                     // generation is still running. The loop has to notice it before a third id is
                     // handed over, which is why exactly 3 and 4 are expected below.
                     handed.push_back(id);
                     if (handed.size() == 2)
                       stop.request_stop();
                   },
                   stop.get_token()),
               lm::GenerationCancelled);
  EXPECT_EQ(handed, (std::vector<int32_t>{3, 4}));
  // `stop` stays requested, so the second call starts out cancelled and must throw before its
  // first callback.
  handed.clear();
  EXPECT_THROW(
      decoder->generate(
          std::vector<int32_t>{2}, 20, [&](int32_t id) { handed.push_back(id); }, stop.get_token()),
      lm::GenerationCancelled);
  EXPECT_TRUE(handed.empty());
  // The model is free again afterwards.
  EXPECT_EQ(decoder->generate(std::vector<int32_t>{27}, 20, {}, {}), range(28, 30));
}

TEST(GenerationTests, TwoThreadsAreServedOneAfterTheOther) {
  modelwriter::ScratchFolder scratch;
  lmwriter::TinyDecoder chain = lmwriter::chainDecoder();
  lmwriter::writeSnapshot(chain, scratch.path());
  auto decoder = lm::loadDecoder(scratch.path());
  // Guards `callers`, which both threads append to. The replies need no lock, because each thread
  // writes only its own element.
  std::mutex order;
  std::vector<int> callers;
  std::vector<int32_t> replies[2];
  const std::vector<int32_t> prompts[2] = {{0}, {10}};
  {
    // Leaving this block joins both threads, so the replies and `callers` are complete before they
    // are checked.
    std::jthread threads[2];
    for (int t = 0; t < 2; ++t)
      threads[t] = std::jthread([&, t] {
        replies[t] = decoder->generate(prompts[t], 96,
                                       [&](int32_t) {
                                         std::lock_guard lock(order);
                                         callers.push_back(t);
                                         // Give the other thread every chance to cut in.
                                         std::this_thread::yield();
                                       },
                                       {});
      });
  }
  EXPECT_EQ(replies[0], range(1, 30));
  EXPECT_EQ(replies[1], range(11, 30));
  // 1 to 30 makes 30 callbacks for the first prompt and 11 to 30 makes 20 for the second.
  ASSERT_EQ(callers.size(), 30u + 20u);
  int switches = 0;
  // Counts neighbouring entries from different threads. Whichever thread goes first, two unbroken
  // runs give exactly one switch; any interleaving gives more.
  for (size_t i = 1; i < callers.size(); ++i)
    switches += callers[i] != callers[i - 1];
  EXPECT_EQ(switches, 1);
}

} // namespace
