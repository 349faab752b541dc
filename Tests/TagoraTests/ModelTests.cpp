/*
 * Tests the model built from in-memory assets, from refusing bad files to returning scores by
 * slug. Most tests begin with the tiny model's assets and change one part or swap the session, so
 * a failure points at that part. Scripted sessions record the classifier's input or supply its
 * output, and the last test runs the tiny classifier itself. Construction and scoring fail in
 * different ways, so the error kinds are checked separately.
 */
#include "Tagora/Model.hpp"

#include "Inference/InferenceError.hpp"
#include "Tagora/NGrams.hpp"
#include "Tagora/TagoraError.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace vkl::test {
namespace {

using testsupport::TinyTagora;

// Malformed or wrongly typed JSON surfaces as the library's own exception, while well-formed
// values that cannot be used give modelNotFound.
enum class Outcome { builds, modelNotFound, jsonError };

// Builds a model and drops it, reporting just how that ended. An exception of another type is not
// caught and fails the calling test.
Outcome build(const tagora::ModelAssets &assets) {
  try {
    tagora::Model model(assets);
    return Outcome::builds;
  } catch (const TagoraError &error) {
    EXPECT_EQ(error.errorCase(), TagoraError::Case::modelNotFound);
    return Outcome::modelNotFound;
  } catch (const nlohmann::json::exception &) {
    return Outcome::jsonError;
  }
}

TEST(TagoraModelTests, RefusesBrokenModelFiles) {
  const TinyModel tiny;
  const tagora::ModelAssets good = tiny.assets();
  // Changes a copy, so good stays intact and no row sees another row's change.
  const auto with = [&](auto change) {
    tagora::ModelAssets assets = good;
    change(assets);
    return assets;
  };
  // The metadata without its width; each row puts its own dim in front.
  const std::string meta = R"("vocab_size": 3, "scale": 0.5, "normalize": true)";
  struct Case {
    const char *name;
    tagora::ModelAssets assets;
    Outcome outcome;
  };
  const Case cases[] = {
      {"the tiny model", good, Outcome::builds},
      {"a tokenizer file that is refused",
       with([](auto &a) { a.tokenizer.resize(a.tokenizer.size() - 1); }), Outcome::modelNotFound},
      {"an empty embedding table still builds", with([](auto &a) { a.embedding.clear(); }),
       Outcome::builds},
      {"a negative embedding width",
       with([&](auto &a) { a.embeddingMetaJSON = "{\"dim\": -1, " + meta + "}"; }),
       Outcome::modelNotFound},
      {"an embedding width of 0 still builds",
       with([&](auto &a) { a.embeddingMetaJSON = "{\"dim\": 0, " + meta + "}"; }), Outcome::builds},
      {"embedding metadata that is not JSON", with([](auto &a) { a.embeddingMetaJSON = "dim"; }),
       Outcome::jsonError},
      {"ngram_dim 0", with([](auto &a) {
         // Unlike an embedding width of 0, an n-gram width of 0 is refused.
         a.configJSON = R"({"slugs": ["a"], "ngram_dim": 0, "threshold": 0.5})";
       }),
       Outcome::modelNotFound},
      {"ngram_dim negative", with([](auto &a) {
         a.configJSON = R"({"slugs": ["a"], "ngram_dim": -4, "threshold": 0.5})";
       }),
       Outcome::modelNotFound},
      {"a feature width of 2^20 builds", with([](auto &a) {
         // The limit applies to the whole feature vector: the 8 embedding values and 1048568
         // n-gram values make 1048576, exactly 2^20.
         a.configJSON = R"({"slugs": ["a"], "ngram_dim": 1048568, "threshold": 0.5})";
       }),
       Outcome::builds},
      {"a feature width above 2^20", with([](auto &a) {
         // One more value takes the sum to 1048577 and over the limit.
         a.configJSON = R"({"slugs": ["a"], "ngram_dim": 1048569, "threshold": 0.5})";
       }),
       Outcome::modelNotFound},
      {"ngram_dim written as 32.5", with([](auto &a) {
         // The fraction must not be cut off to a valid 32.
         a.configJSON = R"({"slugs": ["a"], "ngram_dim": 32.5, "threshold": 0.5})";
       }),
       Outcome::jsonError},
      {"ngram_dim written as true", with([](auto &a) {
         a.configJSON = R"({"slugs": ["a"], "ngram_dim": true, "threshold": 0.5})";
       }),
       Outcome::jsonError},
      {"a threshold written as text", with([](auto &a) {
         a.configJSON = R"({"slugs": ["a"], "ngram_dim": 32, "threshold": "0.5"})";
       }),
       Outcome::jsonError},
      {"a slug that is no text", with([](auto &a) {
         // One wrong entry refuses the whole list, even after a good one.
         a.configJSON = R"({"slugs": ["a", 7], "ngram_dim": 32, "threshold": 0.5})";
       }),
       Outcome::jsonError},
      {"no threshold", with([](auto &a) { a.configJSON = R"({"slugs": [], "ngram_dim": 32})"; }),
       Outcome::jsonError},
      {"a taxonomy topic without a name",
       with([](auto &a) { a.taxonomyJSON = R"({"topics": [{"slug": "a"}]})"; }),
       Outcome::jsonError},
      {"a taxonomy whose topics are no array",
       with([](auto &a) { a.taxonomyJSON = R"({"topics": {"slug": "a", "name": "A"}})"; }),
       Outcome::jsonError},
      {"a taxonomy naming one slug twice", with([](auto &a) {
         // A slug with two names is ambiguous, so it is refused. A slug repeated in the
         // configuration is accepted, as a later test shows.
         a.taxonomyJSON =
             R"({"topics": [{"slug": "a", "name": "A"}, {"slug": "a", "name": "Again"}]})";
       }),
       Outcome::modelNotFound},
      {"an empty taxonomy builds", with([](auto &a) { a.taxonomyJSON = R"({"topics": []})"; }),
       Outcome::builds},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.assets), c.outcome);
  }
}

