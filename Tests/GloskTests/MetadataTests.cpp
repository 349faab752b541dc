/*
 * Checks how model metadata is parsed from JSON, what weight file size follows from it, and how
 * its errors read. A helper builds an otherwise valid object around raw fragments, so a case can
 * spoil one field and leave the rest sound. Accepted texts are compared field by field, while
 * refused ones must throw an error whose message is a fixed prefix followed by its detail.
 */
#include "Glosk/GloskError.hpp"
#include "Glosk/Metadata.hpp"

#include <gtest/gtest.h>

namespace vkl::glosk {
namespace {

constexpr const char *kPrefix = "glosk_meta.json is missing or malformed: ";

// The arguments are pasted in as JSON text, so a bare true becomes a boolean. A non-empty extra
// must bring its own leading comma.
std::string meta(const std::string &buckets, const std::string &dim, const std::string &orders,
                 const std::string &extra = "") {
  return R"({"labels": ["en", "de"], "num_buckets": )" + buckets + R"(, "dim": )" + dim +
         R"(, "ngram_orders": )" + orders + R"(, "embed_scale": 0.25)" + extra + "}";
}

TEST(MetadataTests, ReadsTheFieldsAndDefaultsLatinLabels) {
  struct Case {
    const char *name;
    std::string json;
    std::vector<std::string> latin;
  };
  // Absent and null latin_labels both fall back to the full label list; a given list is kept as it
  // stands, even with "xx", which is not among the labels.
  const Case cases[] = {
      {"latin labels absent", meta("16", "4", "[1, 2]"), {"en", "de"}},
      {"latin labels null", meta("16", "4", "[1, 2]", R"(, "latin_labels": null)"), {"en", "de"}},
      {"latin labels given",
       meta("16", "4", "[1, 2]", R"(, "latin_labels": ["de", "xx"])"),
       {"de", "xx"}},
      {"unknown keys ignored", meta("16", "4", "[1, 2]", R"(, "version": 3)"), {"en", "de"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Metadata m = Metadata::fromJSON(c.json);
    EXPECT_EQ(m.labels, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(m.numBuckets, 16);
    EXPECT_EQ(m.dimension, 4);
    EXPECT_EQ(m.ngramOrders, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(m.embeddingScale, 0.25f);
    EXPECT_EQ(m.latinLabels, c.latin);
    // One byte per embedding entry gives 64; four bytes for each of the 8 classifier weights and 2
    // biases add 40, so 104 in all.
    EXPECT_EQ(m.weightFileSize(), 16 * 4 + 4 * (2 * 4 + 2));
  }
}

TEST(MetadataTests, RefusesMalformedMetadataBeforeSizingAnything) {
  struct Case {
    const char *name;
    std::string json;
  };
  // In the last case the table of 2^61 - 1 bytes still fits, but the classifier needs 4 * (2 * dim
  // + 2) = 2^64 bytes, which would wrap to 0 in unsigned 64-bit arithmetic.
  const Case cases[] = {
      {"not JSON", "{labels"},
      {"empty text", ""},
      {"not an object", "[1, 2]"},
      {"labels missing", R"({"num_buckets": 1, "dim": 1, "ngram_orders": [1], "embed_scale": 1})"},
      {"embed_scale missing", R"({"labels": [], "num_buckets": 1, "dim": 1, "ngram_orders": []})"},
      {"bucket count true", meta("true", "4", "[1]")},
      {"bucket count with a fraction", meta("1.5", "4", "[1]")},
      {"bucket count as text", meta(R"("16")", "4", "[1]")},
      {"dim true", meta("16", "true", "[1]")},
      {"order with a fraction", meta("16", "4", "[1, 2.5]")},
      {"orders not an array", meta("16", "4", "3")},
      {"label not text", R"({"labels": ["en", 3], "num_buckets": 1, "dim": 1,
                             "ngram_orders": [1], "embed_scale": 1})"},
      {"scale as text", R"({"labels": [], "num_buckets": 1, "dim": 1, "ngram_orders": [1],
                            "embed_scale": "1"})"},
      {"latin labels not an array", meta("16", "4", "[1]", R"(, "latin_labels": "en")")},
      {"no bucket", meta("0", "4", "[1]")},
      {"negative bucket count", meta("-3", "4", "[1]")},
      {"more buckets than 32 bits index", meta("4294967296", "4", "[1]")},
      {"bucket count beyond 64 bits", meta("18446744073709551615", "4", "[1]")},
      {"negative dim", meta("16", "-1", "[1]")},
      {"negative order", meta("16", "4", "[1, -2]")},
      {"size passing 64 bits", meta("4294967295", "4294967296", "[1]")},
      {"size passing 64 bits only with the classifier", meta("1", "2305843009213693951", "[1]")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Metadata::fromJSON(c.json);
      // Reached only when nothing was thrown; it records the failure without leaving the loop, so
      // later cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const GloskError &e) {
      EXPECT_EQ(e.errorCase(), GloskError::Case::malformedMetadata);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(std::string(e.what()).rfind(kPrefix, 0), 0u) << e.what();
      EXPECT_FALSE(e.detail().empty());
      EXPECT_EQ(std::string(e.what()), kPrefix + e.detail());
    }
  }
}

TEST(MetadataTests, AcceptsTheLimitsThemselves) {
  // With dim 0 the table is empty, and just the two biases remain, 8 bytes.
  const Metadata m = Metadata::fromJSON(meta("4294967295", "0", "[0]"));
  EXPECT_EQ(m.numBuckets, 4294967295);
  EXPECT_EQ(m.weightFileSize(), 4 * 2);
}

TEST(GloskErrorTests, BundledModelMissingMessage) {
  EXPECT_STREQ(GloskError::bundledModelMissing().what(),
               "the bundled model resources are missing from the package bundle");
}

} // namespace
} // namespace vkl::glosk
