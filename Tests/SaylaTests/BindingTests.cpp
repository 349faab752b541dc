// The speech model's C interface: sayla_create, the request and result layouts, the refused
// requests, the one facade per handle, and the tiny model run through the exports.
#include "FFIBuffer/FFIBuffer.hpp"
#include "FakeEngine.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "NativeBindings/NativeRuntime.hpp"
#include "NativeBindings/velkor_native.h"
#include "Sayla/SaylaBinding.hpp"
#include "Sayla/SaylaError.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace vkl {
namespace {

using sayla::PipelineOutput;
using sayla::Word;
using sayla::testing::EngineLog;
using sayla::testing::FakeEngine;
using Bytes = std::vector<std::uint8_t>;

// Builds a request in the order the binding reads it: a 32-bit sample count, the samples as 32-bit
// floats, then the sample rate as a 64-bit float.
Bytes request(const std::vector<float> &samples, double rate) {
  FFIWriter writer;
  writer.f32Array(samples);
  writer.f64(rate);
  return writer.bytes;
}

// The payload of vkl_run, or nothing for NULL.
std::optional<Bytes> runC(void *handle, const Bytes &input) {
  char *buffer = vkl_run(handle, input.data(), static_cast<std::int32_t>(input.size()), nullptr, 0,
                         nullptr, nullptr);
  if (!buffer)
    return std::nullopt;
  std::uint32_t length = 0;
  // The buffer starts with a four-byte big-endian payload length. memcpy reads it without needing
  // an aligned pointer, and the swap turns it into the host's order on a little-endian machine.
  std::memcpy(&length, buffer, 4);
  length = __builtin_bswap32(length);
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(buffer);
  Bytes payload(bytes + 4, bytes + 4 + length);
  // The payload has been copied by now; the buffer itself is the caller's to give back.
  vkl_buffer_free(buffer);
  return payload;
}

struct Decoded {
  std::string text;
  std::vector<Word> words;
  double duration = 0;
};

// Reads the fields in the order they were written, as the format has no tags: text, word count,
// then text, start and end per word, and the duration. Times travel as the bit patterns of doubles
// in 64-bit integers.
Decoded decode(const Bytes &payload) {
  FFIReader reader(payload);
  Decoded result;
  result.text = reader.string();
  const std::int64_t count = reader.u32();
  for (std::int64_t i = 0; i < count; ++i) {
    Word word;
    word.text = reader.string();
    word.start = std::bit_cast<double>(reader.u64());
    word.end = std::bit_cast<double>(reader.u64());
    result.words.push_back(word);
  }
  result.duration = std::bit_cast<double>(reader.u64());
  EXPECT_TRUE(reader.isAtEnd());
  return result;
}

// A binding whose bound models make their facade over a fake engine, counting the creations.
class FakeBinding final : public ModelBinding {
public:
  FakeBinding() : log(std::make_shared<EngineLog>()) {}
  std::string id() const override { return "sayla"; }
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override {
    // The lambda keeps a pointer to this binding, so the binding has to outlive the models it
    // makes. SaylaBound takes the directory first and the cache root second, the reverse of make;
    // both have the same type, so a swap would compile.
    return std::make_shared<SaylaBound>(directory, cacheRoot, SaylaModel::velkor(), [this] {
      ++creations;
      return std::make_shared<Sayla>(std::make_unique<FakeEngine>(log, script));
    });
  }

