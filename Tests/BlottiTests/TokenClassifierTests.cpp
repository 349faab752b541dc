#include "Blotti/TokenClassifier.hpp"

#include "Blotti/BlottiError.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vkl::test {
namespace {

using blotti::Model;
using testsupport::TinyBlotti;

const std::string kWordMark = "\xE2\x96\x81";

bool throwsCase(const std::function<void()> &body, BlottiError::Case expected) {
  try {
    body();
  } catch (const BlottiError &error) {
    return error.errorCase() == expected;
  } catch (...) {
    return false;
  }
  return false;
}

TEST(TokenClassifierTests, ParsesLabelKeysAsSignedDecimals) {
  struct Case {
    const char *name;
    std::string json;
    std::map<std::int64_t, std::string> labels;
  };
  const Case cases[] = {
      {"plain, plus sign and a word",
       R"({"id2label": {"0": "O", "+1": "S-EMAIL", "x": "B-CITY"}})",
       {{0, "O"}, {1, "S-EMAIL"}}},
      {"negative and empty keys",
       R"({"id2label": {"-2": "S-CITY", "": "O", "3": "O"}})",
       {{-2, "S-CITY"}, {3, "O"}}},
      {"a later duplicate number replaces",
       R"({"id2label": {"1": "O", "+1": "S-SSN"}})",
       {{1, "S-SSN"}}},
      {"signs alone, spaces and overflow are skipped",
       R"({"id2label": {"+": "O", "-": "O", " 4": "O", "5 ": "O", "9223372036854775808": "O",
           "6": "O"}})",
       {{6, "O"}}},
      {"the 64-bit bounds",
       R"({"id2label": {"-9223372036854775808": "O", "99999999999": "O"}})",
       {{INT64_MIN, "O"}, {99999999999, "O"}}},
      {"other keys are ignored",
       R"({"model": "x", "id2label": {"0": "O"}, "label2id": {}})",
       {{0, "O"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Model::parseLabels(c.json), c.labels);
  }
}

TEST(TokenClassifierTests, RefusesLabelFilesWithoutUsableEntries) {
  struct Case {
    const char *name;
    std::string json;
    bool resourceMissing; // else a decoding error
  };
  const Case cases[] = {
      {"only unparsable keys", R"({"id2label": {"x": "O", "+": "O"}})", true},
      {"an empty map", R"({"id2label": {}})", true},
      {"not JSON", "id2label", false},
      {"no id2label", R"({"labels": {"0": "O"}})", false},
      {"a value that is not a text", R"({"id2label": {"0": 3}})", false},
      {"id2label not an object", R"({"id2label": ["O"]})", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool threw = false;
    try {
      Model::parseLabels(c.json);
    } catch (const BlottiError &error) {
      threw = true;
      EXPECT_TRUE(c.resourceMissing);
      EXPECT_EQ(error.errorCase(), BlottiError::Case::resourceMissing);
    } catch (const std::exception &) {
      threw = true;
      EXPECT_FALSE(c.resourceMissing) << "a decoding error passes through as it is";
    }
    EXPECT_TRUE(threw);
  }
}

TEST(TokenClassifierTests, ReconstructsTokenRangesFromACursor) {
  using Token = Tokenizer::Token;
  const std::u16string chunk = u"Jane x\u00B9 Jane";
  const std::vector<Token> tokens = {
      {1, {U'\u2581', U'J', U'a', U'n', U'e'}}, // found at 0 ..< 4
      {2, {U'\u2581'}},                         // the mark alone: empty at the cursor
      {3, {U'x'}},                              // found at 5 ..< 6
      {4, {U'1'}},                              // NFKC of U+00B9: not found, cursor stays
      {5, {}},                                  // empty token
      {6, {U'\u2581', U'J', U'a', U'n', U'e'}}, // the second "Jane", after the cursor
  };
  const std::vector<std::pair<int, int>> expected = {{0, 4}, {4, 4}, {5, 6},
                                                     {6, 6}, {6, 6}, {8, 12}};
  EXPECT_EQ(Model::reconstructOffsets(chunk, tokens), expected);

  // A character outside the Basic Multilingual Plane counts two units.
  const std::vector<Token> emoji = {{1, {U'\U0001F600'}}, {2, {U'\u2581', U'a'}}};
  EXPECT_EQ(Model::reconstructOffsets(u"\U0001F600 a", emoji),
            (std::vector<std::pair<int, int>>{{0, 2}, {3, 4}}));
}

TEST(TokenClassifierTests, ModelDecidesTheNameAndRulesTheAddresses) {
  TinyModel tiny;
  const Model model = tiny.model();
  const std::string text = "Jane wrote to jane@x.org and bob@y.com";
  const std::vector<Span> spans = model.detect(text, 0.6);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0], (Span{0, 4, "GIVEN_NAME", 1.0}));
  EXPECT_EQ(spans[1].label, "EMAIL");
  EXPECT_EQ(spans[1].start, 14);
  EXPECT_EQ(spans[1].end, 24);
  EXPECT_EQ(spans[2].label, "EMAIL");
  ASSERT_EQ(tiny.session->calls().size(), 1u) << "one chunk, one window";

  // The classifier read the masked text: the addresses were spaces, so no piece of them.
  const std::vector<int32_t> ids = tiny.session->calls()[0];
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids[0], 1) << "begin id";
  EXPECT_EQ(ids[1], tiny.id(kWordMark + "Jane"));
  EXPECT_EQ(ids[2], tiny.id(kWordMark + "wrote"));
  EXPECT_EQ(ids[3], tiny.id(kWordMark + "to"));
  EXPECT_EQ(ids[4], tiny.id(kWordMark + "and"));
  EXPECT_EQ(ids[5], 2) << "end id";
  for (std::size_t i = 6; i < ids.size(); ++i)
    ASSERT_EQ(ids[i], Model::paddingID) << i;
}

