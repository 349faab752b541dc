/*
 * Checks that splitting work over threads changes nothing but the time it takes. The first tests
 * drive parallelFor directly, for coverage, nesting, exceptions and the CPU its workers run on.
 * The next ones run whole models on one and on eight threads and compare the values exactly. The
 * last test is about memory: it repeats a prediction and watches the buffers being reused. The
 * thread count is process-wide state in OpenBLAS, so the tests change it through an object that
 * puts it back.
 */
#include "MLRuntime/Internal/Interpreter.hpp"
#include "MLRuntime/Internal/ParallelFor.hpp"
#include "MilTestSupport.hpp"

#include <cblas.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

// Non-BLAS loops run over row ranges on BLAS's thread count; every item is computed exactly as
// on one thread, so results are bit for bit the same.

namespace vkl::mlrt::tests {
namespace {

// Sets BLAS's (and so the loops') thread count for the lifetime of the object.
class ScopedThreads {
public:
  // The old count is read in the initialiser, before the body overwrites it.
  explicit ScopedThreads(int n) : previous_(openblas_get_num_threads()) {
    openblas_set_num_threads(n);
  }
  // Restoring in the destructor also covers a test left early by a failed ASSERT or an exception.
  // Nested objects must end in reverse order, or an outer count would be lost.
  ~ScopedThreads() { openblas_set_num_threads(previous_); }

private:
  int previous_;
};

TEST(ParallelLoopsTests, EveryItemOnceWhateverTheSplit) {
  ScopedThreads threads(4);
  struct Case {
    const char *name;
    int64_t count, grain;
  };
  // The cases cover no items at all, fewer items than one grain, and a count that the grain does
  // not divide: 100003 is 100 grains of 1000 and 3 items over.
  const Case cases[] = {{"empty", 0, 1},
                        {"below the grain", 10, 100},
                        {"one piece per item", 7, 1},
                        {"uneven pieces", 100003, 1000},
                        {"many pieces", 1 << 20, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The counters are atomic because overlapping pieces, the very error looked for, would have
    // two threads adding to the same one.
    std::vector<std::atomic<int>> seen(static_cast<size_t>(c.count));
    parallelFor(c.count, c.grain, [&](int64_t begin, int64_t end) {
      ASSERT_LE(0, begin);
      ASSERT_LE(end, c.count);
      for (int64_t k = begin; k < end; ++k)
        seen[static_cast<size_t>(k)].fetch_add(1);
    });
    for (int64_t k = 0; k < c.count; ++k)
      ASSERT_EQ(seen[static_cast<size_t>(k)].load(), 1) << "item " << k;
  }
}

TEST(ParallelLoopsTests, NestedLoopsAndFailures) {
  ScopedThreads threads(4);
  std::atomic<int64_t> total{0};
  // The inner loops start from inside pieces of the outer one, where a pool that waited for its
  // own busy threads would hang. The inner pieces add up to 1000 for each of the 64 items.
  parallelFor(64, 1, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k)
      parallelFor(1000, 1, [&](int64_t b, int64_t e) { total.fetch_add(e - b); });
  });
  EXPECT_EQ(total.load(), 64 * 1000);
  EXPECT_THROW(parallelFor(1000, 1,
                           [](int64_t begin, int64_t) {
                             // Only a piece that starts after item 500 throws, so the loop has to
                             // be split finely enough: one piece starts at 0, and two equal ones
                             // at 0 and 500, none of which would throw. The exception has to reach
                             // the thread that called parallelFor.
                             if (begin > 500)
                               throw std::runtime_error("piece failed");
                           }),
               std::runtime_error);
  // The pool still serves the next loop.
  std::atomic<int64_t> after{0};
  parallelFor(1000, 1, [&](int64_t b, int64_t e) { after.fetch_add(e - b); });
  EXPECT_EQ(after.load(), 1000);
}

TEST(ParallelLoopsTests, AWorkerLeavesItsCallersCpuWithItsAffinityKept) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2)
    GTEST_SKIP() << "needs a process allowed on two CPUs";
  // A thread of its own keeps the pinning below away from the test's thread. It inherits the
  // creator's affinity, which is why it can be compared with the mask read outside.
  std::thread([&] {
    const int from = sched_getcpu();
    leaveCpu(from);
    EXPECT_NE(sched_getcpu(), from);
    // Moving away must not leave a narrower mask behind, or the thread would stay barred from that
    // CPU.
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_TRUE(CPU_EQUAL(&now, &allowed));

    // Allowed on one CPU only, it stays.
    cpu_set_t one;
    CPU_ZERO(&one);
    const int only = sched_getcpu();
    CPU_SET(only, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    leaveCpu(only);
    EXPECT_EQ(sched_getcpu(), only);
    ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_TRUE(CPU_EQUAL(&now, &one));
  }).join();
}