TEST(TagoraModelTests, KeepsWhatTheFilesSay) {
  const TinyModel tiny;
  const tagora::Model model(tiny.assets());
  EXPECT_EQ(model.slugs(), tiny.spec.slugs);
  EXPECT_EQ(model.names(), tiny.spec.names);
  EXPECT_EQ(model.threshold(), 0.5);
  // The 32 n-gram values and the embedding's 8 add up to the 40 features the tests below expect.
  EXPECT_EQ(model.ngramDim(), 32);
  EXPECT_EQ(model.embedding().dim, 8);
  EXPECT_EQ(model.embedding().scale, 0.05f);
  EXPECT_EQ(model.embedding().rows, tiny.spec.tableRows());
  // The tokenizer keeps one score for each vocabulary piece.
  EXPECT_EQ(model.tokenizer().scores().size(), tiny.spec.vocabulary.pieces.size());
}

TEST(TagoraModelTests, GivesTheClassifierTheEmbeddingThenTheNGramsOfTheRawText) {
  const TinyModel tiny;
  // The answer has one value for each of the five slugs, so scoring succeeds and the recorded call
  // can be examined.
  auto session = ScriptedSession::returning({0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
  const tagora::Model model(tiny.assets(session));
  const std::string text = "The NEW football match";
  (void)model.scores(text);

  // Fatal, because front() on an empty list would be undefined. It also shows that one text costs
  // one classifier run.
  ASSERT_EQ(session->calls().size(), 1u);
  const ScriptedSession::Call call = session->calls().front();
  EXPECT_EQ(call.outputs, std::vector<std::string>{"topic_probs"});
  ASSERT_EQ(call.inputs.size(), 1u);
  const Tensor &input = call.inputs.at("features");
  // One row of 8 embedding values followed by 32 n-gram values. A trained classifier depends on
  // this order, so swapping the halves would give wrong scores without any error.
  EXPECT_EQ(input.shape(), (std::vector<int64_t>{1, 40}));
  // The expected row is put together from the model's own parts, so this checks how they are
  // joined, not what they compute.
  std::vector<float> expected = model.embedding().pool(model.tokenizer().encode(text));
  const std::vector<float> grams = tagora::NGrams::features(text, 32);
  expected.insert(expected.end(), grams.begin(), grams.end());
  EXPECT_EQ(input.float32Values().value(), expected);
  // Upper case reaches the tokenizer (no "▁NEW" piece) while the n-grams are lower-cased.
  EXPECT_NE(model.tokenizer().encode(text), model.tokenizer().encode("the new football match"));
  EXPECT_EQ(grams, tagora::NGrams::features("the new football match", 32));

  // The empty text is the one row of "▁", scaled and normalised, and no n-gram at all.
  const std::vector<float> empty = model.features("");
  ASSERT_EQ(empty.size(), 40u);
  const std::vector<std::int8_t> rows = tiny.spec.tableRows();
  // The squared length of the scaled row. Index 3 * 8 + k is column k of row 3, elements 24 to 31
  // of the table.
  float length = 0;
  for (int k = 0; k < 8; ++k)
    length += std::pow(0.05f * rows[3 * 8 + k], 2.0f);
  for (int k = 0; k < 8; ++k)
    EXPECT_NEAR(empty[k], 0.05f * rows[3 * 8 + k] / std::sqrt(length), 1e-6) << k;
  // With no word in the text, the n-gram half stays at zero instead of being scaled to unit
  // length.
  EXPECT_EQ(std::vector<float>(empty.begin() + 8, empty.end()), std::vector<float>(32, 0.0f));
}

TEST(TagoraModelTests, ChecksTheClassifierOutput) {
  const TinyModel tiny; // five slugs
  // A session that returns the given tensors whatever its input, for answers that returning() does
  // not cover.
  const auto answering = [](std::vector<Tensor> tensors) {
    return std::make_shared<ScriptedSession>([tensors](const TensorMap &) { return tensors; });
  };
  const std::vector<float> five = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  struct Case {
    const char *name;
    std::shared_ptr<InferenceSession> session;
    bool fails;
  };
  // Too few values must fail, since some slug would go without a score. Extra ones are ignored:
  // the sixth value, 9.0, belongs to no slug. The int32 tensor has the right shape and count, so
  // its element type alone makes it fail.
  const Case cases[] = {
      {"five values", ScriptedSession::returning(five), false},
      {"more values than slugs", ScriptedSession::returning({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 9.0f}),
       false},
      {"fewer values than slugs", ScriptedSession::returning({0.1f, 0.2f, 0.3f, 0.4f}), true},
      {"no output at all", answering({}), true},
      {"an int32 output", answering({Tensor::int32(std::vector<int32_t>{1, 2, 3, 4, 5}, {1, 5})}),
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Construction succeeds even for the failing rows, because the output is not looked at until a
    // text is scored.
    const tagora::Model model(tiny.assets(c.session));
    if (c.fails) {
      try {
        (void)model.scores("football");
        ADD_FAILURE() << "no error";
      } catch (const TagoraError &error) {
        EXPECT_EQ(error.errorCase(), TagoraError::Case::predictionFailed);
        EXPECT_STREQ(error.what(), "On-device topic tagging failed.");
      }
    } else {
      const std::map<std::string, double> scores = model.scores("football");
      ASSERT_EQ(scores.size(), 5u);
      // Values go to slugs by position and are widened from float unchanged, so exact equality
      // holds.
      for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(scores.at(tiny.spec.slugs[i]), static_cast<double>(five[i]));
    }
  }

  // A session's own error passes through unchanged.
  const tagora::Model failing(tiny.assets(std::make_shared<ScriptedSession>(
      [](const TensorMap &) -> std::vector<Tensor> { throw std::runtime_error("device lost"); })));
  // Only an unusable answer becomes predictionFailed; an error thrown by the session keeps its
  // type, so a caller has to expect both.
  EXPECT_THROW((void)failing.scores("x"), std::runtime_error);
}

TEST(TagoraModelTests, KeepsTheLaterValueOfARepeatedSlug) {
  const TinyModel tiny;
  // Three values for three configured entries, although just two slugs are distinct: the output is
  // matched against the list, not against the resulting map.
  tagora::ModelAssets assets = tiny.assets(ScriptedSession::returning({0.1f, 0.2f, 0.3f}));
  assets.configJSON = R"({"slugs": ["a", "b", "a"], "ngram_dim": 32, "threshold": 0.5})";
  const tagora::Model model(std::move(assets));
  // Position 2 overwrites the 0.1 that position 0 gave a. The float literals matter, since 0.3f
  // widened to double is not equal to 0.3.
  EXPECT_EQ(model.scores("x"), (std::map<std::string, double>{{"a", 0.3f}, {"b", 0.2f}}));
}

TEST(TagoraModelTests, RunsTheTinyClassifier) {
  const TinyModel tiny;
  const tagora::Model model(tiny.assets());
  for (const char *text : {"", "football", "a new guitar song", "software market physics"}) {
    SCOPED_TRACE(text);
    // The reference computation starts from the model's own features, so a difference here points
    // at running the classifier and not at the tokenizer, embedding or n-grams.
    const std::vector<double> expected =
        testsupport::tinyTagoraOutputs(tiny.spec, model.features(text));
    const std::map<std::string, double> scores = model.scores(text);
    ASSERT_EQ(scores.size(), tiny.spec.slugs.size());
    // The tolerance leaves room for float rounding between the two computations.
    for (std::size_t i = 0; i < tiny.spec.slugs.size(); ++i)
      EXPECT_NEAR(scores.at(tiny.spec.slugs[i]), expected[i], 1e-5) << tiny.spec.slugs[i];
  }
  // Word choice moves the scores.
  EXPECT_GT(model.scores("football")["sports"], model.scores("guitar")["sports"]);
  EXPECT_GT(model.scores("guitar")["music"], model.scores("football")["music"]);
}

} // namespace
} // namespace vkl::test
