/*
 * Pins down the small value types that detection and redaction build on: label names and their
 * parsing, error texts, the UTF-16 view of a string, the declared model files and regex match
 * groups. Most expectations are literal strings, offsets or counts, so a change to a label, a file
 * name or a revision has to be made here too. The text tests count in UTF-16 units and ask for an
 * empty result, not a failure, when an offset is out of range.
 */
#include "Blotti/BlottiError.hpp"
#include "Blotti/Label.hpp"
#include "Blotti/UTF16Text.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vkl {
namespace {

TEST(LabelTests, CasesKeepTheirOrderAndNames) {
  const auto &all = allLabels();
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(all.front(), Label::givenName);
  EXPECT_EQ(all.back(), Label::org);
  EXPECT_EQ(rawValue(Label::streetName), "STREET_NAME");
  EXPECT_EQ(displayName(Label::secondaryAddress), "Unit / apartment");
  EXPECT_EQ(displayName(Label::driversLicense), "Driver's license");
  EXPECT_EQ(displayName(Label::org), "Organisation");
  // The round trip proves that each raw name leads back to its own label; the set proves that no
  // two labels share a name, since a duplicate would leave fewer than 22 entries.
  std::set<std::string_view> raws;
  for (Label l : all) {
    raws.insert(rawValue(l));
    EXPECT_EQ(labelFromRawValue(rawValue(l)), l) << rawValue(l);
  }
  EXPECT_EQ(raws.size(), 22u);
}

TEST(LabelTests, DefaultSetLeavesOutOrganisations) {
  const auto &defaults = defaultEnabledLabels();
  EXPECT_EQ(defaults.size(), 21u);
  EXPECT_EQ(defaults.count(Label::org), 0u);
  EXPECT_EQ(defaults.count(Label::imei), 1u);
}

// Parsing neither folds case nor trims: a name that is off by one space gives nullopt, not the
// nearest label.
TEST(LabelTests, RawValueParsingIsExact) {
  struct Case {
    const char *name;
    std::string text;
    std::optional<Label> label;
  };
  const Case cases[] = {
      {"exact", "EMAIL", Label::email},
      {"lower case", "email", std::nullopt},
      {"hyphenated", "E-MAIL", std::nullopt},
      {"trailing space", "EMAIL ", std::nullopt},
      {"empty", "", std::nullopt},
      {"last case", "ORG", Label::org},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labelFromRawValue(c.text), c.label);
  }
}

TEST(BlottiErrorTests, MessagesAreTheCasesTexts) {
  BlottiError missing(BlottiError::Case::resourceMissing);
  BlottiError failed(BlottiError::Case::predictionFailed);
  EXPECT_STREQ(missing.what(), "A Blotti model resource was not found.");
  EXPECT_STREQ(failed.what(), "On-device PII detection failed.");
  EXPECT_EQ(missing, BlottiError(BlottiError::Case::resourceMissing));
  EXPECT_FALSE(missing == failed);
}

TEST(UTF16TextTests, SliceClampsAndRepairs) {
  // The literal is split because a hex escape swallows every hex digit after it, and c and d are
  // hex digits. The units are a = 0, b = 1, the emoji = 2 and 3, c = 4, d = 5.
  UTF16Text t("ab\xF0\x9F\x98\x80"
              "cd"); // a b 😀 c d: 6 units
  ASSERT_EQ(t.count(), 6);
  struct Case {
    const char *name;
    int start, end;
    std::string expected;
  };
  // A cut through the emoji must still give valid UTF-8. The range 0..3 takes only its first half,
  // 3..5 only its second, and in both the lone half comes out as U+FFFD (EF BF BD). Ranges that
  // are inverted or wholly outside give an empty string.
  const Case cases[] = {
      {"whole", 0, 6,
       "ab\xF0\x9F\x98\x80"
       "cd"},
      {"inverted", 5, 2, ""},
      {"empty", 3, 3, ""},
      {"negative end", -3, -1, ""},
      {"clamped both", -4, 99,
       "ab\xF0\x9F\x98\x80"
       "cd"},
      {"start past end", 9, 12, ""},
      {"lead surrogate cut", 0, 3, "ab\xEF\xBF\xBD"},
      {"trail surrogate cut", 3, 5,
       "\xEF\xBF\xBD"
       "c"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.slice(c.start, c.end), c.expected);
  }
}

TEST(UTF16TextTests, ScalarsAndWordCharacters) {
  UTF16Text t("a1\xF0\x9F\x98\x80 \xC3\xA9\xCC\x81-\xD9\xA3"); // a 1 😀 space é ◌́ - ٣
  ASSERT_EQ(t.count(), 9);
  EXPECT_EQ(t.scalar(0), U'a');
  EXPECT_EQ(t.scalar(2), std::nullopt) << "lead surrogate";
  EXPECT_EQ(t.scalar(3), std::nullopt) << "trail surrogate";
  EXPECT_EQ(t.scalar(-1), std::nullopt);
  EXPECT_EQ(t.scalar(9), std::nullopt);
  // One entry per unit. The combining accent at 6 and the Arabic-Indic digit at 8 count as word
  // characters, while both halves of the emoji, at 2 and 3, do not.
  const bool expected[] = {true, true, false, false, false, true, true, false, true};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(t.isWordChar(i), expected[i]) << "offset " << i;
  }
  EXPECT_FALSE(t.isWordChar(-1));
  EXPECT_FALSE(t.isWordChar(9));
}