  std::shared_ptr<EngineLog> log;
  sayla::testing::EngineScript script;
  // make is const and its lambda sees a const binding, hence mutable.
  mutable std::atomic<int> creations = 0;
};

TEST(BindingTests, CreateTakesOnlyItsOwnID) {
  struct Case {
    const char *name;
    const char *id;
    bool created;
  };
  const Case cases[] = {
      {"its id", "sayla", true},
      {"another model", "dorvik", false},
      {"another case", "Sayla", false},
      {"NULL", nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *handle = sayla_create(c.id, nullptr, nullptr);
    EXPECT_EQ(handle != nullptr, c.created);
    vkl_destroy(handle);
  }
  EXPECT_EQ(SaylaBinding::shared().id(), "sayla");
  // make returns the base type; the cast gives access to the two paths, and the checks show that
  // they were not swapped on the way.
  const auto bound = std::dynamic_pointer_cast<SaylaBound>(
      SaylaBinding::shared().make(std::string("/cache"), std::string("/model")));
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->cacheRoot, "/cache");
  EXPECT_EQ(bound->directory, "/model");
}

TEST(BindingTests, ResultLayoutIsBigEndianWithTheDurationLast) {
  FakeBinding binding;
  // The script ignores the audio and reports a word from 1.5 to 2.0, so differences between the
  // two runs come from how the rate and the duration are handled around the engine.
  binding.script = [](const std::vector<float> &, const std::function<void(double)> &) {
    return PipelineOutput{"hi", {{"hi", 1.5, 2.0}}};
  };
  void *handle = nativeCreate(binding, "sayla", nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  const std::vector<float> second(16000, 0.1f);

  // 16,000 samples announced at 8 kHz are resampled to 32,000: two seconds.
  const auto twoSeconds = runC(handle, request(second, 8000));
  ASSERT_TRUE(twoSeconds);
  // 40 bytes: length 2 and "hi", a count of one word, length 2 and "hi" again, then the doubles
  // 1.5 (0x3FF8 and zeros), 2.0 (0x4000 and zeros) and the duration 2.0.
  const Bytes expected = {0x00, 0x00, 0x00, 0x02, 'h',  'i',  0x00, 0x00, 0x00, 0x01,
                          0x00, 0x00, 0x00, 0x02, 'h',  'i',  0x3F, 0xF8, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(*twoSeconds, expected);
  EXPECT_EQ(binding.log->started.back().samples.size(), 32000u);

  // At 16 kHz: one second, and the word is clamped to it.
  const auto oneSecond = runC(handle, request(second, 16000));
  ASSERT_TRUE(oneSecond);
  const Decoded decoded = decode(*oneSecond);
  EXPECT_EQ(decoded.duration, 1.0);
  ASSERT_EQ(decoded.words.size(), 1u);
  EXPECT_EQ(decoded.words[0].start, 1.0);
  EXPECT_EQ(decoded.words[0].end, 1.0);
  EXPECT_EQ(binding.log->started.back().samples, second);
  EXPECT_FALSE(binding.log->started.back().booster) << "no phrases are boosted";
  EXPECT_EQ(binding.creations, 1) << "one facade per handle";
  vkl_destroy(handle);

  // No words: the (empty) text, a count of 0 and the duration.
  EXPECT_EQ(SaylaBound::encodeResult({"", {}, 1.0, 0.5}),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
}

TEST(BindingTests, MalformedRequestsGiveNULLAndCreateNothing) {
  const std::vector<float> samples(1600, 0.1f);
  Bytes shortCount;
  {
    FFIWriter writer;
    // Announces 40 bytes of samples but carries 32, so the count has to be checked against what is
    // left before it is used.
    writer.u32(10);
    for (int i = 0; i < 8; ++i)
      writer.f32(0.1f);
    shortCount = writer.bytes;
  }
  Bytes onlySamples;
  {
    FFIWriter writer;
    writer.f32Array(samples);
    onlySamples = writer.bytes;
  }
  struct Case {
    const char *name;
    Bytes input;
  };
  // NaN needs its own row because comparisons such as rate <= 0 are false for it. 1e-300 and 2e6
  // are finite and positive, yet lie outside the accepted range.
  const Case cases[] = {
      {"a count of 10 with 8 values", shortCount},
      {"a count of 0", request({}, 16000)},
      {"rate 0", request(samples, 0)},
      {"a negative rate", request(samples, -16000)},
      {"a NaN rate", request(samples, std::nan(""))},
      {"an infinite rate", request(samples, std::numeric_limits<double>::infinity())},
      {"rate 1e-300", request(samples, 1e-300)},
      {"rate 2 MHz", request(samples, 2e6)},
      {"no rate", onlySamples},
      {"fewer than 4 bytes", Bytes{0, 0, 1}},
      {"nothing", Bytes{}},
  };
  FakeBinding binding;
  void *handle = nativeCreate(binding, "sayla", nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(runC(handle, c.input));
  }
  EXPECT_EQ(binding.creations, 0) << "refused before the facade is made";
  EXPECT_TRUE(runC(handle, request(samples, 16000))) << "a well-formed request is served";
  Bytes trailing = request(samples, 16000);
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_TRUE(runC(handle, trailing)) << "bytes after the rate are ignored";
  // A rate within range whose resampled length passes 2^31 is refused by the facade.
  EXPECT_FALSE(runC(handle, request(std::vector<float>(200000, 0.1f), 1.0)));
  // 200,000 samples at 1 Hz would become 3.2 billion at 16 kHz. The count stays at 1 because that
  // refused run reused the facade made for the first good one.
  EXPECT_EQ(binding.creations, 1);
  EXPECT_EQ(vkl_run(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), nullptr);
  vkl_destroy(handle);
}

TEST(BindingTests, OverlappingFirstRunsShareOneFacade) {
  std::atomic<int> creations = 0;
  std::atomic<bool> slow = true;
  auto log = std::make_shared<EngineLog>();
  SaylaBound bound(std::nullopt, std::nullopt, SaylaModel::velkor(), [&] {
    ++creations;
    while (slow)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::make_shared<Sayla>(std::make_unique<FakeEngine>(log, nullptr));
  });
  // Sized before the threads start, so each thread writes its own element and none of them moves.
  std::vector<std::optional<Bytes>> results(3);
  {
    std::vector<std::jthread> callers;
    for (auto &result : results)
      callers.emplace_back([&] { result = bound.run(FFIReader(request({0.1f}, 16000)), {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // This has to happen inside the block: the jthreads are joined at its end, and a creation
    // still waiting for the flag would hang that join. The pause before it gives the three calls
    // time to overlap, and the join completes the results before they are read.
    slow = false;
  }
  for (const auto &result : results)
    EXPECT_TRUE(result);
  EXPECT_EQ(creations, 1);
  EXPECT_EQ(log->started.size(), 3u);
}

TEST(BindingTests, AFailedCreationIsTriedAgainByTheNextRun) {
  int creations = 0;
  auto log = std::make_shared<EngineLog>();
  SaylaBound bound(std::nullopt, std::nullopt, SaylaModel::velkor(), [&] {
    if (++creations == 1)
      throw SaylaError::invalidModel("not yet");
    return std::make_shared<Sayla>(std::make_unique<FakeEngine>(log, nullptr));
  });
  const Bytes input = request({0.1f, 0.2f}, 16000);
  EXPECT_FALSE(bound.run(FFIReader(input), {}));
  EXPECT_TRUE(bound.run(FFIReader(input), {}));
  EXPECT_TRUE(bound.run(FFIReader(input), {}));
  // One creation failed and one succeeded; the third run reuses the facade of the second.
  EXPECT_EQ(creations, 2);
}

TEST(BindingTests, AFailedTranscriptionGivesNothing) {
  auto log = std::make_shared<EngineLog>();
  SaylaBound bound(std::nullopt, std::nullopt, SaylaModel::velkor(), [&] {
    // The lambda spells out its return type because its body only throws and would be deduced as
    // void.
    return std::make_shared<Sayla>(std::make_unique<FakeEngine>(
        log, [](const std::vector<float> &, const std::function<void(double)> &) -> PipelineOutput {
          throw std::runtime_error("scripted");
        }));
  });
  EXPECT_FALSE(bound.run(FFIReader(request({0.1f}, 16000)), {}));
  // One started transcription shows that the failure came from the engine and not from a refused
  // request.
  EXPECT_EQ(log->started.size(), 1u);
}

class TinyModelBindingTests : public ::testing::Test {
protected:
  // GoogleTest makes a new fixture object per test, so each test gets its own folder with a
  // freshly written model.
  void SetUp() override { speechmodels::writeSpeechModel(scratch_ / "model"); }
  modelwriter::ScratchFolder scratch_;
  const std::vector<float> bursts_ = speechmodels::toneBursts({1.0, 3.0}, 0.3, 5.0);
};

TEST_F(TinyModelBindingTests, RunsTheModelOfACallersFolder) {
  void *handle = sayla_create("sayla", nullptr, (scratch_ / "model").c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vkl_is_downloaded(handle), 1);
  struct Case {
    const char *name;
    double announcedRate;
    double duration;
    // Announced at half the rate, the same 80,000 samples last 10 s, and word times and tolerance
    // stretch by the same factor: the bursts at 1 and 3 s are expected near 2 and 6.
    double timeScale;
  };
  const Case cases[] = {
      {"at the model rate", 16000, 5.0, 1.0},
      {"announced at 8 kHz: twice as long", 8000, 10.0, 2.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = runC(handle, request(bursts_, c.announcedRate));
    ASSERT_TRUE(payload);
    const Decoded result = decode(*payload);
    EXPECT_EQ(result.duration, c.duration);
    EXPECT_EQ(result.text, "tone tone");
    ASSERT_EQ(result.words.size(), 2u);
    EXPECT_NEAR(result.words[0].start, 1.0 * c.timeScale, 0.1 * c.timeScale);
    EXPECT_NEAR(result.words[1].start, 3.0 * c.timeScale, 0.1 * c.timeScale);
  }
  vkl_destroy(handle);

  void *broken = sayla_create("sayla", nullptr, (scratch_ / "nowhere").c_str());
  ASSERT_NE(broken, nullptr) << "create loads nothing";
  // A missing folder shows up as not downloaded and as a NULL result, not as a failed create.
  EXPECT_EQ(vkl_is_downloaded(broken), 0);
  EXPECT_FALSE(runC(broken, request(bursts_, 16000)));
  vkl_destroy(broken);
}

TEST_F(TinyModelBindingTests, DownloadsFromTheHubThenRuns) {
  test::LocalHub hub((scratch_ / "hub").string());
  hub.addFolder("velkor-labs/sayla", "v0.4.0", (scratch_ / "model").string());
  test::DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch_ / "cache").string();

  SaylaBound bound(std::nullopt, cacheRoot);
  EXPECT_FALSE(bound.isDownloaded());
  std::vector<double> fractions;
  bound.download([&](double f) { fractions.push_back(f); });
  EXPECT_TRUE(bound.isDownloaded());
  ASSERT_FALSE(fractions.empty());
  for (double f : fractions)
    EXPECT_TRUE(f >= 0 && f <= 1) << f;
  EXPECT_EQ(fractions.back(), 1.0);

  // A new handle on the same cache root sees the earlier download, so what counts is the folder on
  // disk and not the object that filled it.
  void *handle = sayla_create("sayla", cacheRoot.c_str(), nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vkl_is_downloaded(handle), 1);
  // Forgets the first download's requests, so the zero below covers just the second download and
  // the run.
  hub.clearRequests();
  EXPECT_EQ(vkl_download(handle), 0);
  const auto payload = runC(handle, request(bursts_, 16000));
  ASSERT_TRUE(payload);
  EXPECT_EQ(decode(*payload).text, "tone tone");
  EXPECT_EQ(hub.requestCount(), 0u) << "the snapshot was complete";
  vkl_destroy(handle);

  // A different cache root holds no snapshot yet, so this download has to ask the hub for the file
  // tree, and the 500 set up for that path makes it return -1.
  void *elsewhere = sayla_create("sayla", (scratch_ / "other").c_str(), nullptr);
  hub.failWith(test::LocalHub::treePath("velkor-labs/sayla", "v0.4.0"), 500);
  EXPECT_EQ(vkl_download(elsewhere), -1);
  vkl_destroy(elsewhere);
}

} // namespace
} // namespace vkl
