// The worker over the real model libraries: tiny generated models served by the local hub into a
// temporary cache, then loaded from that cache offline.

#include "WorkerProcess.hpp"

#include "AudioFixtures/Files.hpp"
#include "AudioIO/AudioIO.hpp"
#include "LocalHub/LocalHub.hpp"
#include "NamoraModels/NamoraModels.hpp"
#include "SnippaModels/SnippaModels.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vkl::test {
namespace {

// The worker's speech-model revision and the clip and title models' revisions.
constexpr const char *kSpeechRevision = "v0.5.0";
constexpr const char *kOtherRevision = "v0.1.0";

// Each test gets its own temporary folder with three generated models, a hub serving them and a
// recording. The cache folder is not filled here, so a worker first has to download. Workers
// started in the same test share that cache, which lets a later offline one load what an earlier
// one fetched.
class RealModelTests : public ::testing::Test {
protected:
  void SetUp() override {
    const std::filesystem::path root = folder_.path();
    speechmodels::writeSpeechModel(root / "sayla");
    testsupport::writeTinySnippa(root / "snippa");
    // The returned snapshot also carries the title and description that the title request is
    // expected to answer with.
    title_ = writeNamoraSnapshot(root / "namora");
    recording_ = folder_.file("bursts.wav");
    AudioIO::writeWAV(speechmodels::toneBursts({1.0, 3.0}, 0.3, 5.0), 16000, 1, recording_);
    std::filesystem::create_directories(root / "hub");
    hub_ = std::make_unique<LocalHub>((root / "hub").string());
    hub_->addFolder("velkor-labs/sayla", kSpeechRevision, (root / "sayla").string());
    hub_->addFolder("velkor-labs/snippa", kOtherRevision, (root / "snippa").string());
    hub_->addFolder("velkor-labs/namora", kOtherRevision, (root / "namora").string());
  }

  // The hub's address is given even to an offline worker, so that a request it should not make
  // would reach the hub and be counted.
  std::unique_ptr<WorkerProcess> start(bool offline) {
    Environment environment = {{"VANTIRO_VELKOR_CACHE", folder_.file("cache")},
                               {"VKL_TEST_HUB_BASE", hub_->url()}};
    // The variable is left out altogether for an online worker, not set to another value.
    if (offline)
      environment["VANTIRO_VELKOR_OFFLINE"] = "1";
    return std::make_unique<WorkerProcess>(hubWorkerPath(), environment);
  }

  // Sentences of the sort the clip model selects from.
  static nlohmann::json sentences() {
    // The sentences follow each other without gaps, 4 s each: 0 to 4, 4 to 8 and so on up to 20.
    nlohmann::json list = nlohmann::json::array();
    const char *texts[] = {"so why hot", "cold cold", "hot hot hot", "why so cold", "hot"};
    double start = 0;
    for (const char *text : texts) {
      list.push_back({{"start", start}, {"end", start + 4}, {"text", text}});
      start += 4;
    }
    return list;
  }

  // Checks a transcription of the two tone bursts and its progress lines.
  void expectToneWords(WorkerProcess &worker, const nlohmann::json &answer) {
    // An ASSERT returns from this helper alone, and the calling test runs on after it. The helper
    // has to stay void for ASSERT to compile.
    ASSERT_EQ(answer.at("ok"), true) << answer;
    const nlohmann::json &words = answer.at("result").at("words");
    ASSERT_EQ(words.size(), 2u) << words;
    const double starts[] = {1.0, 3.0};
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      std::string text = words[i].at("text").get<std::string>();
      // A leading space is dropped before comparing; the word itself must match exactly.
      text.erase(0, text.find_first_not_of(' '));
      EXPECT_EQ(text, speechmodels::kToneWord);
      EXPECT_NEAR(words[i].at("start").get<double>(), starts[i], 0.1);
    }
    EXPECT_FALSE(answer.at("result").at("sentences").empty());
    // The first and last markers are checked, so markers of earlier requests must have been taken
    // before the transcription is called. Otherwise the front one could belong to another
    // operation.
    const std::vector<std::string> markers = worker.takeMarkers();
    ASSERT_FALSE(markers.empty());
    EXPECT_EQ(markers.front(), "VANTIRO_ASR stage loading");
    EXPECT_EQ(markers.back(), "VANTIRO_NATIVE_ASR 1.0");
  }

