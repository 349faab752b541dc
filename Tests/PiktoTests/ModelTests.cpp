/*
 * Tests the layer below the facade: the declared model files, the checks on metadata and
 * tokenizer, the six input tensors built from a text, and the handling of the classifier's output.
 * A fake session takes the classifier's place, records the tensors it receives and returns what
 * the test chose. The expected tensors are rebuilt here from the n-gram encoder and the model's
 * own tokenizer, so these tests pin down cutting, padding and layout rather than the hashing
 * itself.
 */
#include "Pikto/Model.hpp"

#include "FakeSession.hpp"
#include "Inference/InferenceError.hpp"
#include "Pikto/NGram.hpp"
#include "Pikto/PiktoError.hpp"
#include "Pikto/PiktoModel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vkl::test {
namespace {

using testsupport::TinyPikto;

TEST(PiktoModelTests, DeclaresItsFiles) {
  const PiktoModel &model = PiktoModel::shared();
  EXPECT_EQ(model.id(), "pikto");
  EXPECT_EQ(model.product(), "Pikto");
  EXPECT_EQ(model.revision(), "v0.7.0");
  EXPECT_EQ(model.sdkVersion(), "4.1.0");
  EXPECT_EQ(model.summary(), "Multilingual on-device emoji suggestion.");
  EXPECT_EQ(model.repo(), "velkor-labs/pikto");
  EXPECT_EQ(model.osFloor(), OSFloor::packageFloor);
  EXPECT_TRUE(model.runtimeFiles().empty());
  const auto files = model.files();
  ASSERT_EQ(files.size(), 5u);
  for (const auto &[platform, list] : files) {
    // Apple platforms take a compiled Core ML folder and the others a single TensorFlow Lite file.
    // The trailing slash marks the folder in the file list, while artifactFor returns the name
    // without it.
    const bool apple = platform == ModelPlatform::apple;
    EXPECT_EQ(list, (std::vector<std::string>{apple ? "pikto.mlmodelc/" : "pikto.tflite",
                                              "pikto_meta.json", "pikto_tokenizer.bin"}));
    EXPECT_EQ(model.artifactFor(platform), apple ? "pikto.mlmodelc" : "pikto.tflite");
  }
}

// The metadata text of the tiny model with one key replaced (or removed, for a null value).
std::string metaWith(const std::string &key, const nlohmann::json &value) {
  nlohmann::json meta = nlohmann::json::parse(TinyPikto().metaJSON());
  // Null serves as the mark for removal, so this helper cannot produce a key whose value is null.
  if (value.is_null())
    meta.erase(key);
  else
    meta[key] = value;
  return meta.dump();
}

// The ways construction can end. Broken JSON, an absent key and a wrong type surface as the JSON
// library's own exceptions, while a well-formed value outside its range becomes a PiktoError.
enum class Outcome { builds, modelNotFound, missingKey, wrongType, notJSON };

// Builds a model and reports how that ended. The three JSON exception types are siblings, so the
// order of their handlers does not matter. An exception of another type escapes and fails the
// test. The fake's answer plays no part, as constructing a model runs no prediction.
Outcome build(std::string metaJSON, std::vector<std::uint8_t> tokenizer) {
  try {
    pikto::Model model(
        pikto::ModelAssets{std::move(metaJSON), std::move(tokenizer), FakeSession::returning({1})});
    return Outcome::builds;
  } catch (const PiktoError &e) {
    EXPECT_EQ(e.errorCase(), PiktoError::Case::modelNotFound);
    EXPECT_STREQ(e.what(), "An Pikto model resource was not found.");
    return Outcome::modelNotFound;
  } catch (const nlohmann::json::out_of_range &) {
    return Outcome::missingKey;
  } catch (const nlohmann::json::type_error &) {
    return Outcome::wrongType;
  } catch (const nlohmann::json::parse_error &) {
    return Outcome::notJSON;
  }
}

TEST(PiktoModelTests, RefusesMetadataItCannotUse) {
  struct Case {
    const char *name;
    std::string key;
    nlohmann::json value;
    Outcome outcome;
  };
  // A default-constructed json value is null, which metaWith takes as a request to remove the key.
  const nlohmann::json absent;
  // Most limits are tested on both sides. The largest accepted n_buckets is 2^31, whose highest
  // index, 2147483647, still fits the int32 tensor. The fixture has n_hashes 2, so fmax 524288
  // gives exactly 2^20 cells and 524289 gives two too many. The JSON library would itself cut 1.5
  // down to 1, so the type has to be checked before the value is converted.
  const Case cases[] = {
      {"the fixture", "fmax", 32, Outcome::builds},
      {"no smax", "smax", absent, Outcome::missingKey},
      {"no labels", "labels", absent, Outcome::missingKey},
      {"no sem_pad_index", "sem_pad_index", absent, Outcome::missingKey},
      {"true is no integer", "n_hashes", true, Outcome::wrongType},
      {"1.5 is no integer", "fmax", 1.5, Outcome::wrongType},
      {"a text is no integer", "smax", "16", Outcome::wrongType},
      {"labels that are not texts", "labels", {1, 2}, Outcome::wrongType},
      {"n_buckets 0", "n_buckets", 0, Outcome::modelNotFound},
      {"n_buckets negative", "n_buckets", -4, Outcome::modelNotFound},
      {"n_buckets 2^31", "n_buckets", 2147483648LL, Outcome::builds},
      {"n_buckets above 2^31", "n_buckets", 2147483649LL, Outcome::modelNotFound},
      {"n_buckets above 2^32 - 1", "n_buckets", 4294967296LL, Outcome::modelNotFound},
      {"n_importance 0", "n_importance", 0, Outcome::modelNotFound},
      {"n_importance negative", "n_importance", -1, Outcome::modelNotFound},
      {"n_importance 2^31", "n_importance", 2147483648LL, Outcome::builds},
      {"n_importance above 2^31", "n_importance", 4294967295LL, Outcome::modelNotFound},
      {"n_hashes 0", "n_hashes", 0, Outcome::builds},
      {"n_hashes 5", "n_hashes", 5, Outcome::builds},
      {"n_hashes 6", "n_hashes", 6, Outcome::modelNotFound},
      {"n_hashes negative", "n_hashes", -1, Outcome::modelNotFound},
      {"fmax 0", "fmax", 0, Outcome::builds},
      {"fmax negative", "fmax", -1, Outcome::modelNotFound},
      {"fmax x n_hashes at 2^20", "fmax", 524288, Outcome::builds},
      {"fmax x n_hashes above 2^20", "fmax", 524289, Outcome::modelNotFound},
      {"smax 1", "smax", 1, Outcome::builds},
      {"smax 0", "smax", 0, Outcome::modelNotFound},
      {"smax above 2^20", "smax", 1048577, Outcome::modelNotFound},
      {"sem_pad_index at the int32 bounds", "sem_pad_index", -2147483648LL, Outcome::builds},
      {"sem_pad_index above int32", "sem_pad_index", 2147483648LL, Outcome::modelNotFound},
      {"sem_pad_index below int32", "sem_pad_index", -2147483649LL, Outcome::modelNotFound},
  };
  // One valid tokenizer serves all the cases, so a refusal can only come from the metadata.
  const std::vector<std::uint8_t> tokenizer = vocabularyBytes(TinyPikto().vocabulary);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(metaWith(c.key, c.value), tokenizer), c.outcome);
  }
  EXPECT_EQ(build("{\"labels\": [", tokenizer), Outcome::notJSON);
  // With no hashes a large fmax still sizes only the importance rows: that too is bounded.
  nlohmann::json wide = nlohmann::json::parse(TinyPikto().metaJSON());
  wide["n_hashes"] = 0;
  // One more than 2^20. The product with n_hashes is 0 here, so a limit on the product alone would
  // let this value through.
  wide["fmax"] = 1048577;
  EXPECT_EQ(build(wide.dump(), tokenizer), Outcome::modelNotFound);
}

