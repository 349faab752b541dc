/*
 * Tests the C++ interface of the redactor on tiny model folders made on the spot: options,
 * placeholder numbers, label filtering, loading and downloading. A redaction holds the redacted
 * text and its items, and its restore turns placeholders back into the originals. Load errors
 * surface when a request or wait needs the model, not on creation, and a later request may
 * succeed. The download test uses a local hub that counts requests, which shows how often a file
 * was fetched.
 */
#include "Blotti/Blotti.hpp"

#include "Blotti/BlottiError.hpp"
#include "LocalHub/LocalHub.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

namespace vkl::test {
namespace {

using testsupport::TinyBlotti;
using Item = Blotti::Redaction::Item;

const std::string kWordMark = "\xE2\x96\x81";

// "▁Anna" tagged as an organisation besides "▁Jane" as a given name.
TinyBlotti withOrganisations() {
  TinyBlotti tiny;
  // Six classes are the least that can hold id 5, given to Anna. The ids in tags must match the
  // keys in labelsJSON, or a tagged word would get no label or the wrong one.
  tiny.classCount = 6;
  tiny.tags = {{kWordMark + "Jane", 4}, {kWordMark + "Anna", 5}};
  tiny.labelsJSON = R"({"id2label": {"0": "O", "4": "S-GIVEN_NAME", "5": "S-ORG"}})";
  return tiny;
}

TEST(BlottiFacadeTests, OptionsClampTheConfidence) {
  struct Case {
    const char *name;
    double given;
    double kept;
  };
  // Values that are not finite give the default 0.6, even infinity, which is not clamped to 1.
  // Finite ones are clamped to the range 0 to 1.
  const Case cases[] = {
      {"NaN", std::nan(""), 0.6},
      {"infinity", std::numeric_limits<double>::infinity(), 0.6},
      {"minus infinity", -std::numeric_limits<double>::infinity(), 0.6},
      {"below 0", -0.5, 0.0},
      {"above 1", 1.5, 1.0},
      {"inside", 0.25, 0.25},
      {"the bounds", 1.0, 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Blotti::Options(c.given).minimumConfidence, c.kept);
    EXPECT_FALSE(Blotti::Options(c.given).labels.has_value());
  }
  EXPECT_EQ(Blotti::modelRepo(), "velkor-labs/blotti");
  EXPECT_EQ(Blotti::modelRevision(), "v0.4.0");
}

TEST(BlottiFacadeTests, NumbersPlaceholdersPerLabelAndRestores) {
  TinyModel tiny;
  Blotti blotti(tiny.assets());
  const std::string text = "Jane wrote to jane@x.org and bob@y.com";
  const Blotti::Redaction redaction = blotti.redaction(text, Blotti::Options(0.6));
  // Numbers count per label in text order, so the given name and the first email both get 1.
  EXPECT_EQ(redaction.redactedText, "[GIVEN_NAME_1] wrote to [EMAIL_1] and [EMAIL_2]");
  ASSERT_EQ(redaction.items.size(), 3u);
  EXPECT_EQ(redaction.items[0], (Item{Label::givenName, "Jane", "[GIVEN_NAME_1]", 1.0, {0, 4}}));
  EXPECT_EQ(redaction.items[1].placeholder, "[EMAIL_1]");
  EXPECT_EQ(redaction.items[1].original, "jane@x.org");
  EXPECT_EQ(redaction.items[1].range, (Blotti::Redaction::Range{14, 24}));
  EXPECT_EQ(redaction.items[2].placeholder, "[EMAIL_2]");
  EXPECT_EQ(redaction.items[2].original, "bob@y.com");
  EXPECT_EQ(redaction.restore(redaction.redactedText), text);

  // The same address twice gets two numbers.
  const auto twice = blotti.redaction("a@b.org, a@b.org", Blotti::Options(0.6));
  EXPECT_EQ(twice.redactedText, "[EMAIL_1], [EMAIL_2]");
  EXPECT_EQ(twice.restore(twice.redactedText), "a@b.org, a@b.org");
}

TEST(BlottiFacadeTests, KeepsOnlyTheRequestedLabels) {
  TinyModel tiny(withOrganisations());
  Blotti blotti(tiny.assets());
  const std::string text = "Anna and Jane wrote to jane@x.org";
  struct Case {
    const char *name;
    std::optional<std::set<Label>> labels;
    std::string redacted;
  };
  // The model tags both Anna and Jane, and the label set decides which are kept. An absent set
  // means the defaults, which lack organisations, while an empty set redacts nothing; at the C
  // interface an empty list means the defaults.
  const Case cases[] = {
      {"the default set leaves organisations", std::nullopt,
       "Anna and [GIVEN_NAME_1] wrote to [EMAIL_1]"},
      {"organisations only", std::set<Label>{Label::org}, "[ORG_1] and Jane wrote to jane@x.org"},
      {"an empty set keeps nothing", std::set<Label>{}, text},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto redaction = blotti.redaction(text, Blotti::Options(0.6, c.labels));
    EXPECT_EQ(redaction.redactedText, c.redacted);
    EXPECT_EQ(redaction.items.empty(), c.redacted == text);
  }
  const auto plain = blotti.redaction("nothing to see here", Blotti::Options(0.6));
  EXPECT_EQ(plain.redactedText, "nothing to see here");
  EXPECT_TRUE(plain.items.empty());
}

TEST(BlottiFacadeTests, RangesArePositionsOfTheInputAfterCharactersOutsideTheBMP) {
  TinyModel tiny;
  Blotti blotti(tiny.assets());
  const std::string text = "\xF0\x9F\x98\x80 jane@x.org \xF0\x9F\x98\x80\xF0\x9F\x98\x80 Jane";
  const auto redaction = blotti.redaction(text, Blotti::Options(0.6));
  EXPECT_EQ(redaction.redactedText,
            "\xF0\x9F\x98\x80 [EMAIL_1] \xF0\x9F\x98\x80\xF0\x9F\x98\x80 [GIVEN_NAME_1]");
  for (const Item &item : redaction.items) {
    SCOPED_TRACE(item.placeholder);
    // substr works in bytes, so these ranges are UTF-8 offsets. The first emoji takes four bytes
    // and the space one, which puts the email at 5 to 15; in UTF-16 units, as at the C interface,
    // it would be 3 to 13.
    EXPECT_EQ(text.substr(item.range.lower, item.range.upper - item.range.lower), item.original);
  }
  EXPECT_EQ(redaction.restore(redaction.redactedText), text);
}

TEST(BlottiFacadeTests, AFailedLoadIsForgottenAndTriedAgain) {
  TinyModel tiny;
  const std::filesystem::path labels = tiny.folder() / "labels.json";
  // Hiding one file makes the folder incomplete. Both calls below must throw, so the first failure
  // may not pass for a finished load.
  std::filesystem::rename(labels, tiny.folder() / "labels.moved");
  Blotti blotti(tiny.folder().string(), std::nullopt);
  EXPECT_FALSE(blotti.isDownloaded());
  EXPECT_ANY_THROW(blotti.waitUntilLoaded());
  EXPECT_ANY_THROW(blotti.redaction("Jane", Blotti::Options(0.6)));

  // The same object must recover once the file is back: a remembered failure would make the
  // request below throw again.
  std::filesystem::rename(tiny.folder() / "labels.moved", labels);
  EXPECT_TRUE(blotti.isDownloaded());
  EXPECT_EQ(blotti.redaction("Jane wrote", Blotti::Options(0.6)).redactedText,
            "[GIVEN_NAME_1] wrote");
}

TEST(BlottiFacadeTests, ABrokenLabelFileFailsTheRequestWithTheResourceError) {
  TinyBlotti broken;
  broken.labelsJSON = R"({"id2label": {"x": "O"}})";
  TinyModel tiny(broken);
  // The label file exists but its key "x" is no class number. Creation stands outside the try
  // block because it must succeed; the error belongs to the request.
  Blotti blotti(tiny.folder().string(), std::nullopt);
  try {
    blotti.redaction("Jane", Blotti::Options(0.6));
    ADD_FAILURE() << "no error";
  } catch (const BlottiError &error) {
    EXPECT_STREQ(error.what(), "A Blotti model resource was not found.");
  }
}

TEST(BlottiFacadeTests, ConcurrentCallersShareOneDownloadAndLoad) {
  modelwriter::ScratchFolder scratch;
  testsupport::writeTinyBlotti(scratch / "model");
  LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/blotti", "v0.4.0", (scratch / "model").string());
  DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch / "cache").string();

