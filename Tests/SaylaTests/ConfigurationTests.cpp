/*
 * Checks how model metadata, vocabulary and embedding become one bundle, and which error each kind
 * of bad input raises. Metadata first decodes from JSON, where missing keys and wrong types raise
 * the JSON library's exceptions. Validation then checks ranges and overflow in a fixed order of
 * groups and raises a SaylaError. Last, the vocabulary and the embedding's byte count are held
 * against that geometry. The tests start from a small valid model and change one thing, so a
 * failure points at the rule that moved.
 */
#include "ModelWriter/ModelWriter.hpp"
#include "Sayla/Assets.hpp"
#include "Sayla/SaylaError.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <optional>

namespace vkl::sayla {
namespace {

using Json = nlohmann::json;

std::vector<std::uint8_t> bytesOf(const std::string &text) { return {text.begin(), text.end()}; }

Configuration decoded(const Json &meta) { return meta.get<Configuration>(); }

Json goodMeta() { return speechmodels::SpeechGeometry{}.metaJSON(); }

TEST(ConfigurationTests, DecodesEveryKeyAndIgnoresUnknownOnes) {
  Json meta = goodMeta();
  meta["comment"] = "extra";
  const Configuration c = decoded(meta);
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.hopLength, 160);
  EXPECT_EQ(c.nRows, 602);
  EXPECT_FLOAT_EQ(c.preemph, 0.97f);
  EXPECT_EQ(c.durations, (std::vector<std::int64_t>{0, 1, 2, 4}));
  EXPECT_EQ(c.decodeWidth, 4);
  // With four durations and one blank class, a joint width of 9 leaves four classes for pieces.
  EXPECT_EQ(c.jointWidth(), 9);
  EXPECT_EQ(c.stateSize(), 2);
}

TEST(ConfigurationTests, RefusesMissingKeysAndWrongTypes) {
  for (const char *key :
       {"sample_rate", "hop_length", "n_samples", "n_rows", "n_mels", "n_fft", "preemph",
        "n_padded_samples", "valid_frames", "enc_frames", "joint_hidden", "pred_hidden",
        "pred_layers", "vocab_size", "blank_idx", "durations", "decode_width"}) {
    SCOPED_TRACE(key);
    Json meta = goodMeta();
    meta.erase(key);
    EXPECT_THROW(decoded(meta), nlohmann::json::exception);
  }
  struct Case {
    const char *name;
    const char *key;
    Json value;
  };
  // The library's plain conversion to an integer would cut 160.5 to 160 and wrap 2^63 to a
  // negative number without an exception. Decoding therefore has to check the kind and the range
  // of each number itself.
  const Case cases[] = {
      {"text for an integer", "n_rows", "602"},
      {"fraction for an integer", "hop_length", 160.5},
      {"beyond 64 bits", "n_samples", Json(std::uint64_t{1} << 63)},
      {"text for preemph", "preemph", "0.97"},
      {"durations not an array", "durations", 4},
      {"a fractional duration", "durations", Json::array({0, 1.5})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Json meta = goodMeta();
    meta[c.key] = c.value;
    EXPECT_THROW(decoded(meta), nlohmann::json::exception);
  }
}

TEST(ConfigurationTests, ValidateReportsTheFirstFailingGroup) {
  const std::string geometry = "invalid model: model metadata has invalid geometry";
  const std::string vocabulary = "invalid model: model metadata has an invalid vocabulary";
  const std::string decode = "invalid model: model metadata has invalid decode geometry";
  // Two factors of 2^40 multiply to 2^80, far beyond 64 bits, while each alone is a valid positive
  // integer.
  const std::int64_t big = std::int64_t{1} << 40;
  struct Case {
    const char *name;
    std::function<void(Configuration &)> change;
    std::optional<std::string> message; // none: passes
  };
  // Groups are checked in the order geometry, vocabulary, decode, and the first failure names the
  // message. Half the FFT length may equal the smaller of the row (nRows * hopLength) and the
  // padded window, but not exceed it: with 602 rows of 160 samples the row is 96320, and a half of
  // 96321 is refused. The blank index may be V itself, the class after the last piece. Negative or
  // huge durations belong to the decode group, although an empty list belongs to the vocabulary
  // group.
  const Case cases[] = {
      {"the tiny model", [](Configuration &) {}, std::nullopt},
      {"sample rate 0", [](Configuration &c) { c.sampleRate = 0; }, geometry},
      {"negative hop", [](Configuration &c) { c.hopLength = -1; }, geometry},
      {"no encoder frames", [](Configuration &c) { c.encFrames = 0; }, geometry},
      {"no layers", [](Configuration &c) { c.predLayers = 0; }, geometry},
      {"geometry before vocabulary",
       [](Configuration &c) {
         c.nMels = 0;
         c.vocabSize = 0;
       },
       geometry},
      {"vocab size 0", [](Configuration &c) { c.vocabSize = 0; }, vocabulary},
      {"blank -1", [](Configuration &c) { c.blankIdx = -1; }, vocabulary},
      {"blank 0", [](Configuration &c) { c.blankIdx = 0; }, std::nullopt},
      {"blank V", [](Configuration &c) { c.blankIdx = c.vocabSize; }, std::nullopt},
      {"blank V + 1", [](Configuration &c) { c.blankIdx = c.vocabSize + 1; }, vocabulary},
      {"empty durations", [](Configuration &c) { c.durations.clear(); }, vocabulary},
      {"decode width 0", [](Configuration &c) { c.decodeWidth = 0; }, decode},
      {"padded one below", [](Configuration &c) { c.nPaddedSamples = c.nSamples - 1; }, decode},
      {"padded equal", [](Configuration &c) { c.nPaddedSamples = c.nSamples; }, std::nullopt},
      // Mends: what encoding and decoding rely on.
      {"negative duration",
       [](Configuration &c) {
         // The bad value sits between good ones, so checking only the first or last duration would
         // miss it.
         c.durations = {0, -1, 2};
       },
       decode},
      {"duration 0 alone", [](Configuration &c) { c.durations = {0}; }, std::nullopt},
      {"huge duration",
       [](Configuration &c) {
         c.durations = {1, big};
       },
       decode},
      {"valid frames 0", [](Configuration &c) { c.validFrames = 0; }, geometry},
      {"fft half beyond the row", [](Configuration &c) { c.nFFT = 2 * c.nRows * c.hopLength + 2; },
       geometry},
      {"fft half beyond the padded window",
       [](Configuration &c) {
         // Ten times as many rows as samples lifts the row bound out of the way, so that only the
         // padded window can refuse the half length of nSamples + 1.
         c.nPaddedSamples = c.nSamples;
         c.nRows = 10 * c.nSamples;
         c.nFFT = 2 * c.nSamples + 2;
       },
       geometry},
      {"fft half at the bound",
       [](Configuration &c) { c.nFFT = 2 * std::min(c.nRows * c.hopLength, c.nPaddedSamples); },
       std::nullopt},
      {"overflowing row", [](Configuration &c) { c.nRows = c.hopLength = big; }, geometry},
      {"overflowing embedding", [](Configuration &c) { c.vocabSize = c.predHidden = big; },
       geometry},
      {"embedding byte count overflowing",
       [](Configuration &c) {
         // The table has vocabSize + 1 = 2^31 rows of 2^31 values. Those 2^62 values still fit in
         // 64 signed bits, but at two bytes each they take 2^63 bytes, which do not.
         c.vocabSize = (std::int64_t{1} << 31) - 1;
         c.predHidden = std::int64_t{1} << 31;
       },
       geometry},
      {"largest vocab size",
       [](Configuration &c) {
         // Here the step to vocabSize + 1 would already overflow, before any product is formed.
         c.vocabSize = std::numeric_limits<std::int64_t>::max();
         c.blankIdx = 0;
       },
       geometry},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Configuration configuration = decoded(goodMeta());
    c.change(configuration);
    if (!c.message) {
      EXPECT_NO_THROW(configuration.validate());
      continue;
    }
    try {
      configuration.validate();
      // Without this line a validate() that returns normally would let the case pass unnoticed.
      ADD_FAILURE() << "validate passed";
    } catch (const SaylaError &error) {
      EXPECT_EQ(error.errorCase(), SaylaErrorCase::invalidModel);
      EXPECT_EQ(error.what(), *c.message);
    }
  }
}

struct AssetFiles {
  Json meta;
  Json vocab;
  std::vector<std::uint8_t> embedding;
};

// Four pieces and one extra row make five rows of three values, or 15 half floats in 30 bytes. The
// cases below that resize the embedding depend on this number.
AssetFiles smallAssets() {
  Json meta = goodMeta();
  meta["vocab_size"] = 4;
  meta["pred_hidden"] = 3;
  return {meta, Json::array({"a", "b", "c", "d"}), std::vector<std::uint8_t>(30, 0)};
}

Assets build(const AssetFiles &files) {
  return Assets::fromBytes(bytesOf(files.meta.dump()), bytesOf(files.vocab.dump()),
                           files.embedding);
}

TEST(AssetsTests, BuildsTheBundleAndCopiesTheEmbeddingInOrder) {
  AssetFiles files = smallAssets();
  // Writes each value's byte offset into its low byte, so that a value out of place shows. Value 7
  // starts at byte 14 and must read as 14.
  for (std::size_t i = 0; i < files.embedding.size(); i += 2)
    files.embedding[i] = static_cast<std::uint8_t>(i);
  // The high byte comes second: bytes 00 3c form the half float 0x3c00.
  files.embedding[1] = 0x3c; // 1.0 as the first value
  const Assets assets = build(files);
  EXPECT_EQ(assets.configuration.predHidden, 3);
  EXPECT_EQ(assets.vocabulary, (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_EQ(assets.embedding.size(), 15u);
  EXPECT_EQ(assets.embedding[0], 0x3c00);
  EXPECT_EQ(assets.embedding[7], 14);
}

TEST(AssetsTests, RefusesWhatDoesNotFitTheGeometry) {
  struct Case {
    const char *name;
    std::function<void(AssetFiles &)> change;
    std::optional<std::string> message; // none: builds
  };
  // The vocabulary may be longer than the model needs but not shorter, whereas the embedding must
  // match to the byte. The last case breaks two rules at once to pin the order: the geometry is
  // validated before the vocabulary is measured.
  const Case cases[] = {
      {"a longer vocabulary", [](AssetFiles &f) { f.vocab.push_back("e"); }, std::nullopt},
      {"three pieces for four",
       [](AssetFiles &f) {
         f.vocab = Json::array({"a", "b", "c"});
       },
       "invalid model: vocabulary is smaller than the model's vocab size"},
      {"28 bytes against 30", [](AssetFiles &f) { f.embedding.resize(28); },
       "invalid model: embedding.f16 has 28 bytes, expected 30"},
      {"31 bytes against 30", [](AssetFiles &f) { f.embedding.resize(31); },
       "invalid model: embedding.f16 has 31 bytes, expected 30"},
      {"validation before the vocabulary",
       [](AssetFiles &f) {
         f.meta["decode_width"] = 0;
         f.vocab = Json::array();
       },
       "invalid model: model metadata has invalid decode geometry"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    AssetFiles files = smallAssets();
    c.change(files);
    if (!c.message) {
      EXPECT_NO_THROW(build(files));
      continue;
    }
    try {
      build(files);
      ADD_FAILURE() << "built";
    } catch (const SaylaError &error) {
      EXPECT_EQ(error.what(), *c.message);
    }
  }
}

TEST(AssetsTests, JSONErrorsKeepTheirType) {
  AssetFiles files = smallAssets();
  // Broken syntax and a wrong element type both have to arrive as the JSON library's exceptions,
  // not wrapped in a SaylaError, because callers can tell the two families apart by type.
  EXPECT_THROW(Assets::fromBytes(bytesOf("{"), bytesOf(files.vocab.dump()), files.embedding),
               nlohmann::json::exception);
  EXPECT_THROW(Assets::fromBytes(bytesOf(files.meta.dump()), bytesOf("[1, 2]"), files.embedding),
               nlohmann::json::exception);
}

TEST(AssetsTests, LoadsTheFolderWithTheEmbeddingMapped) {
  modelwriter::ScratchFolder folder;
  speechmodels::writeSpeechModel(folder.path());
  const Assets assets = Assets::load(folder.path());
  EXPECT_EQ(assets.vocabulary, speechmodels::kSpeechVocabulary);
  EXPECT_EQ(assets.embedding.size(), 10u);
  EXPECT_EQ(assets.embedding[0], 0x3c00); // "▁to" reads 1 in its first value
  // Checks the mapping on a second MappedFile for the same path, as the bundle's embedding is
  // examined here only through its values.
  EXPECT_TRUE(MappedFile(folder / "embedding.f16").isMapped());

  // Removed only after the successful load, so that the missing vocabulary is the one difference
  // between the two loads.
  std::filesystem::remove(folder / "vocab.json");
  EXPECT_THROW(Assets::load(folder.path()), std::filesystem::filesystem_error);
}

} // namespace
} // namespace vkl::sayla