TEST(PiktoModelTests, RefusesATokenizerThatIsNoVocabulary) {
  const std::string meta = TinyPikto().metaJSON();
  std::vector<std::uint8_t> truncated = vocabularyBytes(TinyPikto().vocabulary);
  // One byte short: a vocabulary that ends inside its last entry must be refused, not read in
  // part.
  truncated.resize(truncated.size() - 1);
  EXPECT_EQ(build(meta, truncated), Outcome::modelNotFound);
  EXPECT_EQ(build(meta, {}), Outcome::modelNotFound);
}

// The cases fill this by position: fmax, then the hash count, then smax.
struct Sizes {
  int fmax;
  int nHashes;
  int smax;
};

// Pads with 7 rather than 0, so that padded ids can be told from a buffer that was merely zeroed.
TinyPikto sized(const Sizes &s) {
  TinyPikto tiny;
  tiny.fmax = s.fmax;
  tiny.nHashes = s.nHashes;
  tiny.smax = s.smax;
  tiny.semPadIndex = 7;
  return tiny;
}

TEST(PiktoModelTests, FillsTheSixInputsOfTheTable) {
  struct Case {
    const char *name;
    Sizes sizes;
    std::string text;
  };
  // The sizes cover spare room, cutting in each direction and the empty shapes. With fmax 0 or no
  // hashes some tensors hold no values but must still be passed with their full shape, for example
  // 1 x 8 x 0.
  const Case cases[] = {
      {"rows and positions to spare", {32, 2, 16}, "pizza party"},
      {"features cut at fmax", {4, 3, 16}, "pizza party"},
      {"ids cut at smax", {32, 2, 2}, "pizza party tonight"},
      {"fmax 0", {0, 2, 16}, "pizza"},
      {"no hashes", {8, 0, 4}, "love"},
      {"the fallback feature", {8, 5, 4}, "!!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TinyPikto tiny = sized(c.sizes);
    const auto session = FakeSession::returning({0.5f, 0.5f});
    const pikto::Model model(fakeAssets(tiny, session));
    EXPECT_EQ(model.probabilities(c.text), (std::vector<float>{0.5f, 0.5f}));
    ASSERT_EQ(session->calls().size(), 1u);
    EXPECT_EQ(session->outputNames()[0], std::vector<std::string>{"probabilities"});
    // The inputs are looked up by name, so the order in which the model adds them does not matter.
    const TensorMap in = session->calls()[0];
    ASSERT_EQ(in.size(), 6u);

    const std::int64_t f = c.sizes.fmax, h = c.sizes.nHashes, s = c.sizes.smax;
    const std::vector<std::pair<std::string, std::pair<Tensor::Element, std::vector<int64_t>>>>
        shapes = {
            {"ngram_buckets", {Tensor::Element::int32, {1, f, h}}},
            {"ngram_signs", {Tensor::Element::float32, {1, f, h}}},
            {"ngram_importance", {Tensor::Element::int32, {1, f}}},
            {"ngram_count", {Tensor::Element::float32, {1, 1}}},
            {"sem_ids", {Tensor::Element::int32, {1, s}}},
            {"sem_mask", {Tensor::Element::float32, {1, s}}},
        };
    for (const auto &[name, type] : shapes) {
      SCOPED_TRACE(name);
      ASSERT_EQ(in.count(name), 1u);
      EXPECT_EQ(in.at(name).element(), type.first);
      EXPECT_EQ(in.at(name).shape(), type.second);
    }

    // The literals 64 and 16 have to agree with the tiny model's metadata, because only the hash
    // count and fmax come from the case. If the fixture changes, they must change too.
    const pikto::NGram::Encoding expected =
        pikto::NGram::encode(c.text, 64, c.sizes.nHashes, 16, c.sizes.fmax);
    // Features left after the cut at fmax, so this never exceeds the number of rows in the
    // tensors.
    const std::size_t rows = expected.importance.size();
    const auto buckets = in.at("ngram_buckets").int32Values().value();
    const auto signs = in.at("ngram_signs").float32Values().value();
    const auto importance = in.at("ngram_importance").int32Values().value();
    for (std::size_t r = 0; r < static_cast<std::size_t>(f); ++r) {
      for (std::size_t j = 0; j < static_cast<std::size_t>(h); ++j) {
        // Row-major layout: with 3 hashes, row 1 and hash 2 land at index 5. Rows past the last
        // feature must be zero in all three tensors.
        const std::size_t at = r * static_cast<std::size_t>(h) + j;
        EXPECT_EQ(buckets[at], r < rows ? expected.buckets[r][j] : 0) << r << "," << j;
        EXPECT_EQ(signs[at], r < rows ? expected.signs[r][j] : 0.0f) << r << "," << j;
      }
      EXPECT_EQ(importance[r], r < rows ? expected.importance[r] : 0) << r;
    }
    // The count is that of the rows kept, not of all the features in the text, and it is 1 when
    // there are none.
    EXPECT_EQ(in.at("ngram_count").float32Values().value(),
              std::vector<float>{static_cast<float>(std::max<std::size_t>(rows, 1))});

    std::vector<std::int32_t> ids = model.sem().encode(c.text);
    // Ids beyond smax are dropped from the end. A shorter list keeps its length here and is padded
    // below.
    ids.resize(std::min(ids.size(), static_cast<std::size_t>(s)));
    // Starts as all padding and is then overwritten from the front. With smax 16 and 3 ids, 13
    // positions keep the 7 and have mask 0, which is how the classifier can tell padding from a
    // real id 7.
    std::vector<std::int32_t> padded(static_cast<std::size_t>(s), 7);
    std::vector<float> mask(static_cast<std::size_t>(s), 0.0f);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      padded[k] = ids[k];
      mask[k] = 1.0f;
    }
    EXPECT_EQ(in.at("sem_ids").int32Values().value(), padded);
    EXPECT_EQ(in.at("sem_mask").float32Values().value(), mask);
  }
}

