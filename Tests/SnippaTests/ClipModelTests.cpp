/*
 * Checks how the clip model prepares its inputs, runs its two sessions and turns their answers
 * into clips. Sentences are encoded to ids, go through the selector in batches of 16 rows, and the
 * spans built from them go through the scorer, whose values become the clip scores. Most tests put
 * scripted sessions in place of real ones; these return fixed tensors and record their calls, so a
 * test runs the model first and then inspects what it was fed. The last tests load the tiny model
 * from files, first damaged and then whole.
 */
#include "Snippa/ClipModel.hpp"

#include "Snippa/SnippaError.hpp"
#include "TinyModel.hpp"
#include "VocabWriter/VocabWriter.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace vkl::test {
namespace {

using snippa::Model;
using snippa::ModelAssets;

std::vector<std::uint8_t> vocabularyBytes() {
  return testsupport::vocabularyBytes(testsupport::TinySnippa::tinySnippaVocabulary());
}

// The model and the test share these sessions, which lets a test read the recorded calls after the
// model has run.
struct Sessions {
  std::shared_ptr<ScriptedSession> selector;
  std::shared_ptr<ScriptedSession> scorer;
};

// A width of nullopt stands for a session that reports none. By default the selector gives the
// three outputs the model asks for and the scorer gives 1 in its rows, so three sentences yield
// one clip.
Sessions scripted(
    std::optional<std::int64_t> selectorWidth, std::optional<std::int64_t> scorerWidth,
    ScriptedSession::Answer select = [](const TensorMap &) { return floatRows(3); },
    ScriptedSession::Answer score = [](const TensorMap &) { return floatRows(1, 1); }) {
  return {std::make_shared<ScriptedSession>(std::move(select), selectorWidth),
          std::make_shared<ScriptedSession>(std::move(score), scorerWidth)};
}

Model modelOver(const Sessions &sessions) {
  return Model(ModelAssets{vocabularyBytes(), sessions.selector, sessions.scorer},
               ModelPlatform::apple);
}

std::vector<std::int32_t> ints(const TensorMap &inputs, const std::string &name) {
  return inputs.at(name).int32Values().value();
}

// The row of a [16, W] input.
std::vector<std::int32_t> row(const std::vector<std::int32_t> &values, std::int64_t width,
                              std::int64_t r) {
  // Rows lie one after another, so row 2 at width 32 is the range from 64 up to, but not
  // including, 96.
  return {values.begin() + r * width, values.begin() + (r + 1) * width};
}

// A mask holds 1 for a real id and 0 for padding, so this count is the number of ids in the masked
// part.
std::int64_t ones(const std::vector<std::int32_t> &values) {
  return std::count(values.begin(), values.end(), 1);
}

// One "hello" is one piece, so the text encodes to count + 2 ids with the begin and end ids.
std::string hellos(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += i == 0 ? "hello" : " hello";
  return text;
}

TEST(SnippaEncodeTests, CutsKeepingTheEndIDLast) {
  const Tokenizer tokenizer = Tokenizer::fromBytes(vocabularyBytes()).value();
  const auto hello = static_cast<std::int32_t>(tokenizer.tokenize("hello").front().id);
  const std::int32_t bos = tokenizer.bosID, eos = tokenizer.eosID;
  struct Case {
    const char *name;
    std::string text;
    std::int64_t maximum;
    std::vector<std::int32_t> ids;
  };
  // When the ids do not fit, the tail is cut and the end id takes the last place: a maximum of 3
  // turns begin, hello, hello, end into begin, hello, end. At 1 only the end id is left, and at 0
  // or below the list is empty.
  const Case cases[] = {
      {"a maximum of 0", "hello", 0, {}},
      {"a negative maximum", "hello", -3, {}},
      {"a maximum of 1", "hello hello", 1, {eos}},
      {"a maximum of 2", "hello hello hello", 2, {bos, eos}},
      {"room for everything", "hello hello", 10, {bos, hello, hello, eos}},
      {"exactly the maximum", "hello hello", 4, {bos, hello, hello, eos}},
      {"one too many", "hello hello", 3, {bos, hello, eos}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snippa::encode(tokenizer, c.text, c.maximum), c.ids);
  }
}

TEST(SnippaClipModelTests, TwoSentencesRunNothingAndThreeRunOnceEach) {
  const Sessions sessions = scripted(32, 32);
  const Model model = modelOver(sessions);
  // A clip needs at least three sentences, so for two the model returns before it touches either
  // session.
  EXPECT_TRUE(model.clips({"hello", "world"}, std::nullopt).empty());
  EXPECT_TRUE(sessions.selector->calls().empty());
  EXPECT_TRUE(sessions.scorer->calls().empty());

  const std::vector<Clip> clips = model.clips({"hello", "world", "hello"}, std::nullopt);
  ASSERT_EQ(sessions.selector->calls().size(), 1u);
  ASSERT_EQ(sessions.scorer->calls().size(), 1u);
  const TensorMap select = sessions.selector->calls()[0];
  // The batch has 16 rows even for three sentences; the rest is padding.
  EXPECT_EQ(select.at("ids").shape(), (std::vector<std::int64_t>{16, 32}));
  EXPECT_EQ(select.at("mask").shape(), (std::vector<std::int64_t>{16, 32}));
  EXPECT_EQ(select.at("disc").shape(), (std::vector<std::int64_t>{16, 5}));
  EXPECT_EQ(select.at("disc").element(), Tensor::Element::float32);
  const std::vector<std::int32_t> mask = ints(select, "mask");
  // A one-word sentence has three ids: begin, piece, end. Rows 3 to 15 are padding and have an
  // empty mask.
  for (std::int64_t r = 0; r < 16; ++r)
    EXPECT_EQ(ones(row(mask, 32, r)), r < 3 ? 3 : 0) << "row " << r;
  // The answers come back as a list without names, so the order of this request decides which
  // tensor is read as which output.
  EXPECT_EQ(sessions.selector->askedOutputs()[0],
            (std::vector<std::string>{"saliency", "start_p", "end_p"}));

  const TensorMap score = sessions.scorer->calls()[0];
  // The scorer gets only ids and mask; the disc input belongs to the selector.
  EXPECT_EQ(score.size(), 2u);
  const std::vector<std::int32_t> scoreMask = ints(score, "mask");
  EXPECT_EQ(ones(row(scoreMask, 32, 0)), 5) << "the begin id, three pieces, the end id";
  EXPECT_EQ(ones(scoreMask), 5) << "one real row";
  EXPECT_EQ(sessions.scorer->askedOutputs()[0], (std::vector<std::string>{"score"}));

  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].sentenceIDs, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(clips[0].text, "hello world hello");
  // The clip carries the scorer's value unchanged, here the scripted 1.
  EXPECT_EQ(clips[0].score, 1.0);
}

