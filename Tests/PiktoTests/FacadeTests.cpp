/*
 * Tests the C++ entry point that turns a text into ranked, toned suggestions. Most tests put a
 * fake session behind it, so the probabilities are chosen by hand and the recorded calls show
 * whether a prediction ran and with what inputs. The last two tests load a tiny model from disk,
 * one from a local folder and one through a local hub, to cover loading, retrying, downloading and
 * reuse of the cache.
 */
#include "Pikto/Pikto.hpp"

#include "FakeSession.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Pikto/PiktoError.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

namespace vkl::test {
namespace facade_tests {
namespace {

using testsupport::TinyPikto;

// UTF-8 bytes of U+1F44D, U+1F355 and U+1F389, the labels the tiny model is expected to rank first
// for its sample texts.
const std::string kThumbsUp = "\xF0\x9F\x91\x8D";
const std::string kPizza = "\xF0\x9F\x8D\x95";
const std::string kParty = "\xF0\x9F\x8E\x89";

// Labels "a" … "e" with these probabilities.
struct Ranked {
  // Shared with pikto so that a test can read the calls made through it. It must stay declared
  // before pikto, because members are initialized in declaration order and pikto is built from it.
  std::shared_ptr<FakeSession> session;
  Pikto pikto;
  explicit Ranked(std::vector<float> probabilities,
                  std::vector<std::string> labels = {"a", "b", "c", "d", "e"})
      : session(FakeSession::returning(std::move(probabilities))),
        pikto(fakeAssets(withLabels(std::move(labels)), session)) {}
  static TinyPikto withLabels(std::vector<std::string> labels) {
    TinyPikto tiny;
    tiny.labels = std::move(labels);
    return tiny;
  }
  // The text is fixed because the fake answers the same for any input. It only has to be
  // non-blank, or no prediction would run.
  std::vector<std::string> ids(std::int64_t limit) {
    std::vector<std::string> out;
    for (const PiktoSuggestion &s : pikto.suggestions("pizza", limit, EmojiSkinTone::default_))
      out.push_back(s.id);
    return out;
  }
};

TEST(PiktoFacadeTests, RanksByProbabilityKeepingLabelOrderForTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using Labels = std::vector<std::string>;
  struct Case {
    const char *name;
    std::vector<float> probabilities;
    std::int64_t limit;
    Labels ids;
  };
  // Ties fall back to label order: 0.2, 0.3, 0.2, 0.3, 0 gives b, d, a, c, e. NaN compares false
  // with every number, so a bare greater-than is no valid sort order and NaN needs its own place
  // at the end. Probabilities without a label are dropped even when they are the highest, like the
  // 0.9 at index 5, and labels without a probability are left out.
  const Case cases[] = {
      {"highest first", {0.1f, 0.4f, 0.2f, 0.3f, 0.0f}, 5, {"b", "d", "c", "a", "e"}},
      {"ties keep the metadata order",
       {0.2f, 0.3f, 0.2f, 0.3f, 0.0f},
       5,
       {"b", "d", "a", "c", "e"}},
      {"NaN comes last, in label order",
       {nan, 0.5f, nan, 0.1f, 0.2f},
       5,
       {"b", "e", "d", "a", "c"}},
      {"the limit keeps the first", {0.1f, 0.4f, 0.2f, 0.3f, 0.0f}, 2, {"b", "d"}},
      {"a limit above the labels gives all",
       {0.1f, 0.4f, 0.2f, 0.3f, 0.0f},
       1000,
       {"b", "d", "c", "a", "e"}},
      {"more probabilities than labels",
       {0.1f, 0.4f, 0.2f, 0.3f, 0.0f, 0.9f, 0.8f},
       10,
       {"b", "d", "c", "a", "e"}},
      {"fewer probabilities than labels", {0.1f, 0.4f}, 10, {"b", "a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Ranked ranked(c.probabilities);
    EXPECT_EQ(ranked.ids(c.limit), c.ids);
  }
  // 0.25 and 0.5 are exact in binary, so they survive the step from float to double and can be
  // compared with equality.
  Ranked exact({0.25f, 0.5f});
  const auto found = exact.pikto.suggestions("pizza", 5, EmojiSkinTone::default_);
  EXPECT_EQ(found, (std::vector<PiktoSuggestion>{{"b", "b", 0.5}, {"a", "a", 0.25}}));
}

TEST(PiktoFacadeTests, ALimitBelowOneGivesNothingAfterThePrediction) {
  // The lowest int64 checks that a negative limit is not turned into a huge unsigned count.
  for (std::int64_t limit :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(limit);
    Ranked ranked({0.5f, 0.5f});
    EXPECT_TRUE(ranked.ids(limit).empty());
    // The limit is applied to the result and does not skip the work: one prediction is still
    // recorded.
    EXPECT_EQ(ranked.session->calls().size(), 1u);
  }
}

TEST(PiktoFacadeTests, BlankTextLoadsNothing) {
  // Metadata that cannot load: any load would throw.
  TinyPikto broken;
  // The model refuses an smax below 1, so the first text that needs the model throws.
  broken.smax = 0;
  const auto session = FakeSession::returning({1});
  Pikto pikto(fakeAssets(broken, session));
  // Beyond ASCII blanks, these hold U+00A0, U+2003 and U+3000 in UTF-8. Trimming must work on code
  // points, not on single bytes.
  for (const std::string blank : {"", "  \t", "\xC2\xA0\xE2\x80\x83\n", "\xE3\x80\x80"}) {
    SCOPED_TRACE(blank);
    EXPECT_TRUE(pikto.suggestions(blank, 3, EmojiSkinTone::dark).empty());
  }
  EXPECT_TRUE(session->calls().empty());
  // Proves that the metadata really is unusable. Without this the empty answers above could also
  // come from a model that had loaded.
  EXPECT_THROW(pikto.suggestions(" x ", 3, EmojiSkinTone::dark), PiktoError);
}

TEST(PiktoFacadeTests, TrimsTheTextAndTonesTheLabels) {
  const auto session = FakeSession::returning({0.2f, 0.7f, 0.1f});
  TinyPikto tiny;
  // The first label already carries a light modifier, which the medium tone must replace. The
  // second is no modifier base, so it keeps its variation selector. With 0.2, 0.7 and 0.1 the
  // second label ranks first.
  tiny.labels = {kThumbsUp + "\xF0\x9F\x8F\xBB", "\xE2\x9D\xA4\xEF\xB8\x8F", "x"};
  Pikto pikto(fakeAssets(tiny, session));
  const auto toned = pikto.suggestions("\t pizza \n", 3, EmojiSkinTone::medium);
  ASSERT_EQ(toned.size(), 3u);
  EXPECT_EQ(toned[0].emoji, "\xE2\x9D\xA4\xEF\xB8\x8F");
  EXPECT_EQ(toned[1].emoji, kThumbsUp + "\xF0\x9F\x8F\xBD");
  // The id follows the toned label, so the same emoji in another tone has another id.
  for (const PiktoSuggestion &s : toned)
    EXPECT_EQ(s.id, s.emoji);
  (void)pikto.suggestions("pizza", 3, EmojiSkinTone::default_);
  const auto calls = session->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], calls[1]) << "the white space around the text reaches the model";
  EXPECT_EQ(pikto.suggestions("pizza", 2, EmojiSkinTone::default_)[1].emoji,
            kThumbsUp + "\xF0\x9F\x8F\xBB")
      << "default leaves the label as it is";
}

TEST(PiktoFacadeTests, RunsConcurrentlyOnOneModel) {
  Ranked ranked({0.1f, 0.4f, 0.2f, 0.3f, 0.0f});
  std::vector<std::jthread> threads;
  std::vector<std::vector<std::string>> results(8);
  // Each thread writes only its own element, and results is sized beforehand and never grows, so
  // the writes need no lock.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = ranked.ids(2); });
  // Destroying a jthread joins it. This must come before results is read.
  threads.clear();
  for (const auto &r : results)
    EXPECT_EQ(r, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(ranked.session->calls().size(), results.size());
}

// Replaces the whole file. The stream closes on return, so the text is on disk before the next
// load reads it.
void writeText(const std::filesystem::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(PiktoFacadeTests, AFailedLoadIsTriedAgain) {
  modelwriter::ScratchFolder scratch;
  const TinyPikto tiny;
  testsupport::writeTinyPikto(scratch.path(), tiny);
  nlohmann::json meta = nlohmann::json::parse(tiny.metaJSON());
  meta.erase("smax");
  writeText(scratch / "pikto_meta.json", meta.dump());

  Pikto pikto(scratch.path().string());
  // The download check passes although the metadata lacks a key: it does not look at whether the
  // content is usable.
  EXPECT_TRUE(pikto.isDownloaded());
  EXPECT_THROW(pikto.suggestions("pizza", 3, EmojiSkinTone::default_),
               nlohmann::json::out_of_range);
  writeText(scratch / "pikto_meta.json", tiny.metaJSON());
  // The same object is used again on purpose: the earlier failure must not be remembered.
  const auto found = pikto.suggestions("pizza", 3, EmojiSkinTone::default_);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].emoji, kPizza);
}

TEST(PiktoFacadeTests, SuggestsFromTheHubEndToEnd) {
  EXPECT_EQ(Pikto::modelRepo(), "velkor-labs/pikto");
  EXPECT_EQ(Pikto::modelRevision(), "v0.7.0");

  modelwriter::ScratchFolder scratch;
  testsupport::writeTinyPikto(scratch / "model");
  LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/pikto", "v0.7.0", (scratch / "model").string());
  DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch / "cache").string();

