// The four operations and the model state between requests, on the worker's test build over
// stand-in models (Tests/Support/WorkerPrograms/FakeModels.hpp), through its pipes.

#include "WorkerProcess.hpp"

#include "AudioFixtures/Files.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vkl::test {
namespace {

// Each test gets its own folder, which holds the event log and the recordings. Tests compare the
// events taken after a request with the loads and runs that request should have caused.
class OperationsTests : public ::testing::Test {
protected:
  // A fake worker whose model events go to this test's log.
  std::unique_ptr<WorkerProcess> start(Environment environment = {}) {
    // Set on the test's own copy of the environment, after the caller's entries, so this path
    // wins.
    environment["VKL_FAKE_LOG"] = log();
    return std::make_unique<WorkerProcess>(fakeWorkerPath(), environment);
  }
  std::string log() const { return folder_.file("events.log"); }
  // The model events since the last call, without the clip model object's creation at start
  // (which comes at a moment of the worker's own).
  std::vector<std::string> takeEvents() {
    // Filters after reading, so creation events still count as seen and do not turn up in a later
    // call.
    std::vector<std::string> events = takeAllEvents();
    std::erase_if(events, [](const std::string &event) { return event.starts_with("create "); });
    return events;
  }
  // Reads the whole log again and returns the lines past seen_: with 2 lines seen and 4 in the
  // file, it returns the last two and remembers 4. This relies on the log only growing, also when
  // a test starts several workers one after another. A log that does not exist yet gives an empty
  // list.
  std::vector<std::string> takeAllEvents() {
    std::ifstream file(log());
    std::vector<std::string> all;
    for (std::string line; std::getline(file, line);)
      all.push_back(line);
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  // A transcription script for the fake speech model.
  std::string recording(const nlohmann::json &script) {
    // The counter gives each script of a test its own name, starting with recording-1.json.
    const std::string path = folder_.file("recording-" + std::to_string(++recordings_) + ".json");
    // The temporary stream closes here, so the file is complete before its path is handed out.
    std::ofstream(path) << script.dump();
    return path;
  }

  fixtures::TemporaryFolder folder_;
  // Number of log lines already returned, counted across all workers of the test.
  std::size_t seen_ = 0;
  int recordings_ = 0;
};

using Events = std::vector<std::string>;

TEST_F(OperationsTests, StartCreatesTheClipModelObjectWithTheCacheRootAndLoadsNothing) {
  struct Case {
    const char *name;
    // No value leaves the variable unset, while an empty string sets it to nothing. The events
    // tell them apart as (none) and [].
    std::optional<std::string> cache;
    const char *event;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "create snippa (none) cpuAndNeuralEngine"},
      {"set but empty", "", "create snippa [] cpuAndNeuralEngine"},
      {"a folder", "/some/cache", "create snippa [/some/cache] cpuAndNeuralEngine"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = start({{"VANTIRO_VELKOR_CACHE", c.cache}});
    // Warming up sayla gives the log a load that must name the same cache root. No snippa download
    // may appear beside it, which shows that creating the clip model object loads nothing.
    EXPECT_EQ(worker->call("w", {{"operation", "warmup"}, {"model", "sayla"}}).at("ok"), true);
    worker->closeInput();
    // The creation is logged at a time of the worker's own choosing, so the events are read only
    // after the exit, when the log is complete.
    EXPECT_EQ(worker->waitForExit(), 0);
    EXPECT_EQ(takeAllEvents(), (Events{c.event, std::string("load sayla ") +
                                                    (c.cache ? "[" + *c.cache + "]" : "(none)")}));
  }
}

TEST_F(OperationsTests, WarmupPreparesEachModelOnce) {
  auto worker = start();
  const nlohmann::json first = worker->call("1", {{"operation", "warmup"}});
  EXPECT_EQ(first.at("ok"), true);
  EXPECT_EQ(first.at("result").at("ready"), true);
  EXPECT_GE(first.at("result").at("preparationSeconds").get<double>(), 0);
  // Just ready and preparationSeconds.
  EXPECT_EQ(first.at("result").size(), 2u);
  EXPECT_EQ(takeEvents(), Events{"download snippa"}) << "the default warm-up model is snippa";

  // The steps share one worker and depend on their order, since each builds on the models that
  // earlier ones prepared.
  struct Step {
    const char *name;
    nlohmann::json request;
    Events events;
  };
  // Model names match case-sensitively, and a name that is not recognized falls back to the clip
  // model. That one is ready by then, so "Sayla" and "pikto" cause no event, while "sayla" causes
  // a load. The first warm-up of namora also runs one generation on a fixed text.
  const Step steps[] = {
      {"snippa again", {{"operation", "warmup"}, {"model", "snippa"}}, {}},
      {"sayla differing in case warms the clip model",
       {{"operation", "warmup"}, {"model", "Sayla"}},
       {}},
      {"sayla", {{"operation", "warmup"}, {"model", "sayla"}}, {"load sayla (none)"}},
      {"sayla again", {{"operation", "warmup"}, {"model", "sayla"}}, {}},
      {"namora with one generation",
       {{"operation", "warmup"}, {"model", "namora"}},
       {"load namora 96 (none)", "generate A conversation about ideas."}},
      {"namora again runs no generation", {{"operation", "warmup"}, {"model", "namora"}}, {}},
      {"an unknown model is the clip model", {{"operation", "warmup"}, {"model", "pikto"}}, {}},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    const nlohmann::json answer = worker->call(step.name, step.request);
    EXPECT_EQ(answer.at("ok"), true) << answer;
    EXPECT_EQ(answer.at("result").at("ready"), true);
    EXPECT_EQ(takeEvents(), step.events);
  }
  EXPECT_TRUE(worker->markers().empty()) << "warm-ups write no markers";
}

TEST_F(OperationsTests, AFailedLoadIsRetriedByTheNextRequestThatNeedsTheModel) {
  // Each listed event fails the first time only, so the same request succeeds when it is sent
  // again.
  auto worker = start({{"VKL_FAKE_FAILING", "load sayla,load namora,download snippa"}});
  struct Case {
    const char *name;
    nlohmann::json request;
    const char *error;
    Events events;
  };
  const Case cases[] = {
      {"speech",
       {{"operation", "warmup"}, {"model", "sayla"}},
       "fake load sayla failed",
       {"load sayla (none)"}},
      {"title",
       {{"operation", "title"}, {"text", "t"}},
       "fake load namora failed",
       {"load namora 96 (none)"}},
      {"clips", {{"operation", "select"}}, "fake download snippa failed", {"download snippa"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json failed = worker->call("f", c.request);
    // Comparing the whole answer shows that a failed load is reported under the request's own id
    // with the model's message, and with no result beside it.
    EXPECT_EQ(failed, (nlohmann::json{{"id", "f"}, {"ok", false}, {"error", c.error}}));
    EXPECT_EQ(takeEvents(), c.events);
    const nlohmann::json retried = worker->call("r", c.request);
    EXPECT_EQ(retried.at("ok"), true) << retried;
    // Only the first event is compared, because a title or select request goes on to use the model
    // once it is loaded. The repeated load event proves that the failure was not remembered as
    // success.
    EXPECT_EQ(takeEvents().front(), c.events.front()) << "loaded again";
  }
  // A select whose model failed to load wrote the loading marker; the retry does again.
  EXPECT_EQ(worker->markers(),
            (std::vector<std::string>{"VANTIRO_SELECTION loading", "VANTIRO_SELECTION loading",
                                      "VANTIRO_SELECTION selecting"}));
}

// Loading and the warm-up generation are separate steps. When the generation fails, the request
// fails, but the loaded model is kept and the next warm-up succeeds without generating anything.
TEST_F(OperationsTests, AFailedWarmupGenerationKeepsTheLoadedTitleModel) {
  auto worker = start({{"VKL_FAKE_FAILING", "generate"}});
  const nlohmann::json failed = worker->call("w1", {{"operation", "warmup"}, {"model", "namora"}});
  EXPECT_EQ(failed.at("error"), "fake generate failed");
  EXPECT_EQ(takeEvents(),
            (Events{"load namora 96 (none)", "generate A conversation about ideas."}));
  const nlohmann::json again = worker->call("w2", {{"operation", "warmup"}, {"model", "namora"}});
  EXPECT_EQ(again.at("ok"), true);
  EXPECT_EQ(takeEvents(), Events{}) << "kept loaded, and no second warm-up generation";
  const nlohmann::json title = worker->call("t", {{"operation", "title"}, {"text", "Ideas"}});
  // The description counts the characters of the text, 5 for "Ideas".
  EXPECT_EQ(title.at("result"),
            (nlohmann::json{{"title", "Title of Ideas"}, {"description", "5 characters"}}));
  EXPECT_EQ(takeEvents(), Events{"generate Ideas"});
}

TEST_F(OperationsTests, TitleLoadsOnceWithoutAWarmupGenerationAndDescribesTheEmptyTextWhenAbsent) {
  auto worker = start({{"VKL_FAKE_FAILING", "generate"}});
  const nlohmann::json failed = worker->call("1", {{"operation", "title"}, {"text", "x"}});
  EXPECT_EQ(failed.at("error"), "fake generate failed");
  // The only generation is the one for the request's own text. The fixed warm-up text does not
  // appear, as a title request does not warm the model up.
  EXPECT_EQ(takeEvents(), (Events{"load namora 96 (none)", "generate x"}));
  const nlohmann::json empty = worker->call("2", {{"operation", "title"}});
  // An absent text is treated as an empty one, so the title has nothing after "Title of " and the
  // count is 0.
  EXPECT_EQ(empty.at("result"),
            (nlohmann::json{{"title", "Title of "}, {"description", "0 characters"}}));
  EXPECT_EQ(takeEvents(), Events{"generate "}) << "the model stayed loaded after the failure";
  EXPECT_TRUE(worker->markers().empty());
}

TEST_F(OperationsTests, TranscribeWithoutASourceLoadsTheModelAndTheNextReportsItLoaded) {
  auto worker = start();
  const nlohmann::json missing = worker->call("m", {{"operation", "transcribe"}});
  EXPECT_EQ(missing,
            (nlohmann::json{{"id", "m"}, {"ok", false}, {"error", "Missing audio source"}}));
  // The source is checked only after the model is loaded, so even this refused request writes the
  // loading marker and causes the load.
  EXPECT_EQ(worker->takeMarkers(), std::vector<std::string>{"VANTIRO_ASR stage loading"});
  EXPECT_EQ(takeEvents(), Events{"load sayla (none)"});

  // The third word ends at 1.75, before its start at 2.0, to test how such times are handled. The
  // small progress value tests how numbers are printed in markers.
  const std::string source =
      recording({{"text", "Hello there. Bye"},
                 {"words", {{" Hello", 0.5, 1.0}, {" there.", 1.0, 1.5}, {" Bye", 2.0, 1.75}}},
                 {"progress", {0.0, 0.25, 0.00005, 1.0}},
                 {"processingTime", 0.125}});
  const nlohmann::json answer =
      worker->call("t", {{"operation", "transcribe"}, {"source", source}});
  ASSERT_EQ(answer.at("ok"), true) << answer;
  EXPECT_EQ(takeEvents(), Events{"transcribe " + source + " 0"}) << "no phrases, no second load";
  // The loading stage is announced although the model is already loaded. Whole numbers keep their
  // ".0", and 0.00005 is printed as 5e-05.
  EXPECT_EQ(worker->takeMarkers(),
            (std::vector<std::string>{"VANTIRO_ASR stage loading", "VANTIRO_ASR stage transcribing",
                                      "VANTIRO_NATIVE_ASR 0.0", "VANTIRO_NATIVE_ASR 0.25",
                                      "VANTIRO_NATIVE_ASR 5e-05", "VANTIRO_NATIVE_ASR 1.0"}));
  const nlohmann::json &result = answer.at("result");
  EXPECT_EQ(result.at("modelWasLoaded"), true);
  EXPECT_EQ(result.at("text"), "Hello there. Bye");
  EXPECT_EQ(result.at("processingSec"), 0.125);
  // "words" keeps a word's own end before its start; the sentences use its start instead.
  EXPECT_EQ(result.at("words"),
            (nlohmann::json{{{"text", " Hello"}, {"start", 0.5}, {"end", 1.0}},
                            {{"text", " there."}, {"start", 1.0}, {"end", 1.5}},
                            {{"text", " Bye"}, {"start", 2.0}, {"end", 1.75}}}));
  // Words are joined up to the one that ends in a full stop, and the outer spaces are removed: "
  // Hello" and " there." give "Hello there." from 0.5 to 1.5. "Bye" forms its own sentence, and
  // its end is raised from 1.75 to its start, 2.0.
  EXPECT_EQ(result.at("sentences"),
            (nlohmann::json{{{"text", "Hello there."}, {"start", 0.5}, {"end", 1.5}},
                            {{"text", "Bye"}, {"start", 2.0}, {"end", 2.0}}}));
  // Measured times differ from run to run, so only their type and sign can be checked.
  for (const char *key :
       {"modelLoadSeconds", "transcriptionWallSeconds", "postprocessingSeconds", "workerSeconds"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(result.at(key).is_number());
    EXPECT_GE(result.at(key).get<double>(), 0);
  }
  // The worker's total includes the transcription, so it can never be the smaller of the two.
  EXPECT_GE(result.at("workerSeconds").get<double>(),
            result.at("transcriptionWallSeconds").get<double>());
  // The five values checked one by one and the four timings make up all nine keys.
  EXPECT_EQ(result.size(), 9u);
}

TEST_F(OperationsTests, AFailedTranscriptionKeepsTheSpeechModel) {
  auto worker = start();
  const nlohmann::json first = worker->call(
      "1", {{"operation", "transcribe"}, {"source", folder_.file("no-such-recording")}});
  EXPECT_EQ(first.at("error"), "cannot open the recording " + folder_.file("no-such-recording"));
  // The transcribing marker is written before the recording is opened, so it appears even though
  // opening fails.
  EXPECT_EQ(worker->takeMarkers(), (std::vector<std::string>{"VANTIRO_ASR stage loading",
                                                             "VANTIRO_ASR stage transcribing"}));
  const nlohmann::json second =
      worker->call("2", {{"operation", "transcribe"}, {"source", recording({{"text", ""}})}});
  ASSERT_EQ(second.at("ok"), true) << second;
  EXPECT_EQ(second.at("result").at("modelWasLoaded"), true);
  // A recording without words gives empty arrays, not null or absent keys.
  EXPECT_EQ(second.at("result").at("words"), nlohmann::json::array());
  EXPECT_EQ(second.at("result").at("sentences"), nlohmann::json::array());
  const Events events = takeEvents();
  // Counts only the loads, because the log also holds the events of the transcriptions themselves.
  EXPECT_EQ(std::count(events.begin(), events.end(), "load sayla (none)"), 1);
}

TEST_F(OperationsTests, SelectMarkersAndReadiness) {
  // The first selection fails after its model was downloaded, which separates having the model
  // ready from having selected successfully.
  auto worker = start({{"VKL_FAKE_FAILING", "select"}});
  const nlohmann::json sentences = {{{"start", 0.0}, {"end", 1.0}, {"text", "A."}},
                                    {{"start", 1.0}, {"end", 2.5}, {"text", "B."}},
                                    {{"start", 2.5}, {"end", 4.0}, {"text", "C."}}};
  const nlohmann::json failed =
      worker->call("1", {{"operation", "select"}, {"sentences", sentences}});
  EXPECT_EQ(failed.at("error"), "fake select failed");
  EXPECT_EQ(worker->takeMarkers(),
            (std::vector<std::string>{"VANTIRO_SELECTION loading", "VANTIRO_SELECTION selecting"}));
  // The event gives the number of sentences and the limit, with "none" when the request has no
  // limit.
  EXPECT_EQ(takeEvents(), (Events{"download snippa", "select 3 none"}));

  const nlohmann::json answer =
      worker->call("2", {{"operation", "select"}, {"sentences", sentences}, {"limit", 2}});
  ASSERT_EQ(answer.at("ok"), true) << answer;
  EXPECT_EQ(worker->takeMarkers(), std::vector<std::string>{"VANTIRO_SELECTION selecting"})
      << "ready since the first request, though its selection failed";
  EXPECT_EQ(takeEvents(), Events{"select 3 2"});
  const nlohmann::json &result = answer.at("result");
  EXPECT_EQ(result.at("modelWasLoaded"), true);
  // The clip covers all three sentences, so it runs from the start of the first, 0.0, to the end
  // of the last, 4.0.
  EXPECT_EQ(result.at("clips"),
            (nlohmann::json{{{"start", 0.0}, {"end", 4.0}, {"text", "A. B. C."}, {"score", 0.5}}}));
  // The selection time includes the time spent on loading the model.
  EXPECT_GE(result.at("selectSec").get<double>(), result.at("modelLoadSeconds").get<double>());
  EXPECT_EQ(result.size(), 4u);
}

// The default warm-up prepares the clip model, so the select request writes no loading marker and
// reports the model as loaded.
TEST_F(OperationsTests, AWarmupMakesTheFirstSelectFindItsModelReady) {
  auto worker = start();
  EXPECT_EQ(worker->call("w", {{"operation", "warmup"}}).at("ok"), true);
  const nlohmann::json answer = worker->call("s", {{"operation", "select"}});
  EXPECT_EQ(answer.at("result").at("modelWasLoaded"), true);
  EXPECT_EQ(answer.at("result").at("clips"), nlohmann::json::array()) << "no sentences, no clips";
  EXPECT_EQ(worker->markers(), std::vector<std::string>{"VANTIRO_SELECTION selecting"});
}

TEST_F(OperationsTests, ClipsWhoseSentenceIdsLieOutsideTheRequestAreDropped) {
  // Ids are zero-based positions among the request's three sentences, so 0 to 2 are valid. A clip
  // is dropped when it has no id or when its first or last id is outside that range. A negative
  // score is no reason to drop one.
  const nlohmann::json clips = {
      {{"ids", {1, 2}}, {"text", "kept"}, {"score", 0.75}},
      {{"ids", nlohmann::json::array()}, {"text", "no id"}, {"score", 1}},
      {{"ids", {2, 3}}, {"text", "last past the end"}, {"score", 1}},
      {{"ids", {-1, 0}}, {"text", "first negative"}, {"score", 1}},
      {{"ids", {3}}, {"text", "first past the end"}, {"score", 1}},
      {{"ids", {0}}, {"text", "one sentence"}, {"score", -0.5}},
  };
  auto worker = start({{"VKL_FAKE_CLIPS", clips.dump()}});
  const nlohmann::json sentences = {{{"start", 0.25}, {"end", 1.0}, {"text", "A."}},
                                    {{"start", 1.0}, {"end", 2.5}, {"text", "B."}},
                                    {{"start", 2.5}, {"end", 4.0}, {"text", "C."}}};
  const nlohmann::json answer =
      worker->call("s", {{"operation", "select"}, {"sentences", sentences}});
  // The times come from the sentences: ids 1 and 2 give the start of the second, 1.0, and the end
  // of the third, 4.0. Text and score are passed on as the model gave them.
  EXPECT_EQ(
      answer.at("result").at("clips"),
      (nlohmann::json{{{"start", 1.0}, {"end", 4.0}, {"text", "kept"}, {"score", 0.75}},
                      {{"start", 0.25}, {"end", 1.0}, {"text", "one sentence"}, {"score", -0.5}}}));
}

TEST_F(OperationsTests, OfflineEachModelThatIsNotInTheCacheFailsWithItsMessage) {
  auto worker =
      start({{"VANTIRO_VELKOR_OFFLINE", "1"}, {"VKL_FAKE_MISSING", "sayla,namora,snippa"}});
  struct Case {
    const char *name;
    nlohmann::json request;
    const char *error;
  };
  // Each operation is refused before any load. The transcribe case reports the model rather than
  // its unusable source "x", so the model is checked first. The repeated title request shows that
  // an earlier refusal does not change the answer.
  const Case cases[] = {
      {"warm up sayla",
       {{"operation", "warmup"}, {"model", "sayla"}},
       "Bundled Sayla model is missing"},
      {"warm up namora",
       {{"operation", "warmup"}, {"model", "namora"}},
       "Bundled Namora model is missing"},
      {"warm up snippa", {{"operation", "warmup"}}, "Bundled Snippa models are missing"},
      {"transcribe",
       {{"operation", "transcribe"}, {"source", "x"}},
       "Bundled Sayla model is missing"},
      {"title", {{"operation", "title"}}, "Bundled Namora model is missing"},
      {"select", {{"operation", "select"}}, "Bundled Snippa models are missing"},
      {"again, checked on every request",
       {{"operation", "title"}},
       "Bundled Namora model is missing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json answer = worker->call("o", c.request);
    EXPECT_EQ(answer, (nlohmann::json{{"id", "o"}, {"ok", false}, {"error", c.error}}));
  }
  EXPECT_EQ(takeEvents(), Events{}) << "nothing loaded or downloaded";
}

TEST_F(OperationsTests, OnlyExactlyOneMeansOffline) {
  struct Case {
    const char *name;
    std::optional<std::string> value;
    bool offline;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"true", "true", false},
      {"space before", " 1", false},
      {"space after", "1 ", false},
      {"yes", "yes", false},
      {"01", "01", false},
  };
  // Each case needs a new worker, since the variable is passed in the environment the process
  // starts with.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = start({{"VANTIRO_VELKOR_OFFLINE", c.value}, {"VKL_FAKE_MISSING", "sayla"}});
    const nlohmann::json answer = worker->call("w", {{"operation", "warmup"}, {"model", "sayla"}});
    // The model is absent from the cache in all cases, but that only matters offline. Online the
    // same warm-up goes on to load it and succeeds.
    EXPECT_EQ(answer.at("ok"), !c.offline) << answer;
  }
}

TEST_F(OperationsTests, OfflineModelsInTheCacheLoad) {
  auto worker = start({{"VANTIRO_VELKOR_OFFLINE", "1"}});
  for (const char *model : {"sayla", "namora", "snippa"}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(worker->call("w", {{"operation", "warmup"}, {"model", model}}).at("ok"), true);
  }
  // With the models in the cache, offline mode changes nothing in the sequence: namora still runs
  // its warm-up generation, and snippa still goes through its download step.
  EXPECT_EQ(takeEvents(), (Events{"load sayla (none)", "load namora 96 (none)",
                                  "generate A conversation about ideas.", "download snippa"}));
}

} // namespace
} // namespace vkl::test