TEST(ParallelLoopsTests, AWorkerWokenFromSleepRunsOffItsCallersCpuAndGetsItsAffinityBack) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2)
    GTEST_SKIP() << "needs a process allowed on two CPUs";
  // Two threads mean the caller and a single worker, so a piece that does not run on the caller's
  // thread ran on that worker.
  ScopedThreads threads(2);
  parallelFor(2, 1, [](int64_t, int64_t) {}); // the worker exists
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Long enough for the worker to stop spinning and sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::thread::id caller = std::this_thread::get_id();
    // Starts at -1, which is no CPU number, so that the worker can tell when the caller has
    // published its own.
    std::atomic<int> callerCpu{-1};
    std::atomic<bool> workerRan{false}, workerAllowedOnCallersCpu{false};
    cpu_set_t workerAllowed;
    CPU_ZERO(&workerAllowed);
    pid_t workerTid = 0;
    parallelFor(2, 1, [&](int64_t, int64_t) {
      if (std::this_thread::get_id() == caller) {
        callerCpu = sched_getcpu();
        // Holds its CPU until the worker has taken the other piece.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Without this wait the caller could finish its piece and take the second one before the
        // worker is awake. The deadline of 5 seconds keeps a worker that never comes from hanging
        // the test.
        while (!workerRan && std::chrono::steady_clock::now() < deadline) {
        }
        return;
      }
      while (callerCpu < 0) {
      }
      // The mask is read while the piece runs, when the caller's CPU must be missing from it. The
      // check after the loop expects the full mask again.
      cpu_set_t now;
      sched_getaffinity(0, sizeof now, &now);
      workerAllowedOnCallersCpu = CPU_ISSET(callerCpu.load(), &now);
      // The check after the loop asks about another thread, and sched_getaffinity needs the
      // kernel's thread id for that, not the std::thread one.
      workerTid = static_cast<pid_t>(syscall(SYS_gettid));
      // Set last, because it lets the caller go on: the values above have to be stored by then.
      workerRan = true;
    });
    if (!workerRan)
      continue; // the caller took both pieces before the worker woke
    EXPECT_FALSE(workerAllowedOnCallersCpu);
    // The worker has given the narrowing back by the time the loop returns.
    ASSERT_EQ(sched_getaffinity(workerTid, sizeof workerAllowed, &workerAllowed), 0);
    EXPECT_TRUE(CPU_EQUAL(&workerAllowed, &allowed));
  }
}

