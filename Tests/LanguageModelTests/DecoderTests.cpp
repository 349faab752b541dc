// The decoder against the plain reference forward, and the properties of its generation.

#include "LanguageModel/Decoder.hpp"
#include "LanguageModel/Internal/Kernels.hpp"
#include "LanguageModels/LanguageModels.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ReferenceDecoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

namespace {

using namespace vkl;
using lmwriter::TinyDecoder;

// Scores can outnumber tokens by one, because the step that picks an end id has scores but adds
// nothing to the reply. With a budget of 8 and an end id picked fourth, there are 3 tokens and 4
// sets of scores.
struct Steps {
  std::vector<int32_t> reply;
  std::vector<std::vector<float>> logits;
};

Steps run(lm::Decoder &decoder, const std::vector<int32_t> &prompt, int maxTokens,
          int prefillStep = 512) {
  Steps steps;
  lm::GenerationOptions options;
  options.maxTokens = maxTokens;
  options.prefillStep = prefillStep;
  // Copies the scores out of the span, so they stay valid after the callback returns and after the
  // decoder is destroyed.
  options.onLogits = [&](std::span<const float> s) {
    steps.logits.emplace_back(s.begin(), s.end());
  };
  steps.reply = decoder.generate(prompt, options, {}, {});
  return steps;
}

// For the default vocabulary the ids run 11, 48, 22, 59, 33 and so on, modulo 63. As 37 and 63
// share no factor, the first 63 ids are distinct, and id 63 does not occur. The vocabulary must be
// at least 2, or the modulus would be zero.
std::vector<int32_t> promptOf(size_t n, int32_t vocabulary = 64) {
  std::vector<int32_t> prompt;
  for (size_t i = 0; i < n; ++i)
    prompt.push_back(static_cast<int32_t>((i * 37 + 11) % static_cast<size_t>(vocabulary - 1)));
  return prompt;
}

// Every step's scores against the reference over the sequence so far; returns the largest
// difference.
double compareWithReference(const TinyDecoder &model, lm::Decoder &decoder,
                            const std::vector<int32_t> &prompt, int maxTokens,
                            int prefillStep = 512,
                            std::optional<double> ropeFactor = std::nullopt) {
  const Steps steps = run(decoder, prompt, maxTokens, prefillStep);
  // A reply that uses up the budget has one set of scores per token; one that ends early has an
  // extra set for the end id.
  EXPECT_EQ(steps.logits.size(), std::min<size_t>(steps.reply.size() + 1, maxTokens));
  std::vector<int32_t> sequence = prompt;
  double worst = 0;
  for (size_t step = 0; step < steps.logits.size(); ++step) {
    // The reference gets the whole sequence again at each step, while the decoder was given the
    // prompt once. Errors in what the decoder carries from step to step therefore show up as
    // growing differences.
    const std::vector<double> expected = lmtest::referenceLogits(model, sequence, ropeFactor);
    EXPECT_EQ(expected.size(), steps.logits[step].size());
    for (size_t i = 0; i < expected.size(); ++i)
      worst = std::max(worst, std::abs(expected[i] - steps.logits[step][i]));
    // The decoder's own token extends the sequence, even when the reference would choose another,
    // so later scores are still compared over the same input. The extra step of an ended reply has
    // no token to append.
    if (step < steps.reply.size()) {
      EXPECT_EQ(steps.reply[step], lmtest::referenceChoice(expected)) << "step " << step;
      sequence.push_back(steps.reply[step]);
    }
  }
  return worst;
}

TEST(DecoderTests, ScoresMatchThePlainForwardAtEveryStep) {
  struct Case {
    const char *name;
    std::function<TinyDecoder()> model;
    int shards = 1;
    size_t promptLength = 12;
    // The rotary stretch the reference applies in place of the configuration's.
    std::optional<double> referenceRopeFactor = std::nullopt;
  };
  // The model's rotary wavelengths are 2π and 200π positions.
  const auto llama3 = [](int64_t originalContext) {
    // With these factors, a wavelength above the original context is stretched by the full 3, and
    // one below half of it is left alone. For a context of 4, both 6.3 and 628 lie above 4, so the
    // reference uses a factor of 3. For 100000, both lie below 50000, so it uses 1. Neither case
    // reaches the blended range in between, which a single factor could not express.
    auto m = lmwriter::randomDecoder({.seed = 8});
    m.config["rope_scaling"] = {{"rope_type", "llama3"},
                                {"factor", 3.0},
                                {"low_freq_factor", 1.0},
                                {"high_freq_factor", 2.0},
                                {"original_max_position_embeddings", originalContext}};
    return m;
  };
  const Case cases[] = {
      {"llama", [] { return lmwriter::randomDecoder(); }},
      {"qwen2 with q/k/v biases", [] { return lmwriter::randomDecoder({.modelType = "qwen2"}); }},
      {"tied embedding as the head",
       [] { return lmwriter::randomDecoder({.seed = 2, .tiedEmbeddings = true}); }},
      {"mistral with a sliding window of 5",
       [] {
         auto m = lmwriter::randomDecoder({.modelType = "mistral", .seed = 3});
         // Shorter than the 12-token prompt, so the window already cuts off positions during
         // prefill and not just while decoding.
         m.config["sliding_window"] = 5;
         return m;
       }},
      {"linear rope scaling",
       [] {
         auto m = lmwriter::randomDecoder({.seed = 4});
         m.config["rope_scaling"] = {{"type", "linear"}, {"factor", 2.5}};
         return m;
       }},
      {"three shards", [] { return lmwriter::randomDecoder({.seed = 5}); }, 3},
      {"a one-token prompt", [] { return lmwriter::randomDecoder({.seed = 6}); }, 1, 1},
      {"a prompt past max_position_embeddings (64)",
       [] { return lmwriter::randomDecoder({.seed = 7}); }, 1, 90},
      {"llama3 scaling with every wavelength past the original context", [&] { return llama3(4); },
       1, 12, 3.0},
      {"llama3 scaling with every wavelength inside the original context",
       [&] { return llama3(100000); }, 1, 12, 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    modelwriter::ScratchFolder scratch;
    TinyDecoder model = c.model();
    // Both configurations can name end ids. Clearing them before the snapshot is written lets the
    // reply run to its full budget, so the number of compared steps does not depend on the random
    // weights.
    model.generationConfig["eos_token_id"] = nullptr;
    model.config["eos_token_id"] = nullptr;
    lmwriter::writeSnapshot(model, scratch.path(), {.shards = c.shards});
    auto decoder = lm::Decoder::load(scratch.path(), 2);
    EXPECT_LT(compareWithReference(model, *decoder, promptOf(c.promptLength), 10, 512,
                                   c.referenceRopeFactor),
              1e-4);
  }
}

// One call for 16 tokens is set against 16 calls for one token each, whose prompts grow from 9 to
// 24 ids. The same decoder serves them all, so the result of a call must depend on its prompt
// alone and not on what an earlier call left behind.
TEST(DecoderTests, CachedDecodingGivesTheTokensOfRecomputingEachStep) {
  modelwriter::ScratchFolder scratch;
  TinyDecoder model = lmwriter::randomDecoder({.seed = 11});
  model.generationConfig["eos_token_id"] = nullptr;
  model.config["eos_token_id"] = nullptr;
  lmwriter::writeSnapshot(model, scratch.path());
  auto decoder = lm::Decoder::load(scratch.path());
  const std::vector<int32_t> prompt = promptOf(9);
  const std::vector<int32_t> reply = decoder->generate(prompt, 16, {}, {});
  ASSERT_EQ(reply.size(), 16u);
  std::vector<int32_t> sequence = prompt;
  for (int32_t expected : reply) {
    EXPECT_EQ(decoder->generate(sequence, 1, {}, {}), std::vector<int32_t>{expected});
    sequence.push_back(expected);
  }
}

// The threads split rows and elements between them, never one sum, so every score is bit for bit
// the same whatever the thread count: for a prefill run as products and for decoding by rows.
TEST(DecoderTests, ScoresAreTheSameForEveryThreadCount) {
  modelwriter::ScratchFolder scratch;
  TinyDecoder model = lmwriter::randomDecoder({.seed = 13});
  model.generationConfig["eos_token_id"] = nullptr;
  model.config["eos_token_id"] = nullptr;
  lmwriter::writeSnapshot(model, scratch.path());
  const std::vector<int32_t> prompt = promptOf(40);
  // Guards the premise of the test: with fewer rows than this minimum, the prefill would not run
  // as products and that path would go unchecked.
  ASSERT_GE(prompt.size(), static_cast<size_t>(lm::kGemmMinimumRows));
  const Steps one = run(*lm::Decoder::load(scratch.path(), 1), prompt, 8);
  ASSERT_EQ(one.logits.size(), 8u);
  for (int threads : {2, 3, 5}) {
    SCOPED_TRACE(threads);
    const Steps many = run(*lm::Decoder::load(scratch.path(), threads), prompt, 8);
    EXPECT_EQ(many.reply, one.reply);
    // Compares floats for equality on purpose; a tolerance would hide a sum that was split between
    // threads.
    EXPECT_EQ(many.logits, one.logits);
  }
}

TEST(DecoderTests, PrefillStepDoesNotChangeTheReply) {
  modelwriter::ScratchFolder scratch;
  TinyDecoder model = lmwriter::randomDecoder({.seed = 12});
  model.generationConfig["eos_token_id"] = nullptr;
  model.config["eos_token_id"] = nullptr;
  lmwriter::writeSnapshot(model, scratch.path());
  auto decoder = lm::Decoder::load(scratch.path());
  const std::vector<int32_t> prompt = promptOf(40);
  const std::vector<int32_t> whole = run(*decoder, prompt, 12, 512).reply;
  ASSERT_EQ(whole.size(), 12u);
  // Against a prompt of 40, a step of 8 divides evenly, 7 leaves 5 over, 3 and 39 leave 1, and 1
  // takes single tokens. The 512 used for the baseline is larger than the prompt.
  for (int step : {1, 3, 7, 8, 39}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(run(*decoder, prompt, 12, step).reply, whole);
  }
  // The loop compares tokens only, so the scores under a small step are held to the reference
  // here.
  EXPECT_LT(compareWithReference(model, *decoder, prompt, 4, 3), 1e-4);
}

// A first snapshot without end ids shows what the model says freely. A second one with the same
// weights then declares the fourth of those tokens an end id, which must cut the reply to the
// first three.
TEST(DecoderTests, StopsAtAnEndIdWithoutHandingItOut) {
  modelwriter::ScratchFolder scratch;
  TinyDecoder model = lmwriter::randomDecoder({.seed = 13});
  model.generationConfig["eos_token_id"] = nullptr;
  model.config["eos_token_id"] = nullptr;
  lmwriter::writeSnapshot(model, scratch.path() / "open");
  const std::vector<int32_t> prompt = promptOf(6);
  const std::vector<int32_t> free =
      lm::Decoder::load(scratch.path() / "open")->generate(prompt, 8, {}, {});
  ASSERT_EQ(free.size(), 8u);
  // The fourth token becomes an end id (of generation_config.json, as a list).
  model.generationConfig["eos_token_id"] = {free[3], 62};
  lmwriter::writeSnapshot(model, scratch.path() / "ending");
  auto decoder = lm::Decoder::load(scratch.path() / "ending");
  std::vector<int32_t> handed;
  const auto reply = decoder->generate(prompt, 8, [&](int32_t id) { handed.push_back(id); }, {});
  // This holds only if neither the fourth token nor 62 is among the first three, so a change of
  // seed or prompt has to keep that true.
  const std::vector<int32_t> expected(free.begin(), free.begin() + 3);
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(handed, expected);
}

} // namespace

namespace {

TEST(DecoderTests, StoredTypesAgreeWithF32WithinTheirRounding) {
  using lmwriter::WeightType;
  struct Case {
    const char *name;
    WeightType type;
    // The largest score difference from the F32 copy that the type's rounding explains: a few
    // times what each type gives on this model (4-bit codes of the ±1 embedding step by 0.13).
    double fromF32;
    lmwriter::RandomDecoderOptions model = {.seed = 21};
  };
  // The limits follow the coarseness of the type. Over a range of -1 to 1, 4-bit codes have 15
  // steps of 2/15, about 0.13, while 8-bit codes have 255 steps of about 0.008.
  const Case cases[] = {
      {"F16", WeightType::f16, 0.02},
      {"BF16", WeightType::bf16, 0.1},
      {"8-bit codes", WeightType::q8, 0.3},
      {"4-bit codes", WeightType::q4, 4.0},
      {"8-bit codes, qwen2 biases in F16", WeightType::q8, 0.3, {.modelType = "qwen2", .seed = 21}},
      {"4-bit codes, tied embedding", WeightType::q4, 4.0, {.seed = 21, .tiedEmbeddings = true}},
  };
  const std::vector<int32_t> prompt = promptOf(12);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    modelwriter::ScratchFolder scratch;
    TinyDecoder exact = lmwriter::randomDecoder(c.model);
    exact.generationConfig["eos_token_id"] = nullptr;
    exact.config["eos_token_id"] = nullptr;
    // Kept apart from the exact model because the reference below runs on the values as stored,
    // which rounding has moved away from the originals.
    TinyDecoder stored = exact;
    lmwriter::writeSnapshot(exact, scratch.path() / "f32");
    lmwriter::writeSnapshot(stored, scratch.path() / "typed", {.type = c.type});
    auto f32 = lm::Decoder::load(scratch.path() / "f32");
    auto typed = lm::Decoder::load(scratch.path() / "typed");
    // Exact to the values as stored, and near the F32 copy's.
    EXPECT_LT(compareWithReference(stored, *typed, prompt, 6), 1e-4);
    // One step is enough, and it keeps the inputs equal: after it, the two decoders might choose
    // different tokens and their scores would no longer be comparable. The scores are copied,
    // since the object they come from is a temporary.
    const auto near = run(*f32, prompt, 1).logits.at(0);
    const auto rounded = run(*typed, prompt, 1).logits.at(0);
    double worst = 0;
    for (size_t i = 0; i < near.size(); ++i)
      worst = std::max(worst, static_cast<double>(std::abs(near[i] - rounded[i])));
    EXPECT_LT(worst, c.fromF32);
    // A difference of exactly zero would mean that the typed snapshot was not rounded, and the
    // case would then test F32 twice.
    EXPECT_GT(worst, 0.0);
  }
}

} // namespace