  // Counts the hub's requests whose path names both the speech model and the revision; requests
  // for the other two models don't match.
  std::size_t requestsFor(const std::string &revision) const {
    std::size_t count = 0;
    for (const LocalHub::Request &request : hub_->requests())
      if (request.path.find("velkor-labs/sayla") != std::string::npos &&
          request.path.find(revision) != std::string::npos)
        ++count;
    return count;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the hub that
  // serves files from it.
  fixtures::TemporaryFolder folder_;
  std::unique_ptr<LocalHub> hub_;
  NamoraSnapshot title_;
  std::string recording_;
};

TEST_F(RealModelTests, OnlineTheModelsDownloadAtTheWorkersRevisionsThenLoadOfflineFromTheCache) {
  {
    // This worker lives in a block of its own and is waited for, so the cache is complete and no
    // longer in use when the offline worker starts.
    auto worker = start(false);
    const nlohmann::json transcribed =
        worker->call("t", {{"operation", "transcribe"}, {"source", recording_}});
    expectToneWords(*worker, transcribed);
    // The first request in a new process finds no model in memory.
    EXPECT_EQ(transcribed.at("result").at("modelWasLoaded"), false);
    EXPECT_GT(requestsFor(kSpeechRevision), 0u);
    EXPECT_EQ(requestsFor("v0.4.0"), 0u) << "the command-line program's revision is not asked for";

    const nlohmann::json titled = worker->call("n", {{"operation", "title"}, {"text", "a talk"}});
    ASSERT_EQ(titled.at("ok"), true) << titled;
    EXPECT_EQ(titled.at("result"),
              (nlohmann::json{{"title", title_.title}, {"description", title_.description}}));

    const nlohmann::json selected =
        worker->call("s", {{"operation", "select"}, {"sentences", sentences()}, {"limit", 2}});
    ASSERT_EQ(selected.at("ok"), true) << selected;
    // Still false although this worker has already transcribed and titled: the clip models are
    // loaded separately from the other two.
    EXPECT_EQ(selected.at("result").at("modelWasLoaded"), false);
    EXPECT_LE(selected.at("result").at("clips").size(), 2u);
    worker->closeInput();
    EXPECT_EQ(worker->waitForExit(), 0);
  }

  // Forgets the requests of the downloads, so the count of 0 checked later covers the offline
  // worker alone.
  hub_->clearRequests();
  auto offline = start(true);
  struct Case {
    const char *name;
    nlohmann::json request;
  };
  // The warm-ups come first, so the later operations meet loaded models. A warm-up that names no
  // model is the one for snippa.
  const Case cases[] = {
      {"warm up sayla", {{"operation", "warmup"}, {"model", "sayla"}}},
      {"warm up namora", {{"operation", "warmup"}, {"model", "namora"}}},
      {"warm up snippa", {{"operation", "warmup"}}},
      {"select", {{"operation", "select"}, {"sentences", sentences()}}},
      {"title", {{"operation", "title"}, {"text", "another talk"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json answer = offline->call("o", c.request);
    EXPECT_EQ(answer.at("ok"), true) << answer;
  }
  // Discards the markers gathered during the cases above, so that expectToneWords sees those of
  // the transcription alone.
  offline->takeMarkers();
  const nlohmann::json transcribed =
      offline->call("t", {{"operation", "transcribe"}, {"source", recording_}});
  expectToneWords(*offline, transcribed);
  EXPECT_EQ(transcribed.at("result").at("modelWasLoaded"), true) << "loaded by the warm-up";
  EXPECT_EQ(hub_->requestCount(), 0u) << "offline, nothing reaches the hub";

  // The released program finds the same snapshots.
  WorkerProcess released(releasedWorkerPath(), {{"VANTIRO_VELKOR_CACHE", folder_.file("cache")},
                                                {"VANTIRO_VELKOR_OFFLINE", "1"}});
  expectToneWords(released,
                  released.call("r", {{"operation", "transcribe"}, {"source", recording_}}));
  EXPECT_EQ(released.call("n", {{"operation", "title"}, {"text", "x"}}).at("ok"), true);
}

// With nothing cached and no download allowed, each request must name the model it lacks. One
// worker answers all six, so a failure must not end it or change the next answer.
TEST_F(RealModelTests, OfflineWithAnEmptyCacheEveryOperationFailsWithItsModelsMessage) {
  auto worker = start(true);
  struct Case {
    const char *name;
    nlohmann::json request;
    const char *error;
  };
  const Case cases[] = {
      {"warm up sayla",
       {{"operation", "warmup"}, {"model", "sayla"}},
       "Bundled Sayla model is missing"},
      {"warm up namora",
       {{"operation", "warmup"}, {"model", "namora"}},
       "Bundled Namora model is missing"},
      {"warm up snippa", {{"operation", "warmup"}}, "Bundled Snippa models are missing"},
      {"transcribe",
       {{"operation", "transcribe"}, {"source", recording_}},
       "Bundled Sayla model is missing"},
      {"title", {{"operation", "title"}, {"text", "t"}}, "Bundled Namora model is missing"},
      {"select",
       {{"operation", "select"}, {"sentences", sentences()}},
       "Bundled Snippa models are missing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json answer = worker->call("e", c.request);
    // The whole object is compared, so an additional field in a failure would also be noticed.
    EXPECT_EQ(answer, (nlohmann::json{{"id", "e"}, {"ok", false}, {"error", c.error}}));
  }
  EXPECT_EQ(hub_->requestCount(), 0u);
  // A failed lookup must not leave a speech model folder behind in the cache.
  EXPECT_FALSE(std::filesystem::exists(folder_.file("cache") + "/velkor-models/velkor-labs/sayla"));
}

// The good request reports the model as already loaded, and only the failed one came before it.
// The model must therefore be loaded for the bad recording too, and kept when reading that fails.
TEST_F(RealModelTests, AnUnreadableRecordingFailsWithTheSpeechModelsMessageAndKeepsTheModel) {
  auto worker = start(false);
  const std::string notAudio = folder_.file("notes.wav");
  fixtures::writeFile(notAudio, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
  const nlohmann::json failed =
      worker->call("bad", {{"operation", "transcribe"}, {"source", notAudio}});
  EXPECT_EQ(failed.at("ok"), false);
  EXPECT_FALSE(failed.at("error").get<std::string>().empty());
  // Drops whatever the failed request reported, since expectToneWords expects the first marker to
  // come from the good one.
  worker->takeMarkers();
  const nlohmann::json good =
      worker->call("good", {{"operation", "transcribe"}, {"source", recording_}});
  expectToneWords(*worker, good);
  EXPECT_EQ(good.at("result").at("modelWasLoaded"), true);
}

} // namespace
} // namespace vkl::test