TEST(SnippaClipModelTests, SeventeenSentencesTakeTwoSelectorRuns) {
  // The scorer answers 0 throughout, so no clip is taken, but the batches are still run and can be
  // counted.
  const Sessions sessions = scripted(
      32, 32, [](const TensorMap &) { return floatRows(3); },
      [](const TensorMap &) { return floatRows(1); });
  const Model model = modelOver(sessions);
  const std::vector<std::string> sentences(17, "why so");
  EXPECT_TRUE(model.clips(sentences, std::nullopt).empty()) << "scores of 0 are never taken";

  const std::vector<TensorMap> calls = sessions.selector->calls();
  // 17 sentences fill one batch of 16 and leave one sentence for the second.
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::int32_t> mask = ints(calls[1], "mask");
  EXPECT_EQ(ones(row(mask, 32, 0)), 4);
  EXPECT_EQ(ones(mask), 4) << "one real row and fifteen zero rows";
  const std::vector<std::int32_t> ids = ints(calls[1], "ids");
  // Skipping the first 32 values leaves the 15 padding rows, whose ids must be 0 as well as their
  // mask.
  EXPECT_EQ(std::count(ids.begin() + 32, ids.end(), 0), 15 * 32);
  const std::vector<float> disc = calls[1].at("disc").float32Values().value();
  // The first of the five disc values is the sentence's index in the whole transcript over the
  // sentence count. It does not restart with the batch: row 0 of the second batch is sentence 16,
  // hence 16/17.
  EXPECT_EQ(disc[0], static_cast<float>(16.0 / 17.0));
  EXPECT_EQ(disc[1], 1.0f) << "one hook";
  EXPECT_EQ(disc[2], 1.0f) << "one payoff";
  EXPECT_EQ(std::count(disc.begin() + 5, disc.end(), 0.0f), 15 * 5);
  const std::vector<float> first = calls[0].at("disc").float32Values().value();
  // Five values a row put the first value of row 3 at index 15.
  EXPECT_EQ(first[5 * 3], static_cast<float>(3.0 / 17.0)) << "row 3 of the first batch";

  // All 92 spans of 3 to 10 of 17 sentences, 16 a batch.
  const std::vector<TensorMap> scored = sessions.scorer->calls();
  // Length 3 has 15 spans, length 4 has 14, and so on down to 8 for length 10, which adds up to
  // 92. Five batches hold 80 and the sixth holds the other 12.
  ASSERT_EQ(scored.size(), 6u);
  std::int64_t rows = 0;
  for (const TensorMap &call : scored) {
    const std::vector<std::int32_t> scoreMask = ints(call, "mask");
    // A row with an empty mask is padding, so counting the others gives the number of spans
    // scored.
    for (std::int64_t r = 0; r < 16; ++r)
      rows += ones(row(scoreMask, 32, r)) > 0 ? 1 : 0;
  }
  EXPECT_EQ(rows, 92);
}

