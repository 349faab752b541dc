#include "MLRuntime/Model.hpp"
#include "MLRuntime/TestHooks.hpp"
#include "MilTestSupport.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace vkl::mlrt::tests {
namespace {

using modelwriter::fp32;
using modelwriter::Program;
using modelwriter::ScratchFolder;

constexpr int kAdds = 200;

// main: x fp32 [64, 64] -> y = x + 200, one add at a time, so a prediction takes a little while.
std::shared_ptr<Model> addChain(const ScratchFolder &scratch) {
  Program program;
  auto &f = program.function("main");
  std::string x = f.input("x", fp32({64, 64}));
  auto one = f.scalar("one", 1.0f);
  for (int k = 0; k < kAdds; ++k)
    x = f.op("add", {{"x", x}, {"y", one}}, "a" + std::to_string(k), fp32({64, 64}));
  f.output(x);
  program.write(scratch / "chain.mlmodelc");
  return Model::load(scratch / "chain.mlmodelc");
}

FeatureDictionary chainInput(float value) {
  return {{"x", MultiArray::fromFloats(std::vector<float>(64 * 64, value), {64, 64})}};
}

// The ids of this process's threads now.
std::set<std::string> threadsOfThisProcess() {
  std::set<std::string> ids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ids.insert(it->path().filename().string());
  return ids;
}

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

TEST(AsyncPredictionTests, ManyAsynchronousPredictionsStartNoMoreThreadsThanCores) {
  ScratchFolder scratch;
  auto model = addChain(scratch);
  model->prediction(chainInput(0)); // settles whatever the first prediction starts
  std::thread([] {}).join();        // and whatever a runtime starts beside the first thread
  const std::set<std::string> before = threadsOfThisProcess();

  constexpr int kPredictions = 400;
  std::vector<std::future<FeatureDictionary>> pending;
  std::set<std::string> started; // every thread seen that was not there before
  size_t most = 0;               // the most threads alive at once
  auto look = [&] {
    const std::set<std::string> now = threadsOfThisProcess();
    most = std::max(most, now.size());
    for (const std::string &id : now)
      if (!before.count(id))
        started.insert(id);
  };
  for (int k = 0; k < kPredictions; ++k) {
    pending.push_back(model->predictionAsync(chainInput(float(k))));
    if (k % 8 == 0)
      look();
  }
  int right = 0;
  for (int k = 0; k < kPredictions; ++k) {
    while (pending[size_t(k)].wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      look();
    right += pending[size_t(k)].get().at("a199").floatValues() ==
                     std::vector<float>(64 * 64, float(k + kAdds))
                 ? 1
                 : 0;
  }
  EXPECT_EQ(right, kPredictions);
  EXPECT_LE(started.size(), cores());
  EXPECT_LE(most, before.size() + cores());
}

TEST(AsyncPredictionTests, CompletionsThatWaitOnEachOtherAllRun) {
  // More completions than cores, each waiting until all of them have started: a fixed pool of one
  // worker per core would hold the last ones back for ever.
  ScratchFolder scratch;
  auto model = addChain(scratch);
  const int count = static_cast<int>(cores()) + 2;
  std::mutex lock;
  std::condition_variable changed;
  int arrived = 0, left = 0;
  bool givenUp = false;
  for (int k = 0; k < count; ++k)
    model->prediction(chainInput(0), {}, [&](FeatureDictionary, std::exception_ptr) {
      std::unique_lock guard(lock);
      ++arrived;
      changed.notify_all();
      changed.wait(guard, [&] { return arrived == count || givenUp; });
      ++left;
      changed.notify_all();
    });
  std::unique_lock guard(lock);
  const bool allArrived =
      changed.wait_for(guard, std::chrono::seconds(60), [&] { return arrived == count; });
  givenUp = true; // lets a stuck pool drain instead of hanging the test binary
  changed.notify_all();
  changed.wait(guard, [&] { return left == arrived; });
  EXPECT_TRUE(allArrived) << arrived << " of " << count << " completions started";
}

TEST(AsyncPredictionTests, AnAwaitedPredictionRunsOnTheCallingThread) {
  ScratchFolder scratch;
  auto model = addChain(scratch);
  std::vector<std::pair<std::thread::id, bool>> seen;
  std::mutex lock;
  testing::ScopedPredictionFailureHook hook([&](const testing::PredictionAttempt &attempt) {
    std::lock_guard guard(lock);
    seen.emplace_back(std::this_thread::get_id(), attempt.asynchronous);
    return false;
  });
  const auto out = model->predictionAwaited(chainInput(1));
  EXPECT_EQ(out.at("a199").floatValues(), std::vector<float>(64 * 64, 1 + kAdds));
  model->predictionAsync(chainInput(1)).get();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::this_thread::get_id(), true));
  EXPECT_NE(seen[1].first, std::this_thread::get_id());
  EXPECT_TRUE(seen[1].second);
}

} // namespace
} // namespace vkl::mlrt::tests