  Pikto pikto(std::nullopt, cacheRoot);
  EXPECT_FALSE(pikto.isDownloaded());
  EXPECT_TRUE(pikto.suggestions(" \t ", 3, EmojiSkinTone::default_).empty());
  EXPECT_EQ(hub.requestCount(), 0u) << "a blank text downloads nothing";

  std::vector<double> fractions;
  pikto.download([&](double f) { fractions.push_back(f); });
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(pikto.isDownloaded());
  // One request per file: the download fetched each of these once, and isDownloaded caused no
  // second fetch.
  for (const char *file : {"pikto_meta.json", "pikto_tokenizer.bin", "pikto.mlmodelc/model.mil"})
    EXPECT_EQ(hub.requestCount(LocalHub::filePath("velkor-labs/pikto", "v0.7.0", file)), 1u)
        << file;

  const auto pizza = pikto.suggestions("Pizza tonight?", 8, EmojiSkinTone::default_);
  const auto party = pikto.suggestions("What a PARTY", 8, EmojiSkinTone::default_);
  ASSERT_EQ(pizza.size(), 8u);
  ASSERT_EQ(party.size(), 8u);
  EXPECT_EQ(pizza[0].emoji, kPizza);
  EXPECT_EQ(party[0].emoji, kParty);
  // The limit of 8 covers every label of the tiny model, so the confidences add up to 1 apart from
  // float rounding.
  double total = 0;
  for (std::size_t i = 0; i < pizza.size(); ++i) {
    EXPECT_GT(pizza[i].confidence, 0.0);
    if (i > 0) {
      EXPECT_LE(pizza[i].confidence, pizza[i - 1].confidence);
    }
    total += pizza[i].confidence;
  }
  EXPECT_NEAR(total, 1.0, 1e-5);

  const auto toned = pikto.suggestions("great", 1, EmojiSkinTone::dark);
  ASSERT_EQ(toned.size(), 1u);
  EXPECT_EQ(toned[0].emoji, kThumbsUp + "\xF0\x9F\x8F\xBF");

  // A second handle over the same cache finds the snapshot without the hub's files.
  hub.clearRequests();
  Pikto later(std::nullopt, cacheRoot);
  EXPECT_TRUE(later.isDownloaded());
  later.waitUntilLoaded();
  // Exact equality is intended: the same files and text must give the same doubles through a
  // second object.
  EXPECT_EQ(later.suggestions("Pizza tonight?", 8, EmojiSkinTone::default_), pizza);
}

} // namespace
}  // namespace facade_tests
} // namespace vkl::test
