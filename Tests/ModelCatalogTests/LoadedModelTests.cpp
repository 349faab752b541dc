/*
 * Tests how one overall load fraction is split into a downloading and a preparing phase, and how a
 * LoadedModel builds its value on demand, keeps it and retries after a failure. Fixture supplies a
 * build function that reports set fractions and counts its successful runs, so the tests can tell
 * a kept value from a second build. The in-memory tests use a local counter in the same way.
 */
#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ModelCatalog/LoadedModel.hpp"
#include "ModelCatalog/ModelLoadProgress.hpp"

namespace vkl {
namespace {

TEST(ModelLoadProgressTests, OverallFractionsMapToPhases) {
  struct Case {
    double overall;
    ModelLoadProgress load;
    double download;
  };
  const auto d = ModelLoadPhase::downloading;
  const auto p = ModelLoadPhase::preparing;
  // Each phase takes half of the overall range and is stretched to 0 to 1: 0.4 is downloading at
  // 0.8, and 0.75 is preparing at 0.5. Exactly 0.5 already counts as preparing, and 1.25 is held
  // at 1.
  const Case cases[] = {
      {0.0, {d, 0.0}, 0.0},  {0.25, {d, 0.5}, 0.5}, {0.4, {d, 0.8}, 0.8},  {0.5, {p, 0.0}, 1.0},
      {0.75, {p, 0.5}, 1.0}, {1.0, {p, 1.0}, 1.0},  {1.25, {p, 1.0}, 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.overall);
    EXPECT_EQ(ModelLoadProgress::fromOverall(c.overall), c.load);
    EXPECT_EQ(downloadFraction(c.overall), c.download);
  }
}

// A model whose load reports the given overall fractions and counts its builds.
struct Fixture {
  std::atomic<int> builds = 0;
  std::atomic<bool> failNext = false;
  std::vector<double> fractions = {0.1, 0.25, 0.5, 0.75};
  // The build captures this, so the fixture has to stay alive for as long as its model may build.
  std::shared_ptr<LoadedModel<std::shared_ptr<int>>> model =
      std::make_shared<LoadedModel<std::shared_ptr<int>>>(
          [this](const auto &progress) {
            for (const double f : fractions)
              progress(f);
            // The exchange clears the flag as it reads it, so one build fails and the next
            // succeeds. Throwing before the increment keeps failed builds out of the count.
            if (failNext.exchange(false))
              throw std::runtime_error("not downloaded");
            ++builds;
            return std::make_shared<int>(builds.load());
          },
          [] { return false; });
};

TEST(LoadedModelTests, LoadReportsPhasesFromDownloadingZeroToPreparingOne) {
  Fixture f;
  std::vector<ModelLoadProgress> seen;
  f.model->load([&](const ModelLoadProgress &p) { seen.push_back(p); });
  const auto d = ModelLoadPhase::downloading;
  const auto p = ModelLoadPhase::preparing;
  // The build's 0.1, 0.25, 0.5 and 0.75 give the four middle entries; the load itself adds the
  // zero at the start and the one at the end.
  EXPECT_EQ(seen, (std::vector<ModelLoadProgress>{
                      {d, 0.0}, {d, 0.2}, {d, 0.5}, {p, 0.0}, {p, 0.5}, {p, 1.0}}));
  EXPECT_FALSE(f.model->isDownloaded());
}

TEST(LoadedModelTests, DownloadReportsTwiceTheFractionThenOne) {
  Fixture f;
  std::vector<double> seen;
  f.model->download([&](double x) { seen.push_back(x); });
  // 0.1 and 0.25 double to 0.2 and 0.5. The three ones come from 0.5, 0.75 and the final 1, since
  // doubled values are capped.
  EXPECT_EQ(seen, (std::vector<double>{0.0, 0.2, 0.5, 1.0, 1.0, 1.0}));
  EXPECT_EQ(f.builds, 1);
  // download prepared the model: value() needs no second build.
  EXPECT_EQ(*f.model->value(), 1);
  EXPECT_EQ(f.builds, 1);
}

TEST(LoadedModelTests, SixteenThreadsBuildOnceAndAFailureIsRetried) {
  Fixture f;
  f.failNext = true;
  EXPECT_THROW(f.model->value(), std::runtime_error);
  EXPECT_EQ(f.builds, 0);

  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::shared_ptr<int>> values(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // The latch holds every thread until the sixteenth arrives, so the calls to value() compete
      // for the one build.
      start.arrive_and_wait();
      values[static_cast<std::size_t>(i)] = f.model->value();
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(f.builds, 1);
  for (const auto &v : values)
    EXPECT_EQ(v, values[0]);
}

TEST(LoadedModelTests, InMemoryIsAlwaysAvailableAndBuildsOnce) {
  int builds = 0;
  // A second build would return 20, so the repeated 10 below shows that the value was kept.
  auto model = LoadedModel<int>::inMemory([&] { return ++builds * 10; });
  EXPECT_TRUE(model->isDownloaded());
  EXPECT_EQ(builds, 0); // creating it builds nothing
  EXPECT_EQ(model->value(), 10);
  EXPECT_EQ(model->value(), 10);
  std::vector<double> seen;
  model->download([&](double x) { seen.push_back(x); });
  EXPECT_EQ(seen, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(builds, 1);

  auto failing = LoadedModel<int>::inMemory([]() -> int { throw std::invalid_argument("bad"); });
  EXPECT_THROW(failing->value(), std::invalid_argument);
}

TEST(LoadedModelTests, AStoppedCallThrowsItsCancelBeforeOrAfterTheLoad) {
  struct Cancelled {};
  int builds = 0;
  std::stop_source stopDuringLoad;
  // The build requests the stop itself, which puts it in the middle of the load without relying on
  // timing.
  auto model = LoadedModel<int>::inMemory([&] {
    ++builds;
    stopDuringLoad.request_stop();
    return 7;
  });

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(model->valueUnlessStopped<Cancelled>(stopped.get_token()), Cancelled);
  EXPECT_EQ(builds, 0) << "a call stopped before it starts loads nothing";

  // A stop that comes while the model loads cancels the call but keeps the load.
  EXPECT_THROW(model->valueUnlessStopped<Cancelled>(stopDuringLoad.get_token()), Cancelled);
  EXPECT_EQ(builds, 1);
  // A default stop_token can never be stopped, so this call returns the 7 kept from the cancelled
  // one.
  EXPECT_EQ(model->valueUnlessStopped<Cancelled>(std::stop_token()), 7);
  EXPECT_EQ(builds, 1);
}

} // namespace
} // namespace vkl