TEST(ParallelLoopsTests, TransposesSplitOverRowsMoveEveryElement) {
  // [64, 32, 48] -> [48, 64, 32]: enough rows for several pieces.
  modelwriter::ScratchFolder scratch;
  auto model = loadText(scratch, milProgram("tensor<fp32, [64, 32, 48]> x",
                                            "tensor<fp32, [48, 64, 32]> y = transpose(perm = "
                                            "tensor<int32, [3]>([2, 0, 1]), x = x);",
                                            "y"));
  std::vector<float> x(64 * 32 * 48);
  // Each element holds its own index, at most 98303, which a float represents exactly, so a
  // misplaced element cannot go unnoticed.
  for (size_t k = 0; k < x.size(); ++k)
    x[k] = static_cast<float>(k);
  for (int n : {1, 8}) {
    SCOPED_TRACE(n);
    ScopedThreads threads(n);
    const auto y = model->prediction(feedsOf({{"x", {64, 32, 48}, x}})).at("y").floatValues();
    ASSERT_EQ(y.size(), x.size());
    size_t wrong = 0;
    for (size_t i = 0; i < 48; ++i)
      for (size_t j = 0; j < 64; ++j)
        for (size_t k = 0; k < 32; ++k)
          wrong += y[(i * 64 + j) * 32 + k] != x[(j * 32 + k) * 48 + i];
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(ParallelLoopsTests, BatchNormSplitOverChannelRowsNormalisesEachChannel) {
  // [2, 64, 1024]: 128 channel rows, several pieces on eight threads.
  modelwriter::ScratchFolder scratch;
  std::string params;
  for (const char *p : {"mean", "variance", "gamma", "beta"})
    params += "tensor<fp32, [64]> " + std::string(p) + ", ";
  auto model = loadText(
      scratch, milProgram(params + "tensor<fp32, [2, 64, 1024]> x",
                          "tensor<fp32, [2, 64, 1024]> y = batch_norm(beta = beta, epsilon = "
                          "fp32(0.001), gamma = gamma, mean = mean, variance = variance, x = x);",
                          "y"));
  std::vector<float> x(2 * 64 * 1024), mean(64), variance(64), gamma(64), beta(64);
  // The values run from -4.88 to 4.88 and repeat every 977 elements. That does not divide the row
  // length of 1024, so neighbouring rows differ.
  for (size_t k = 0; k < x.size(); ++k)
    x[k] = static_cast<float>(static_cast<int>(k % 977) - 488) / 100.0f;
  for (size_t c = 0; c < 64; ++c) {
    mean[c] = static_cast<float>(c) / 32.0f;
    variance[c] = 0.5f + static_cast<float>(c) / 16.0f;
    gamma[c] = 1.0f - static_cast<float>(c) / 128.0f;
    beta[c] = static_cast<float>(c % 5) - 2.0f;
  }
  const auto inputs = feedsOf({{"x", {2, 64, 1024}, x},
                               {"mean", {64}, mean},
                               {"variance", {64}, variance},
                               {"gamma", {64}, gamma},
                               {"beta", {64}, beta}});
  for (int n : {1, 8}) {
    SCOPED_TRACE(n);
    ScopedThreads threads(n);
    const auto y = model->prediction(inputs).at("y").floatValues();
    size_t wrong = 0;
    for (size_t k = 0; k < x.size(); ++k) {
      // k / 1024 is the row among all 128, and the remainder drops the batch: row 65 is channel 1
      // of the second batch.
      const size_t c = (k / 1024) % 64;
      const float scale = gamma[c] / std::sqrt(variance[c] + 0.001f);
      // The comparison is exact, so the order of operations is part of the expectation: the scale
      // is computed first, then applied to the difference. An equivalent formula could differ in
      // the last bit.
      wrong += y[k] != (x[k] - mean[c]) * scale + beta[c];
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(ParallelLoopsTests, OpsGiveTheSameBitsOnOneAndOnEightThreads) {
  // Large enough for every op to split: [64, 2048] broadcast against [2048] and [64, 1].
  const std::string body =
      "tensor<fp32, [64, 2048]> a = add(x = x, y = r);\n"
      "tensor<fp32, [64, 2048]> m = mul(x = a, y = c);\n"
      "tensor<fp32, [64, 2048]> g = gelu(mode = string(\"EXACT\"), x = m);\n"
      "tensor<fp32, [64, 2048]> n = layer_norm(axes = tensor<int32, [1]>([-1]), epsilon = "
      "fp32(0x1.4f8b58p-17), x = g);\n"
      "tensor<fp32, [64, 2048]> s = softmax(axis = int32(-1), x = n);\n"
      "tensor<fp32, [64, 2048]> t = sub(x = s, y = m);\n"
      "tensor<fp16, [64, 2048]> h = cast(dtype = string(\"fp16\"), x = t);\n"
      "tensor<fp16, [64, 2048]> e = exp(x = h);\n"
      "tensor<fp32, [64, 2048]> y = cast(dtype = string(\"fp32\"), x = e);";
  modelwriter::ScratchFolder scratch;
  auto model = loadText(scratch, milProgram("tensor<fp32, [64, 2048]> x, tensor<fp32, [2048]> r, "
                                            "tensor<fp32, [64, 1]> c",
                                            body, "y, n"));
  std::vector<float> x(64 * 2048), r(2048), c(64);
  for (size_t k = 0; k < x.size(); ++k)
    x[k] = static_cast<float>((k * 7919) % 1000) / 250.0f - 2.0f;
  for (size_t k = 0; k < r.size(); ++k)
    r[k] = static_cast<float>(k % 13) / 7.0f;
  for (size_t k = 0; k < c.size(); ++k)
    c[k] = 0.5f + static_cast<float>(k) / 64.0f;
  const FeatureDictionary inputs =
      feedsOf({{"x", {64, 2048}, x}, {"r", {2048}, r}, {"c", {64, 1}, c}});
  std::vector<std::vector<float>> results;
  for (int n : {1, 8}) {
    ScopedThreads threads(n);
    const auto out = model->prediction(inputs);
    results.push_back(out.at("y").floatValues());
    const auto norm = out.at("n").floatValues();
    // Both outputs are joined into one vector per thread count, so a single comparison covers
    // them.
    results.back().insert(results.back().end(), norm.begin(), norm.end());
  }
  // Equal sizes come first, since memcmp takes its length from the first result alone. Comparing
  // bytes is stricter than ==, which would accept 0 for -0.
  ASSERT_EQ(results[0].size(), results[1].size());
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * 4), 0);
}

} // namespace
} // namespace vkl::mlrt::tests

namespace vkl::mlrt::tests {
namespace {

// A steady stream of predictions of one shape reuses the storage of the previous one.
TEST(BufferPoolTests, PredictionsOfOneShapeReuseTheirStorage) {
  const mil::Program program =
      mil::parseProgram(milProgram("tensor<fp32, [64, 1024]> x",
                                   "tensor<fp32, [64, 1024]> h = relu(x = x);\n"
                                   "tensor<fp32, [64, 1024]> y = mul(x = h, y = h);",
                                   "y"));
  // The program has no constants stored in a weight file, so a call to this resolver would be a
  // mistake and ends the test with an error.
  const BlobResolver noBlobs = [](const std::string &, uint64_t, const mil::Type &) -> Tensor {
    throw ModelError(ModelError::Kind::io, "no weight file");
  };
  const CompiledFunction function = compileFunction(program.functions[0], noBlobs);
  // Holds -2 everywhere but at index 5, where it is 3. relu turns -2 into 0 and squaring turns 3
  // into 9; without the relu, index 6 would come out as 4.
  auto input = [] {
    FloatBuffer b = newFloat(mil::DType::fp32, {64, 1024});
    std::fill_n(b.data, 64 * 1024, -2.0f);
    b.data[5] = 3;
    return b.tensor;
  };
  // h and y take the two buffers of the first round in turn.
  std::set<const float *> outputs;
  size_t held = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<Tensor> out = runFunction(function, {input()});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].f.get()[5], 9);
    EXPECT_EQ(out[0].f.get()[6], 0);
    outputs.insert(out[0].f.get());
    // Dropping the result lets its storage go back to the pool before the held bytes are read and
    // the next round starts. A result kept alive would force the next round to find another
    // buffer.
    out.clear();
    // The size is taken after the second round and has to stay the same in rounds 2 and 3.
    if (round == 1)
      held = function.buffers->heldBytes();
    if (round > 1) {
      EXPECT_EQ(function.buffers->heldBytes(), held) << "the pool grew in a steady stream";
    }
  }
  // Two buffers of 64 * 1024 floats, one for h and one for y, make 524288 bytes.
  EXPECT_EQ(held, 2u * 64 * 1024 * 4);
  EXPECT_LE(outputs.size(), 2u);
}

} // namespace
} // namespace vkl::mlrt::tests
