/*
 * Opens compiled models out of a stored folder and checks the sessions that come back. One test
 * expects a fixed refusal message for an .aimodel name, from both the plural and the single
 * opener. The other writes a small program with two functions, records one single-threaded answer
 * per function, then runs both sessions from eight threads and compares each result with the
 * recorded one.
 */
#include "ModelCatalog/StoredSessions.hpp"
#include "TinyModels/TinyModels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using vkl::ComputeUnits;
using vkl::Tensor;

// Turns a missing throw into the text "(no error)", so a comparison with the expected message
// fails readably instead of passing.
std::string messageOf(const std::function<void()> &body) {
  try {
    body();
  } catch (const std::exception &error) {
    return error.what();
  }
  return "(no error)";
}

TEST(StoredSessionsTests, RefusesCoreAIModelsOfASnapshot) {
  // The folder does not exist, yet the expected message speaks of the system release and not of a
  // missing file.
  const auto stored = vkl::StoredModel::platformLocal("/nonexistent");
  EXPECT_EQ(messageOf([&] { vkl::inferenceSessions(stored, "m.aimodel", {"a"}); }),
            "Inference session unavailable: Core AI assets need iOS 27 / macOS 27");
  EXPECT_EQ(messageOf([&] { vkl::inferenceSession(stored, "m.aimodel"); }),
            "Inference session unavailable: Core AI assets need iOS 27 / macOS 27");
}

TEST(StoredSessionsTests, OpensEachNamedFunctionOfAStoredModel) {
  vkl::testing::TemporaryFolder folder;
  vkl::testing::writeModel(folder.path(), "two", vkl::testing::kTwoFunctions);
  const auto stored = vkl::StoredModel::platformLocal(folder.path().string());

  EXPECT_TRUE(vkl::inferenceSessions(stored, "two.mlmodelc", {}).empty());
  const auto sessions = vkl::inferenceSessions(stored, "two.mlmodelc", {"double", "triple"});
  ASSERT_EQ(sessions.size(), 2u);

  // The same model opened on both functions, predicting from 8 threads at once, gives what
  // one thread gives.
  const std::vector<float> x = {1.0f, -0.5f, 4.0f};
  const vkl::TensorMap inputs = {{"x", Tensor::float32(x, {1, 3})}};
  const auto doubled = sessions.at("double")->run(inputs, {"y"})[0];
  const auto tripled = sessions.at("triple")->run(inputs, {"y"})[0];
  EXPECT_EQ(doubled.float32Values(), (std::vector<float>{2.0f, -1.0f, 8.0f}));
  EXPECT_EQ(tripled.float32Values(), (std::vector<float>{3.0f, -1.5f, 12.0f}));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The parity of t + i picks the function, so each thread alternates and neighbouring
        // threads start on different ones: t = 0 begins with "double", t = 1 with "triple".
        const auto &name = (t + i) % 2 == 0 ? "double" : "triple";
        const auto out = sessions.at(name)->run(inputs, {"y"})[0];
        if (out != ((t + i) % 2 == 0 ? doubled : tripled))
          ++mismatches;
      }
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);

  // A function the program lacks is the runtime's load error, naming it.
  const auto message = messageOf(
      [&] { vkl::inferenceSession(stored, "two.mlmodelc", ComputeUnits::all, "quadruple"); });
  EXPECT_NE(message.find("quadruple"), std::string::npos) << message;
}

} // namespace
