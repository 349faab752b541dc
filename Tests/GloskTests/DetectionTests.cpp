/*
 * Checks detection from text to graded answer, and loading from memory and from a folder, on tiny
 * models whose weights are only one bias per label. As the text adds nothing to such scores, the
 * biases alone fix the ranking and the margin, which leaves text length, script and allowed labels
 * to be varied one at a time. Most tests go through build(), which serialises a model and loads it
 * back, so parsing is exercised as well; DirectoryLoading does the same through real files. The
 * last test pins the constants the model descriptor declares.
 */
#include "Glosk/Glosk.hpp"
#include "Glosk/GloskError.hpp"
#include "Glosk/GloskModel.hpp"

#include "TinyModels.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vkl::glosk {
namespace {

using testing::biasOnlyModel;
using testing::TinyModel;

// The bytes are a local that is gone on return, so the Glosk handed back must not point into them.
Glosk build(const TinyModel &m) {
  const auto bytes = m.weightBytes();
  return Glosk::fromMemory(m.metadataJSON(), bytes);
}

// Two Latin-script languages whose bias gap gives the chosen margin; the text does not matter.
Glosk withGap(float gap) { return build(biasOnlyModel({"en", "de"}, {0, -gap})); }

// ln(19) as a float32: probabilities 0.95 and 0.05, a margin of 0.9.
constexpr float kGapForMargin09 = 2.944438934326172f;
// The float32 gaps on either side of a margin of 0.12.
constexpr float kGapJustAbove012 = 0.24116206169128418f; // margin 0.1200000024
constexpr float kGapJustBelow012 = 0.24116204679012299f; // margin 0.1199999951
// With two labels the margin is tanh(gap / 2), so this gap gives about 0.1199, well clear of the
// float rounding that separates the two constants above.
constexpr float kGapFor01199 = 0.24095913767814636f;

// Length and margin both limit the grade. At margin 0.9 the steps lie at 12 scalars (likely) and
// 18 (confident); at margin 0.12 even 20 scalars stay tentative.
TEST(DetectionTests, GradesByLengthAndMargin) {
  struct Case {
    const char *name;
    float gap;
    std::string text;
    std::int64_t topK;
    Reliability reliability;
    bool tooClose;
    // The smaller of topK and the model's two labels. The margin is expected to come from the full
    // ranking, so cutting the list to one must not change the grade.
    std::size_t candidates;
  };
  // Rows come in pairs on either side of a limit. The accented row has fewer than 18 scalars but
  // more than 18 bytes, so counting bytes would wrongly grade it confident.
  const Case cases[] = {
      {"18 scalars, margin 0.9", kGapForMargin09, "abcdefghijklmnopqr", 3, Reliability::confident,
       false, 2},
      {"17 scalars, margin 0.9", kGapForMargin09, "abcdefghijklmnopq", 3, Reliability::likely,
       false, 2},
      {"12 scalars, margin 0.9", kGapForMargin09, "abcdefghijkl", 3, Reliability::likely, false, 2},
      {"11 scalars, margin 0.9", kGapForMargin09, "abcdefghijk", 3, Reliability::tentative, false,
       2},
      {"length counts scalars, not bytes", kGapForMargin09, "ééééééééééééééééé", 3,
       Reliability::likely, false, 2},
      {"margin 0.12 is not too close", kGapJustAbove012, "abcdefghijklmnopqrst", 3,
       Reliability::tentative, false, 2},
      {"just below 0.12 is too close", kGapJustBelow012, "abcdefghijklmnopqrst", 3,
       Reliability::tentative, true, 2},
      {"margin 0.1199 is too close", kGapFor01199, "abcdefghijklmnopqrst", 3,
       Reliability::tentative, true, 2},
      {"topK 1 still knows the margin", kGapFor01199, "abcdefghijklmnopqrst", 1,
       Reliability::tentative, true, 1},
      {"topK 1 grades by the margin of two", kGapForMargin09, "abcdefghijklmnopqrst", 1,
       Reliability::confident, false, 1},
      {"topK 0", kGapForMargin09, "abcdefghijklmnopqrst", 0, Reliability::tentative, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Detection d = withGap(c.gap).detect(c.text, c.topK);
    EXPECT_EQ(d.reliability, c.reliability);
    EXPECT_EQ(d.isTooCloseToCall, c.tooClose);
    ASSERT_EQ(d.candidates.size(), c.candidates);
    // With topK 0 there is no first candidate to name.
    if (c.candidates > 0) {
      EXPECT_EQ(d.language(), "en");
    }
    // Latin script alone never settles the language here, so the route stays ambiguous however
    // wide the margin is.
    EXPECT_EQ(d.route.verdict, Verdict::ambiguous);
  }
}

TEST(DetectionTests, ScriptDecidesOrNarrows) {
  const Glosk latinOnly = build(biasOnlyModel({"en", "de"}, {0, -1}));
  const Glosk withCyrillic = build(biasOnlyModel({"en", "uk", "ru", "de"}, {3, 0, 1, 2}));

  // Hangul settles the answer without the scores: "ko" is returned although the model has no such
  // label, and topK 0 does not cut it away.
  for (std::int64_t topK : {0, 1, 3}) {
    SCOPED_TRACE(topK);
    const Detection korean = latinOnly.detect("안녕하세요 만나서 반갑습니다", topK);
    EXPECT_EQ(korean.candidates, (std::vector<Prediction>{{"ko", 1.0}}));
    EXPECT_EQ(korean.reliability, Reliability::confident);
    EXPECT_FALSE(korean.isTooCloseToCall);
    EXPECT_EQ(korean.route.script, Script::hangul);
  }

  // Cyrillic narrows the choice to languages this model lacks. The verdict still says narrowing,
  // which tells this case apart from text that normalises to nothing.
  const Detection noCyrillic = latinOnly.detect("Привет, как у тебя дела сегодня?", 3);
  EXPECT_TRUE(noCyrillic.candidates.empty());
  EXPECT_EQ(noCyrillic.reliability, Reliability::empty);
  EXPECT_EQ(noCyrillic.route.verdict, Verdict::narrowing);
  EXPECT_EQ(noCyrillic.language(), std::nullopt);

  // Only the Cyrillic labels the model has, in label order on equal footing; shares sum to 1.
  const Detection russian = withCyrillic.detect("Привет, как у тебя дела сегодня?", 10);
  // en (3) and de (2) have the highest biases but are ruled out by script. Between ru (1) and uk
  // (0) the shares are about 0.73 and 0.27, so ru leads although uk comes first in the labels.
  ASSERT_EQ(russian.candidates.size(), 2u);
  EXPECT_EQ(russian.candidates[0].language, "ru");
  EXPECT_EQ(russian.candidates[1].language, "uk");
  EXPECT_NEAR(russian.candidates[0].probability + russian.candidates[1].probability, 1.0, 1e-12);
  EXPECT_EQ(russian.normalized, "привет, как у тебя дела сегодня?");
}

TEST(DetectionTests, EmptyAfterNormalisation) {
  const Glosk g = build(biasOnlyModel({"en", "de"}, {0, -1}));
  // No text, only a URL, only digits and only whitespace: each must normalise to an empty string.
  for (const char *text : {"", "https://example.com/x", "12 345", "  \t "}) {
    SCOPED_TRACE(text);
    const Detection d = g.detect(text, 3);
    EXPECT_TRUE(d.normalized.empty());
    EXPECT_TRUE(d.candidates.empty());
    EXPECT_EQ(d.reliability, Reliability::empty);
    EXPECT_FALSE(d.isTooCloseToCall);
    EXPECT_EQ(d.route, (Route{Verdict::ambiguous, {}, std::nullopt}));
  }
}

TEST(DetectionTests, LatinLabelsChooseTheAllowedLanguages) {
  struct Case {
    const char *name;
    std::vector<std::string> latin;
    std::vector<std::string> languages;
    Reliability reliability;
  };
  const Case cases[] = {
      {"a subset", {"de"}, {"de"}, Reliability::confident},
      {"a code the labels lack is never a candidate", {"xx", "de"}, {"de"}, Reliability::confident},
      // The allowed set is not empty, the ranking is: tentative, not empty.
      {"no shared code leaves no candidates", {"xx"}, {}, Reliability::tentative},
      {"an empty list allows nothing", {}, {}, Reliability::empty},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // en outscores de by 5, so de can only come first when the allowed list keeps en out.
    TinyModel m = biasOnlyModel({"en", "de"}, {5, 0});
    m.latinLabels = c.latin;
    const Glosk loaded = build(m);
    // The allowed labels are found at load; a model put together from its two parts finds them
    // on every detection, and must answer alike.
    const Glosk assembled{loaded.weights, loaded.metadata, {}};
    for (const Glosk *g : {&loaded, &assembled}) {
      const Detection d = g->detect("a sentence that is long enough", 3);
      std::vector<std::string> languages;
      for (const auto &p : d.candidates) {
        languages.push_back(p.language);
      }
      EXPECT_EQ(languages, c.languages);
      EXPECT_EQ(d.reliability, c.reliability);
      // Holds with one candidate or none, where there is no runner-up to be close to.
      EXPECT_FALSE(d.isTooCloseToCall);
    }
  }
}

class DirectoryLoading : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/glosk-tests-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(DirectoryLoading, LoadsBothFilesOrFailsAsTheySay) {
  const TinyModel model = biasOnlyModel({"en", "de"}, {1, 0});
  model.writeTo(folder_);
  const Glosk g = Glosk::fromDirectory(folder_);
  EXPECT_EQ(g.metadata.labels, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(g.weights.linearBias, (std::vector<float>{1, 0}));
  EXPECT_EQ(Glosk::fromFiles(folder_ / "glosk_int8.bin", folder_ / "glosk_meta.json").weights,
            g.weights);

  // One byte short.
  std::filesystem::resize_file(folder_ / "glosk_int8.bin", 7);
  // The inner catch checks the message and rethrows, so that EXPECT_THROW can check the type and
  // also fail when nothing is thrown. The 8 bytes are two float32 biases.
  EXPECT_THROW(
      {
        try {
          Glosk::fromDirectory(folder_);
        } catch (const GloskError &e) {
          EXPECT_STREQ(e.what(), "weights file is 7 bytes, expected 8 for this metadata");
          throw;
        }
      },
      GloskError);
  std::filesystem::remove(folder_ / "glosk_int8.bin");
  EXPECT_THROW(Glosk::fromDirectory(folder_), std::system_error);

  // Restores the weights removed above, so the failures that follow can come only from the
  // metadata.
  model.writeTo(folder_);
  // 0xFF never occurs in UTF-8. The temporary stream closes at the end of the statement, so the
  // text is on disk before the load.
  std::ofstream(folder_ / "glosk_meta.json") << "{\"labels\": [\"\xFF\"]}";
  EXPECT_THROW(Glosk::fromDirectory(folder_), std::system_error);
  // Readable JSON with no labels is a GloskError, unlike the undecodable text before it.
  std::ofstream(folder_ / "glosk_meta.json") << "{\"labels\": []}";
  EXPECT_THROW(Glosk::fromDirectory(folder_), GloskError);
}

TEST(DetectionTests, MemoryModelOneByteShortFails) {
  const TinyModel m = biasOnlyModel({"en", "de", "fr"}, {1, 0, 2});
  auto bytes = m.weightBytes();
  bytes.pop_back();
  try {
    Glosk::fromMemory(m.metadataJSON(), bytes);
    ADD_FAILURE() << "accepted";
  } catch (const GloskError &e) {
    EXPECT_STREQ(e.what(), "weights file is 11 bytes, expected 12 for this metadata");
  }
}

TEST(GloskModelTests, DeclaresTheBundledFiles) {
  const GloskModel &m = GloskModel::shared();
  EXPECT_EQ(m.id(), "glosk");
  EXPECT_EQ(m.product(), "Glosk");
  EXPECT_EQ(m.revision(), "v1.0.0");
  EXPECT_EQ(m.sdkVersion(), "4.1.0");
  EXPECT_EQ(m.summary(), "On-device language identification for short text across 84 languages.");
  EXPECT_EQ(m.repo(), "velkor-labs/glosk");
  const std::vector<std::string> files{"glosk_int8.bin", "glosk_meta.json"};
  const auto table = m.files();
  EXPECT_EQ(table.size(), 4u);
  for (ModelPlatform p : kAllModelPlatforms) {
    SCOPED_TRACE(static_cast<int>(p));
    // Windows is unsupported, yet artifactFor still names the weights file for it.
    if (p == ModelPlatform::windows) {
      EXPECT_FALSE(m.supports(p));
    } else {
      EXPECT_EQ(table.at(p), files);
    }
    EXPECT_EQ(m.artifactFor(p), "glosk_int8.bin");
  }
  EXPECT_TRUE(m.runtimeFiles().empty());
  EXPECT_EQ(m.osFloor(), (OSFloor{16, 13, 16, 1, 9}));
  EXPECT_EQ(textValue(Reliability::tentative), "tentative");
}

} // namespace
} // namespace vkl::glosk