  Blotti blotti(std::nullopt, cacheRoot);
  EXPECT_FALSE(blotti.isDownloaded());
  EXPECT_EQ(hub.requestCount(), 0u) << "creating the model fetches nothing";

  // Sized before the threads start: each caller writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<std::string> results(4);
  {
    // jthread joins in its destructor, so the end of this block waits for the four callers before
    // the results are read.
    std::vector<std::jthread> callers;
    for (std::size_t k = 0; k < results.size(); ++k)
      callers.emplace_back([&, k] {
        results[k] =
            blotti.redaction("Jane wrote to jane@x.org", Blotti::Options(0.6)).redactedText;
      });
  }
  for (const std::string &result : results)
    EXPECT_EQ(result, "[GIVEN_NAME_1] wrote to [EMAIL_1]");
  for (const char *file : {"labels.json", "blotti_tokenizer.bin", "blotti.mlmodelc/model.mil"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(hub.requestCount(LocalHub::filePath("velkor-labs/blotti", "v0.4.0", file)), 1u);
  }
  EXPECT_TRUE(blotti.isDownloaded());

  // Another object over the same cache finds everything there.
  hub.clearRequests();
  Blotti later(std::nullopt, cacheRoot);
  EXPECT_TRUE(later.isDownloaded());
  // Starts at 0 so that a final 1.0 proves the callback ran, even though nothing is fetched.
  double last = 0;
  later.download([&](double f) { last = f; });
  EXPECT_EQ(last, 1.0);
  EXPECT_EQ(hub.requestCount(), 0u);
}

} // namespace
} // namespace vkl::test