TEST(TokenClassifierTests, PhonesStayReadableAndShoutingIsTitleCased) {
  TinyModel tiny;
  const Model model = tiny.model();
  // A phone number is found by the rules but not masked: the classifier reads its digits.
  const std::vector<Span> phone = model.detect("call 415 555 0100 now", 0.6);
  ASSERT_EQ(phone.size(), 1u);
  EXPECT_EQ(phone[0].label, "PHONE");
  const std::vector<int32_t> ids = tiny.session->calls().at(0);
  EXPECT_NE(std::find(ids.begin(), ids.end(), tiny.id("4")), ids.end());

  // A shouted text is read title-cased, so "JANE" meets the piece "▁Jane".
  const std::vector<Span> shouted = model.detect("JANE WROTE", 0.6);
  EXPECT_EQ(shouted, (std::vector<Span>{{0, 4, "GIVEN_NAME", 1.0}}));
  EXPECT_EQ(tiny.session->calls().at(1)[1], tiny.id(kWordMark + "Jane"));
}

TEST(TokenClassifierTests, ThresholdsAreClampedBeforeUse) {
  // With a weak winning logit the name's probability is e/(e + 4) ≈ 0.405: kept at a threshold
  // of 0 or 0.4, dropped at 0.6 or above.
  TinyBlotti weak;
  weak.strength = 1.0f;
  TinyModel tiny(weak);
  const Model model = tiny.model();
  struct Case {
    const char *name;
    double minScore;
    bool named;
  };
  const Case cases[] = {
      {"NaN behaves like 0.6", std::nan(""), false},
      {"infinity behaves like 0.6", std::numeric_limits<double>::infinity(), false},
      {"-1 behaves like 0", -1.0, true},
      {"2 behaves like 1", 2.0, false},
      {"0.4", 0.4, true},
      {"0.6", 0.6, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Span> spans = model.detect("Jane wrote", c.minScore);
    EXPECT_EQ(!spans.empty() && spans[0].label == "GIVEN_NAME", c.named);
  }
}

TEST(TokenClassifierTests, AProbabilityEqualToTheLowThresholdKeepsItsTag) {
  // Logits 0, 0, 0, 0, 0.5 for "▁Jane": its probability, summed in class order as the model
  // does, is about 0.29, under the cap of 0.3, so the threshold itself is the low threshold.
  TinyBlotti weak;
  weak.strength = 0.5f;
  TinyModel tiny(weak);
  const Model model = tiny.model();
  double sum = 0;
  for (int k = 0; k < 4; ++k)
    sum += std::exp(0.0 - 0.5);
  sum += std::exp(0.0);
  const double probability = 1.0 / sum;
  ASSERT_LT(probability, Model::lowThresholdCap);
  EXPECT_EQ(model.detect("Jane wrote", probability),
            (std::vector<Span>{{0, 4, "GIVEN_NAME", 1.0}}));
  EXPECT_TRUE(model.detect("Jane wrote", std::nextafter(probability, 1.0)).empty());
}

TEST(TokenClassifierTests, AClassMissingFromTheLabelMapTagsOutside) {
  TinyBlotti missing;
  missing.classCount = 6;
  missing.tags = {{kWordMark + "Jane", 5}}; // id2label has 0 … 4 only
  TinyModel tiny(missing);
  EXPECT_TRUE(tiny.model().detect("Jane wrote", 0.6).empty());
  EXPECT_EQ(tiny.session->calls().size(), 1u);
}

TEST(TokenClassifierTests, RefusesOutputsOfTheWrongShapeOrKind) {
  TinyBlotti rank2;
  rank2.rank2Output = true;
  TinyModel flat(rank2);
  const Model model = flat.model();
  EXPECT_TRUE(
      throwsCase([&] { model.detect("Jane wrote", 0.6); }, BlottiError::Case::predictionFailed));
  // The rule detectors alone never reach the classifier: an empty text has no chunk.
  EXPECT_TRUE(model.detect("", 0.6).empty());
  EXPECT_EQ(flat.session->calls().size(), 1u);
}

TEST(TokenClassifierTests, RefusesAnInvalidTokenizer) {
  TinyModel tiny;
  blotti::ModelAssets assets = tiny.assets();
  assets.tokenizer.resize(10);
  EXPECT_TRUE(throwsCase([&] { Model(assets, Chunking{}); }, BlottiError::Case::resourceMissing));
  assets = tiny.assets();
  assets.labelsJSON = R"({"id2label": {"x": "O"}})";
  EXPECT_TRUE(throwsCase([&] { Model(assets, Chunking{}); }, BlottiError::Case::resourceMissing));
}

TEST(TokenClassifierTests, LongChunksRunInOverlappingWindowsAndListANameOnce) {
  // 149 words of "a" give two pieces each ("▁", "a") and "Jane" one ("▁Jane", piece 200):
  // 299 pieces, so windows [0, 254) and [190, 299), both holding the name.
  std::string text;
  for (int word = 0; word < 150; ++word) {
    text += word == 100 ? "Jane" : "a";
    text += word + 1 < 150 ? " " : "";
  }
  TinyModel tiny;
  const Model model = tiny.model(Chunking{1000, 1});
  const std::vector<Span> spans = model.detect(text, 0.6);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (Span{200, 204, "GIVEN_NAME", 1.0}));

  const auto calls = tiny.session->calls();
  ASSERT_EQ(calls.size(), 2u);
  const int32_t mark = tiny.id(kWordMark), a = tiny.id("a"), jane = tiny.id(kWordMark + "Jane");
  // The first window: begin, pieces 0 … 253, end; no padding left.
  EXPECT_EQ(calls[0][1], mark);
  EXPECT_EQ(calls[0][2], a);
  EXPECT_EQ(calls[0][201], jane) << "piece 200";
  EXPECT_EQ(calls[0][255], 2);
  // The second window starts at piece 190 and holds 109 pieces, then the end id and padding.
  EXPECT_EQ(calls[1][0], 1);
  EXPECT_EQ(calls[1][1], mark) << "piece 190";
  EXPECT_EQ(calls[1][11], jane) << "piece 200";
  EXPECT_EQ(calls[1][110], 2);
  EXPECT_EQ(calls[1][111], Model::paddingID);
}

} // namespace
} // namespace vkl::test