TEST(PiktoModelTests, TheFeatureCountIsAtLeastOne) {
  // Both models share this session, so call 0 belongs to the first model and call 1 to the second.
  const auto session = FakeSession::returning({1});
  // With fmax 0 every feature is cut, whatever the text, yet the count must not drop to 0.
  const pikto::Model model(fakeAssets(sized({0, 2, 16}), session));
  (void)model.probabilities("many words here");
  EXPECT_EQ(session->calls()[0].at("ngram_count").float32Values().value(), std::vector<float>{1});
  // "hello" has 13 features.
  const pikto::Model wide(fakeAssets(sized({32, 2, 16}), session));
  (void)wide.probabilities("hello");
  EXPECT_EQ(session->calls()[1].at("ngram_count").float32Values().value(), std::vector<float>{13});
}

TEST(PiktoModelTests, AnUnusableOutputFailsThePrediction) {
  struct Case {
    const char *name;
    FakeSession::Answer answer;
  };
  // Each answer breaks one condition: a tensor must be present, it must hold float32, and it must
  // have at least one value. The integer case has an ordinary 1 x 2 shape, so only its element
  // type is wrong.
  const Case cases[] = {
      {"no output", [](const TensorMap &) { return std::vector<Tensor>{}; }},
      {"integers",
       [](const TensorMap &) {
         return std::vector<Tensor>{Tensor::int32(std::vector<std::int32_t>{1, 2}, {1, 2})};
       }},
      {"no values",
       [](const TensorMap &) {
         return std::vector<Tensor>{Tensor::float32(std::vector<float>{}, {1, 0})};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The metadata and vocabulary are valid, so the failure can only come from the session's
    // answer.
    const pikto::Model model(fakeAssets(TinyPikto(), std::make_shared<FakeSession>(c.answer)));
    try {
      (void)model.probabilities("pizza");
      // Reached only if no exception was thrown. Without it a prediction that wrongly succeeded
      // would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const PiktoError &e) {
      EXPECT_EQ(e.errorCase(), PiktoError::Case::predictionFailed);
      EXPECT_STREQ(e.what(), "On-device emoji prediction failed.");
    }
  }
  // An error of the session passes through unchanged.
  const pikto::Model failing(fakeAssets(
      TinyPikto(), std::make_shared<FakeSession>([](const TensorMap &) -> std::vector<Tensor> {
        // Thrown from inside run, so it crosses the model on its way out. Callers must be ready
        // for InferenceError as well as PiktoError.
        throw InferenceError::runFailed("boom");
      })));
  EXPECT_THROW((void)failing.probabilities("pizza"), InferenceError);
}

} // namespace
} // namespace vkl::test