TEST(SnippaClipModelTests, WidthsCutTheEncodings) {
  struct Case {
    const char *name;
    std::optional<std::int64_t> width;
    std::int64_t expectedWidth;
    std::int64_t sentenceIDs;
    std::int64_t spanIDs;
  };
  // The row width comes from the session, or is 128 when it reports none or 0. Sentences are cut
  // to 64 ids and spans to 128, or to the width if that is smaller. The texts are long enough to
  // be cut: 70 words make 72 ids for a sentence, and three sentences make 212 for the span.
  const Case cases[] = {
      {"a width of 128 cuts sentences to 64 and spans to 128", 128, 128, 64, 128},
      {"no width is 128", std::nullopt, 128, 64, 128},
      {"a width of 0 is none", 0, 128, 64, 128},
      {"a width of 40 cuts both to 40", 40, 40, 40, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Sessions sessions = scripted(c.width, c.width);
    const Model model = modelOver(sessions);
    const std::vector<std::string> sentences(3, hellos(70));
    model.clips(sentences, std::nullopt);
    ASSERT_EQ(sessions.selector->calls().size(), 1u);
    ASSERT_EQ(sessions.scorer->calls().size(), 1u);
    // The width is asked for once for each session, and only for "ids"; mask must share that
    // shape.
    EXPECT_EQ(sessions.selector->widthQueries(), (std::vector<std::string>{"ids"}));
    EXPECT_EQ(sessions.scorer->widthQueries(), (std::vector<std::string>{"ids"}));
    const std::int64_t w = c.expectedWidth;
    const TensorMap select = sessions.selector->calls()[0];
    EXPECT_EQ(select.at("ids").shape(), (std::vector<std::int64_t>{16, w}));
    const std::vector<std::int32_t> sentence = row(ints(select, "ids"), w, 0);
    EXPECT_EQ(ones(row(ints(select, "mask"), w, 0)), c.sentenceIDs);
    // The index of the last unmasked id. A cut that simply dropped the tail would leave a word
    // piece here.
    EXPECT_EQ(sentence[static_cast<std::size_t>(c.sentenceIDs - 1)], model.tokenizer().eosID)
        << "the end id stays last";

    const TensorMap score = sessions.scorer->calls()[0];
    EXPECT_EQ(score.at("ids").shape(), (std::vector<std::int64_t>{16, w}));
    const std::vector<std::int32_t> span = row(ints(score, "ids"), w, 0);
    EXPECT_EQ(ones(row(ints(score, "mask"), w, 0)), c.spanIDs);
    EXPECT_EQ(span[static_cast<std::size_t>(c.spanIDs - 1)], model.tokenizer().eosID);
    EXPECT_EQ(span[0], model.tokenizer().bosID);
  }
}

TEST(SnippaClipModelTests, OutputsOfTheWrongShapeFail) {
  // Has the right number of values for 16 rows, so that only the element type is wrong.
  const std::vector<std::int32_t> intRows(16, 1);
  // One value short of the three real rows.
  const std::vector<float> twoValues(2, 1.0f);
  struct Case {
    const char *name;
    ScriptedSession::Answer select;
    ScriptedSession::Answer score;
    bool fails;
  };
  const auto good = [](const TensorMap &) { return floatRows(3); };
  const auto goodScore = [](const TensorMap &) { return floatRows(1, 1); };
  // The selector must give exactly three outputs, while the scorer needs at least one and further
  // ones are ignored. Values have to be float32 and cover the real rows.
  const Case cases[] = {
      {"a selector with two outputs", [](const TensorMap &) { return floatRows(2); }, goodScore,
       true},
      {"a selector with four outputs", [](const TensorMap &) { return floatRows(4); }, goodScore,
       true},
      {"an int32 saliency",
       [&](const TensorMap &) {
         std::vector<Tensor> outputs = floatRows(3);
         outputs[0] = Tensor::int32(intRows, {16});
         return outputs;
       },
       goodScore, true},
      {"fewer saliencies than real rows",
       [&](const TensorMap &) {
         std::vector<Tensor> outputs = floatRows(3);
         outputs[0] = Tensor::float32(twoValues, {2});
         return outputs;
       },
       goodScore, true},
      {"a scorer with no output", good, [](const TensorMap &) { return std::vector<Tensor>{}; },
       true},
      {"an int32 score", good,
       [&](const TensorMap &) { return std::vector<Tensor>{Tensor::int32(intRows, {16})}; }, true},
      {"a scorer with two outputs reads the first", good,
       [](const TensorMap &) { return floatRows(2, 1); }, false},
      {"as many values as real rows are enough",
       [&](const TensorMap &) {
         // Three values for three sentences are accepted although the batch has 16 rows, because
         // padding rows are not read.
         std::vector<Tensor> outputs = floatRows(3);
         outputs[0] = Tensor::float32(std::vector<float>(3, 1.0f), {3});
         return outputs;
       },
       goodScore, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside the try block, so an error from the constructor cannot pass for the expected
    // prediction error.
    const Model model = modelOver(scripted(32, 32, c.select, c.score));
    if (c.fails) {
      try {
        model.clips({"a", "b", "c"}, std::nullopt);
        ADD_FAILURE() << "no error";
      } catch (const SnippaError &error) {
        EXPECT_EQ(error.errorCase(), SnippaError::Case::predictionFailed);
        EXPECT_STREQ(error.what(), "On-device clip selection failed.");
      }
    } else {
      EXPECT_EQ(model.clips({"a", "b", "c"}, std::nullopt).size(), 1u);
    }
  }
}

TEST(SnippaClipModelTests, SessionErrorsPassThrough) {
  // Throws a type that is not the model's own, to show that the model neither wraps nor replaces a
  // session's error.
  const auto boom = [](const TensorMap &) -> std::vector<Tensor> {
    throw std::runtime_error("boom");
  };
  const auto selectWell = [](const TensorMap &) { return floatRows(3); };
  struct Case {
    const char *name;
    ScriptedSession::Answer select, score;
  };
  // In the first case both sessions throw, but the selector runs first and ends the request. The
  // second lets the selector succeed so that the error comes from the scorer.
  const Case cases[] = {{"the selector", boom, boom}, {"the scorer", selectWell, boom}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Model model = modelOver(scripted(32, 32, c.select, c.score));
    try {
      model.clips({"a", "b", "c"}, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const SnippaError &) {
      ADD_FAILURE() << "the session's error was replaced";
    } catch (const std::runtime_error &error) {
      EXPECT_STREQ(error.what(), "boom");
    }
  }
}

TEST(SnippaClipModelTests, AVocabularyWithAWrongMagicIsNoModel) {
  std::vector<std::uint8_t> bytes = vocabularyBytes();
  bytes[0] = 'X';
  const Sessions sessions = scripted(32, 32);
  try {
    // The constructor itself parses the vocabulary, so the error comes before any session runs.
    Model(ModelAssets{bytes, sessions.selector, sessions.scorer}, ModelPlatform::apple);
    ADD_FAILURE() << "no error";
  } catch (const SnippaError &error) {
    EXPECT_EQ(error.errorCase(), SnippaError::Case::modelNotFound);
    EXPECT_STREQ(error.what(), "A Snippa model resource was not found.");
  }
}

// Replaces the first `from` in a file of the tiny model by `to`.
void replaceInFile(const std::filesystem::path &path, const std::string &from,
                   const std::string &to) {
  // Read and written in binary mode because the vocabulary is not text. The input is closed before
  // the same path is truncated for writing.
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::size_t at = text.find(from);
  // Without a match the file would stay intact and the case would test nothing. A failed ASSERT
  // leaves only this helper, so the calling test goes on after recording the failure.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(SnippaClipModelTests, BrokenCopiesOfTheFilesDoNotLoad) {
  using Damage = std::function<void(const std::filesystem::path &)>;
  const auto vocabulary = [](const std::filesystem::path &folder) {
    return folder / "snippa_tokenizer.bin";
  };
  struct Case {
    const char *name;
    Damage damage;
    bool notFound; // SnippaError.modelNotFound rather than the store's or the session's error
  };
  // Missing parts, a vocabulary file, a model folder or a function in the model, surface as errors
  // of the code that opens them. A vocabulary that is present but malformed is reported by the
  // model as modelNotFound. The replacement magic has the same length, so nothing else in the file
  // shifts, and one extra byte at the end is enough to reject it.
  const Case cases[] = {
      {"no vocabulary", [&](const auto &folder) { std::filesystem::remove(vocabulary(folder)); },
       false},
      {"no model folder",
       [](const auto &folder) { std::filesystem::remove_all(folder / "snippa.mlmodelc"); }, false},
      {"no score function",
       [](const auto &folder) {
         replaceInFile(folder / "snippa.mlmodelc" / "model.mil", "func score<", "func rate<");
       },
       false},
      {"no select function",
       [](const auto &folder) {
         replaceInFile(folder / "snippa.mlmodelc" / "model.mil", "func select<", "func pick<");
       },
       false},
      {"a wrong magic",
       [&](const auto &folder) { replaceInFile(vocabulary(folder), "BLTK", "PKTK"); }, true},
      {"a truncated vocabulary",
       [&](const auto &folder) { std::filesystem::resize_file(vocabulary(folder), 40); }, true},
      {"bytes after the last piece",
       [&](const auto &folder) { std::ofstream(vocabulary(folder), std::ios::app) << "x"; }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Damage is permanent, so a fresh folder is made for each case.
    const TinyClipFolder tiny;
    c.damage(tiny.folder());
    try {
      // Opening the files and building the model both stand inside the try block, since either may
      // be the step that fails.
      const Model model(tiny.assets(), ModelPlatform::apple);
      ADD_FAILURE() << "no error";
    } catch (const SnippaError &error) {
      EXPECT_TRUE(c.notFound) << error.what();
      EXPECT_EQ(error.errorCase(), SnippaError::Case::modelNotFound);
    } catch (const std::exception &error) {
      EXPECT_FALSE(c.notFound) << error.what();
    }
  }
}

TEST(SnippaClipModelTests, TheTinyModelPicksTheHotSpans) {
  const TinyClipFolder tiny;
  const ModelAssets assets = tiny.assets();
  // The width is read from the loaded model files here, not scripted.
  EXPECT_EQ(assets.selector->inputWidth("ids"), 32);
  EXPECT_EQ(assets.scorer->inputWidth("ids"), 32);
  const Model model(assets, ModelPlatform::apple);

  const std::vector<std::string> sentences = hotTranscript();
  const std::vector<ExpectedClip> expected = hotClips();
  struct Case {
    const char *name;
    std::optional<std::int64_t> limit;
    std::size_t count;
  };
  // A limit keeps the front of the same ranked list, so one list of expected clips serves the four
  // cases. A limit of 50 adds nothing beyond the four that the budget allows.
  const Case cases[] = {{"the budget", std::nullopt, 4},
                        {"a limit of 3", 3, 3},
                        {"a limit of 1", 1, 1},
                        {"a limit above the clips", 50, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Clip> clips = model.clips(sentences, c.limit);
    ASSERT_EQ(clips.size(), c.count);
    for (std::size_t i = 0; i < clips.size(); ++i) {
      SCOPED_TRACE(i);
      // Ids are the rank in the returned list, counted from 0.
      EXPECT_EQ(clips[i].id, static_cast<std::int64_t>(i));
      EXPECT_EQ(clips[i].sentenceIDs, expected[i].sentenceIDs);
      EXPECT_EQ(clips[i].text, expected[i].text);
      // The score is computed by the model, so it is compared with a tolerance, while ids and text
      // must match exactly.
      EXPECT_NEAR(clips[i].score, expected[i].score, 1e-5);
      EXPECT_DOUBLE_EQ(clips[i].estimatedDurationSec, expected[i].estimatedDurationSec);
    }
  }
}

} // namespace
} // namespace vkl::test