// A hit is returned as a half-open pair of units. Searching for "bc" from 2 skips the hit at 1 and
// gives 4..6; a negative offset behaves like 0, and an empty needle matches nothing.
TEST(UTF16TextTests, FindComparesUnitsFromAnOffset) {
  UTF16Text t("abcabc");
  using R = std::optional<std::pair<int, int>>;
  EXPECT_EQ(t.find(std::string("bc"), 0), R({1, 3}));
  EXPECT_EQ(t.find(std::string("bc"), 2), R({4, 6}));
  EXPECT_EQ(t.find(std::string("bc"), -5), R({1, 3}));
  EXPECT_EQ(t.find(std::string(""), 0), std::nullopt);
  EXPECT_EQ(t.find(std::string("abcabcd"), 0), std::nullopt);
  EXPECT_EQ(t.find(std::string("c"), 6), std::nullopt);
  EXPECT_EQ(t.find(std::string("abc"), 4), std::nullopt) << "longer than what is left";
  EXPECT_EQ(t.find(std::string("x"), 0), std::nullopt);
}

// The byte FF cannot occur in UTF-8 and becomes one U+FFFD, so offsets count units of the repaired
// text, not of the input bytes.
TEST(UTF16TextTests, InvalidUTF8IsRepairedOnInput) {
  UTF16Text t("a\xFF"
              "b");
  EXPECT_EQ(t.text, "a\xEF\xBF\xBD"
                    "b");
  EXPECT_EQ(t.count(), 3);
  EXPECT_EQ(t.scalar(1), U'\uFFFD');
}

} // namespace
} // namespace vkl

#include "Blotti/BlottiModel.hpp"

namespace vkl {
namespace {

TEST(BlottiModelTests, DeclaresTheModelFiles) {
  const ModelDeclaration &model = BlottiModel::shared();
  EXPECT_EQ(model.id(), "blotti");
  EXPECT_EQ(model.product(), "Blotti");
  EXPECT_EQ(model.revision(), "v0.4.0");
  EXPECT_EQ(model.sdkVersion(), "4.1.0");
  EXPECT_EQ(model.summary(), "Multilingual on-device PII detection and redaction.");
  EXPECT_EQ(model.repo(), "velkor-labs/blotti");
  // The file list writes the Apple model with a trailing slash, while artifactFor returns it
  // without one, so the two strings cannot be compared directly.
  const auto files = model.files();
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(files.at(ModelPlatform::apple),
            (std::vector<std::string>{"blotti.mlmodelc/", "blotti_tokenizer.bin", "labels.json"}));
  for (auto p :
       {ModelPlatform::android, ModelPlatform::linux, ModelPlatform::windows, ModelPlatform::web}) {
    SCOPED_TRACE(std::string(textValue(p)));
    EXPECT_EQ(files.at(p),
              (std::vector<std::string>{"blotti.tflite", "blotti_tokenizer.bin", "labels.json"}));
    EXPECT_EQ(model.artifactFor(p), "blotti.tflite");
    EXPECT_TRUE(model.supports(p));
  }
  EXPECT_EQ(model.artifactFor(ModelPlatform::apple), "blotti.mlmodelc");
  EXPECT_EQ(model.artifact(), "blotti.mlmodelc");
  EXPECT_TRUE(model.runtimeFiles().empty());
  EXPECT_EQ(BlottiModel::sidecars(),
            (std::vector<std::string>{"blotti_tokenizer.bin", "labels.json"}));
  EXPECT_EQ(model.osFloor(), (OSFloor{16, 13, 16, 1, 9}));
  // The distribution repeats the declaration's repo, revision and files, and must stay equal to
  // them.
  const auto distribution = model.distribution();
  EXPECT_EQ(distribution.repo, "velkor-labs/blotti");
  EXPECT_EQ(distribution.revision, "v0.4.0");
  EXPECT_EQ(distribution.files, files);
}

} // namespace
} // namespace vkl

#include "Blotti/MatchGroup.hpp"

namespace vkl {
namespace {

// The match starts at the second character of "zab". Group 2 is optional and takes no part, which
// gives nullopt and not an empty string; indexes past the last group or below zero give nullopt as
// well.
TEST(MatchGroupTests, GivesTheTextOfParticipatingGroups) {
  auto m = builtInPattern("(a)(x)?(b)").firstUTF16Match("zab");
  ASSERT_TRUE(m);
  EXPECT_EQ(group(*m, 0), "ab");
  EXPECT_EQ(group(*m, 1), "a");
  EXPECT_EQ(group(*m, 2), std::nullopt);
  EXPECT_EQ(group(*m, 3), "b");
  EXPECT_EQ(group(*m, 4), std::nullopt);
  EXPECT_EQ(group(*m, -1), std::nullopt);
}

} // namespace
} // namespace vkl
