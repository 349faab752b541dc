// Windowed transcription end to end with the tiny speech model, whose decoder turns every tone
// burst into the word "tone" where the burst begins.
#include "Sayla/Transcription.hpp"

#include "AudioIO/AudioIO.hpp"
#include "MLRuntime/Float16.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Sayla/AudioStream.hpp"
#include "Sayla/CompiledModel.hpp"
#include "Sayla/CoreMLEngine.hpp"
#include "Sayla/Pipeline.hpp"
#include "Sayla/SaylaModel.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <numbers>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace vkl::sayla {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 16000;
// One encoder frame is eight hops of 160 samples, so 1280 / 16000 = 0.08 s.
constexpr double kFrameSeconds = 0.08;

// What a test does around one model's predictions: `before` may wait or throw, `after` may
// change the outputs. Calls are counted from 0 per model.
struct Hooks {
  std::function<void(int call, const mlrt::FeatureDictionary &inputs)> before;
  std::function<void(int call, const mlrt::PredictionOptions &options)> after;
};

// Wraps a loaded model and runs the hooks around its predictions. The hooks and the counter are
// held by reference, so they must outlive the wrapper, and hooks assigned after loading still take
// effect.
class HookedModel final : public CompiledModel {
public:
  HookedModel(std::shared_ptr<const CompiledModel> inner, const Hooks &hooks,
              std::atomic<int> &calls)
      : inner_(std::move(inner)), hooks_(hooks), calls_(calls) {}
  const mlrt::ModelDescription &description() const override { return inner_->description(); }
  const mlrt::ModelConfiguration &configuration() const override { return inner_->configuration(); }

protected:
  void run(const mlrt::FeatureDictionary &inputs,
           const mlrt::PredictionOptions &options) const override {
    // The number is taken before the hook runs, so a call that then throws is counted too. The
    // atomic increment gives concurrent encodes distinct numbers.
    const int call = calls_++;
    if (hooks_.before)
      hooks_.before(call, inputs);
    // If `before` throws, neither the real prediction nor `after` runs. `after` sees finished
    // outputs and can edit them before the caller of the prediction reads them.
    inner_->predict(inputs, options);
    if (hooks_.after)
      hooks_.after(call, options);
  }

private:
  std::shared_ptr<const CompiledModel> inner_;
  const Hooks &hooks_;
  std::atomic<int> &calls_;
};

// The runtime's loader with hooks on the encoder and on every function of the decode step.
class HookedLoader final : public ModelLoader {
public:
  // Loads through the real loader first and then picks the wrapper by file name. Models loaded
  // from the decode step file share one counter and one set of hooks, so decoder call numbers run
  // across its functions.
  std::shared_ptr<const CompiledModel>
  load(const std::filesystem::path &folder,
       const mlrt::ModelConfiguration &configuration) const override {
    auto model = ModelLoader::runtime()->load(folder, configuration);
    const std::string file = folder.filename().string();
    if (file == SaylaModel::encoder)
      return std::make_shared<HookedModel>(model, encoderHooks, encoderCalls_);
    if (file == SaylaModel::decodeStep)
      return std::make_shared<HookedModel>(model, decoderHooks, decoderCalls_);
    return model;
  }
  int encoderCalls() const { return encoderCalls_.load(); }

  // Tests set these after the engine has loaded its models. Change them only while no run is in
  // progress, because predictions read them without a lock.
  Hooks encoderHooks, decoderHooks;

private:
  // Mutable because load() is const but hands the wrappers references that they increment.
  mutable std::atomic<int> encoderCalls_{0}, decoderCalls_{0};
};

// The tiny model loaded with `depth` encode slots.
struct TinyModel {
  explicit TinyModel(std::int64_t depth = 1) : loader(std::make_shared<HookedLoader>()) {
    speechmodels::writeSpeechModel(folder.path());
    // The configuration is used to size the buffers before the assets are moved into the pipeline,
    // so these steps cannot be swapped.
    Assets assets = Assets::load(folder.path());
    const PipelineBuffers buffers(assets.configuration, CoreMLEngine::declaredLanes(folder.path()),
                                  1, depth);
    auto engine = std::make_shared<CoreMLEngine>(folder.path(), ComputeUnits::cpuAndNeuralEngine,
                                                 buffers, loader);
    pipeline = std::make_unique<Pipeline>(std::move(assets), engine, buffers);
  }
  const Configuration &geometry() const { return pipeline->assets.configuration; }

  // Takes the samples by value and moves them into a stream that lives for this call. A null
  // `progress` simply drops the reports.
  PipelineOutput run(std::vector<float> samples, PipelineSettings settings = {},
                     std::vector<double> *progress = nullptr) {
    ArrayAudioStream stream(std::move(samples));
    return runPipeline(
        *pipeline, stream,
        [&](double fraction) {
          if (progress)
            progress->push_back(fraction);
        },
        settings);
  }

  // Members are destroyed in reverse order: the pipeline goes first, then the loader whose hooks
  // and counters its models refer to, and the folder last.
  modelwriter::ScratchFolder folder;
  std::shared_ptr<HookedLoader> loader;
  std::unique_ptr<Pipeline> pipeline;
};

std::vector<double> everySecond(double first, double last) {
  std::vector<double> starts;
  // The small tolerance keeps `last` in the list if the additions drift upwards, so (0.5, 15.5)
  // gives 16 starts.
  for (double t = first; t <= last + 1e-9; t += 1.0)
    starts.push_back(t);
  return starts;
}

std::vector<float> bursts(const std::vector<double> &starts, double seconds) {
  return speechmodels::toneBursts(starts, 0.3, seconds, kRate);
}

// Every word is "tone" and starts within one encoder frame of its burst, one word per burst.
void expectTones(const PipelineOutput &output, const std::vector<double> &starts) {
  // A fatal assertion leaves this helper only, not the calling test. It protects the indexing
  // below when the word count is wrong, and prints the text that was heard.
  ASSERT_EQ(output.words.size(), starts.size()) << output.text;
  std::string text;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(output.words[i].text, speechmodels::kToneWord);
    // Times come in whole frames: a burst at 1.0 s falls in frame 12, which begins at 0.96 s, so
    // one frame of tolerance covers the rounding.
    EXPECT_NEAR(output.words[i].start, starts[i], kFrameSeconds);
    EXPECT_GT(output.words[i].end, output.words[i].start);
    EXPECT_LE(output.words[i].end, starts[i] + 0.3 + kFrameSeconds);
    text += (i ? " " : "") + std::string(speechmodels::kToneWord);
  }
  EXPECT_EQ(output.text, text);
}

// Zeroes the encoder's onset channel after the first onset of a window, so the decoder hears the
// first burst only.
void keepFirstOnsetOnly(const mlrt::PredictionOptions &options, std::int64_t encFrames) {
  auto backing = options.outputBackings.at("enc_proj"); // shares the backing's storage
  auto *projections = static_cast<Half *>(backing.dataPointer());
  // The projections are stored channel by channel with encFrames values each, so the second
  // channel begins encFrames values in.
  Half *onset = projections + encFrames;
  bool seen = false;
  for (std::int64_t f = 0; f < encFrames; ++f) {
    // The first frame above 0.2 is kept and every later one is zeroed, including later frames of
    // the same burst. A window with no frame above the threshold is left as it was.
    if (seen)
      onset[f] = 0;
    else if (mlrt::halfToFloat(onset[f]) > 0.2f)
      seen = true;
  }
}

TEST(TranscriptionSettingsTests, SettingsParseAsSpecifiedAndRefuseWhatWouldHang) {
  struct SearchCase {
    const char *name;
    std::optional<std::string> text;
    double expected;
  };
  // Text that does not parse completely as a finite number falls back to 3.0, and white space on
  // either side is enough to refuse it. Zero and negative numbers are valid and kept, unlike in
  // the batch cases below.
  const SearchCase searches[] = {
      {"unset", std::nullopt, 3.0},
      {"empty", "", 3.0},
      {"plain", "1.5", 1.5},
      {"exponent", "25e-1", 2.5},
      {"plus sign", "+2", 2.0},
      {"zero", "0", 0.0},
      {"negative", "-1", -1.0},
      {"leading white space", " 1.5", 3.0},
      {"trailing white space", "1.5 ", 3.0},
      {"comma decimal", "1,5", 3.0},
      {"words", "fast", 3.0},
      {"infinite", "inf", 3.0},
      {"not a number", "nan", 3.0},
  };
  for (const auto &c : searches) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PipelineSettings::boundarySearchFrom(c.text), c.expected);
  }
  struct BatchCase {
    const char *name;
    std::optional<std::string> text;
    std::int64_t expected;
  };
  // The fallback is 64. A batch must be a whole number of at least 1, so zero, negative values,
  // decimals and numbers too large for 64 bits are refused rather than clamped.
  const BatchCase batches[] = {
      {"unset", std::nullopt, 64},
      {"empty", "", 64},
      {"one", "1", 1},
      {"plus sign", "+3", 3},
      {"zero", "0", 64},
      {"negative", "-2", 64},
      {"suffix", "12a", 64},
      {"space", " 5", 64},
      {"two signs", "+-3", 64},
      {"decimal", "2.0", 64},
      {"too large", "99999999999999999999", 64},
  };
  for (const auto &c : batches) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PipelineSettings::batchWindowsFrom(c.text), c.expected);
  }

  // The window length in seconds is nSamples / sampleRate: 96000 / 16000 = 6 s here and 32000 /
  // 16000 = 2 s below.
  Configuration sixSeconds;
  sixSeconds.sampleRate = 16000;
  sixSeconds.nSamples = 96000;
  Configuration twoSeconds = sixSeconds;
  twoSeconds.nSamples = 32000;
  struct SpanCase {
    const char *name;
    double search;
    const Configuration *model;
    double expected;
  };
  // The search must be shorter than the window. Otherwise the default of 3.0 is tried, and if that
  // does not fit either the result is 0. For the 2 s model, 5.0 is too long, 3.0 is too long as
  // well, and 0.0 remains. Negative values pass through unchanged.
  const SpanCase spans[] = {
      {"the default", 3.0, &sixSeconds, 3.0},
      {"just below the window", 5.9, &sixSeconds, 5.9},
      {"as long as the window counts as unset", 6.0, &sixSeconds, 3.0},
      {"longer than the window", 10.0, &sixSeconds, 3.0},
      {"no overlap stays", -1.0, &sixSeconds, -1.0},
      {"fits a short window", 1.0, &twoSeconds, 1.0},
      {"the default does not fit either: no overlap", 5.0, &twoSeconds, 0.0},
  };
  for (const auto &c : spans) {
    SCOPED_TRACE(c.name);
    PipelineSettings settings;
    settings.boundarySearch = c.search;
    EXPECT_EQ(settings.boundarySearchFor(*c.model), c.expected);
  }
}

TEST(TranscriptionTests, ToneBurstsAcrossWindowsBecomeTimedWords) {
  TinyModel model;
  // Every decode step of the rounds runs on the pipeline's serial decode queue.
  std::atomic<int> offQueue{0}, steps{0};
  // The hook runs on the thread that makes the prediction, so the name read here tells where the
  // decode step really ran.
  model.loader->decoderHooks.before = [&](int, const mlrt::FeatureDictionary &) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    ++steps;
    offQueue += std::string(name) == DecodeWorker::queueLabel ? 0 : 1;
  };
  const auto starts = everySecond(0.5, 15.5);
  std::vector<double> progress;
  const auto output = model.run(bursts(starts, 16.5), {}, &progress);
  expectTones(output, starts);
  // Without this check the next one would also pass if the hook had never been called.
  EXPECT_GT(steps.load(), 0);
  EXPECT_EQ(offQueue.load(), 0);
  // Windows of 6 s advancing by at most 6 s: at least three, one progress call each, in order.
  EXPECT_GE(progress.size(), 3u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1.0);
  // Each window after the first starts within the 3 s search before the last one's end.
  const double total = 16.5 * kRate;
  // Progress is the end of the window divided by the total, so multiplying a difference by the
  // total gives the advance in samples: between 96000 - 48000 = 48000 and 96000, with one sample
  // of slack for rounding.
  const double window = static_cast<double>(model.geometry().nSamples);
  // The last step is left out because the final value stops at 1.0, the end of the audio, even
  // when the window reaches beyond it.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    const double advance = (progress[i] - progress[i - 1]) * total;
    EXPECT_LE(advance, window + 1);
    EXPECT_GE(advance, window - 3.0 * kRate - 1);
  }
}

TEST(TranscriptionTests, WordsHeardByTwoOverlappingWindowsAreKeptOnce) {
  TinyModel model;
  // Silence from 3.0 s to 3.6 s and a faint hum after it: the second window starts in the
  // silence, so the bursts from 3.8 s to 5.8 s lie in both windows.
  const std::vector<double> starts = {0.5, 1.5, 2.5, 3.8, 4.3, 4.8,  5.3, 5.8,
                                      6.3, 6.8, 7.5, 8.5, 9.5, 10.5, 11.3};
  auto samples = bursts(starts, 12.0);
  // The hum begins at sample 57600 and fills the later pauses, so the stretch from 3.0 s to 3.6 s
  // is the quietest place within the search range of 3 s to 6 s.
  for (std::size_t i = static_cast<std::size_t>(3.6 * kRate); i < samples.size(); ++i)
    samples[i] +=
        0.05f *
        static_cast<float>(std::sin(2 * std::numbers::pi * 200 * static_cast<double>(i) / kRate));
  std::vector<double> progress;
  const auto output = model.run(samples, {}, &progress);
  expectTones(output, starts);
  ASSERT_GE(progress.size(), 2u);
  // A window's start is its end minus its length. The first window ends at 96000 of 192000
  // samples, so progress is 0.5 and the start comes out as exactly 0.
  const double firstStart =
      progress[0] * 12.0 * kRate - static_cast<double>(model.geometry().nSamples);
  EXPECT_EQ(firstStart, 0);
  const double secondWindowStart =
      progress[1] * 12.0 * kRate - static_cast<double>(model.geometry().nSamples);
  // The start must lie strictly inside the silence, which also proves the overlap: the second
  // window begins before 3.6 s while the first runs to 6 s.
  EXPECT_GT(secondWindowStart, 3.0 * kRate);
  EXPECT_LT(secondWindowStart, 3.6 * kRate);
}

TEST(TranscriptionTests, AFileIsReadInChunksAsTheWindowsAdvance) {
  TinyModel model;
  // 25 s of 44.1 kHz stereo: three 10 s chunks at the model rate, five windows or more.
  const auto starts = everySecond(0.5, 23.5);
  const auto mono = speechmodels::toneBursts(starts, 0.3, 25.0, 44100);
  std::vector<float> stereo;
  // Stereo samples are interleaved, so each mono sample is written twice in a row, once per
  // channel.
  for (float x : mono)
    stereo.insert(stereo.end(), {x, x});
  const std::string path = (model.folder / "bursts.wav").string();
  AudioIO::writeWAV(stereo, 44100, 2, path);
  FileAudioStream stream(path, kRate);
  // The length is told at the requested rate and per channel: 25 s gives 400000 samples, although
  // the file holds 1102500 frames at 44.1 kHz.
  EXPECT_EQ(stream.totalSamples(), static_cast<std::int64_t>(kRate * 25.0));
  std::vector<double> progress;
  const auto output =
      runPipeline(*model.pipeline, stream, [&](double f) { progress.push_back(f); });
  expectTones(output, starts);
  // 400000 samples divided by windows of 96000 is a little over four, so at least five windows are
  // needed even without overlap.
  EXPECT_GE(progress.size(), 5u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1.0);
}

TEST(TranscriptionTests, RoundsOfOneAndOfSixtyFourWindowsGiveTheSameWords) {
  TinyModel model(4);
  const auto starts = everySecond(0.4, 20.4);
  const auto samples = bursts(starts, 21.0);
  PipelineSettings one, many;
  // A batch of 1 decodes after each window, while 64 is more than this audio has windows, so
  // everything falls into a single round.
  one.batchWindows = 1;
  many.batchWindows = 64;
  const auto single = model.run(samples, one);
  const auto batched = model.run(samples, many);
  expectTones(batched, starts);
  // Only the batched result is compared with the bursts above. This equality carries that check
  // over to the run with one window per round.
  EXPECT_EQ(single, batched);
}

TEST(TranscriptionTests, SilenceAndEmptySourcesGiveNoWords) {
  TinyModel model;
  struct Case {
    const char *name;
    std::vector<float> samples;
    std::size_t windows;
  };
  // The window count turns on the 96000 sample length: exactly 96000 needs one window and 96001
  // needs two. Ten seconds fit in two windows as long as the second starts at 4 s or later. An
  // empty source still encodes one window.
  const Case cases[] = {
      {"ten seconds of silence", std::vector<float>(160000, 0.0f), 2},
      {"no samples: one empty window", {}, 1},
      {"shorter than a window", std::vector<float>(1000, 0.0f), 1},
      {"exactly one window", std::vector<float>(96000, 0.0f), 1},
      {"one sample more than a window", std::vector<float>(96001, 0.0f), 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> progress;
    const auto output = model.run(c.samples, {}, &progress);
    EXPECT_EQ(output.text, "");
    EXPECT_TRUE(output.words.empty());
    EXPECT_EQ(progress.size(), c.windows);
    if (c.samples.empty())
      EXPECT_EQ(progress, std::vector<double>{0.0}); // a total of 0
    else
      EXPECT_EQ(progress.back(), 1.0);
  }
}

// Samples in memory whose length the source does not tell.
class UntoldLengthStream final : public AudioStream {
public:
  explicit UntoldLengthStream(std::vector<float> samples) : inner_(std::move(samples)) {}
  std::optional<std::int64_t> totalSamples() const override { return std::nullopt; }
  // Reading is passed straight on, so the missing total is the only difference from the in-memory
  // stream.
  std::int64_t read(std::int64_t count, std::vector<float> &samples) override {
    return inner_.read(count, samples);
  }

private:
  ArrayAudioStream inner_;
};

TEST(TranscriptionTests, WithoutATotalProgressStaysAtZero) {
  TinyModel model;
  const auto starts = everySecond(0.5, 12.5);
  UntoldLengthStream stream(bursts(starts, 13.0));
  std::vector<double> progress;
  expectTones(runPipeline(*model.pipeline, stream, [&](double f) { progress.push_back(f); }),
              starts);
  EXPECT_GE(progress.size(), 3u);
  // Progress is still reported once per window, but without a total there is no fraction to
  // compute, so even the last report is 0 and not 1.
  EXPECT_EQ(progress, std::vector<double>(progress.size(), 0.0));
}

TEST(TranscriptionTests, ASearchOfZeroPlacesWindowsEndToEnd) {
  TinyModel model;
  PipelineSettings settings;
  // Zero leaves no room to move a boundary, so the windows end at exactly 6 s and 12 s, and the
  // third is cut off by the end at 15 s. The bursts keep clear of both boundaries.
  settings.boundarySearch = 0;
  std::vector<double> progress;
  const auto starts = std::vector<double>{1.0, 4.0, 7.5, 13.0};
  const auto output = model.run(bursts(starts, 15.0), settings, &progress);
  expectTones(output, starts);
  EXPECT_EQ(progress, (std::vector<double>{6.0 / 15.0, 12.0 / 15.0, 1.0}));
}

TEST(TranscriptionTests, ProgressKeepsWindowOrderWhenLaterWindowsFinishFirst) {
  TinyModel model(4);
  std::mutex lock;
  std::vector<const void *> finishOrder;
  // Set by the first encode that uses the watched slot, so only that one is delayed. The slot is
  // compared first in the condition, so encodes in other slots do not use up the flag.
  std::atomic<bool> delayed{false};
  // The hooks see tensors and not slot numbers, so a slot is recognised by the address of its mel
  // buffer.
  const void *firstSlotInput = model.pipeline->buffers.slots[3].melOut.ptr;
  model.loader->encoderHooks.before = [&](int, const mlrt::FeatureDictionary &inputs) {
    // Window 0 takes the top slot of the free-slot stack; it finishes after later windows.
    if (inputs.at("mel").dataPointer() == firstSlotInput && !delayed.exchange(true))
      std::this_thread::sleep_for(300ms);
  };
  model.loader->encoderHooks.after = [&](int, const mlrt::PredictionOptions &options) {
    // With four slots the encodes finish on different threads, so the vector needs the lock. The
    // entries are appended after the prediction and therefore record finishing order.
    const std::lock_guard guard(lock);
    finishOrder.push_back(options.outputBackings.at("enc_proj").dataPointer());
  };
  const auto starts = everySecond(0.5, 20.5);
  std::vector<double> progress;
  const auto output = model.run(bursts(starts, 21.0), {}, &progress);
  expectTones(output, starts);
  ASSERT_GE(finishOrder.size(), 4u);
  // This confirms that the delay worked. If the first window had finished first, the ordering
  // checks below would prove nothing.
  EXPECT_NE(finishOrder.front(), model.pipeline->buffers.slots[3].encOut.ptr);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1.0);
  // One report per encoder call also shows that no window was encoded a second time.
  EXPECT_EQ(progress.size(), static_cast<std::size_t>(model.loader->encoderCalls()));
}

// Runs `body` on a thread of its own and waits for it generously: a hang fails the test.
template <class F> auto withinTimeout(F body) {
  auto outcome = std::async(std::launch::async, std::move(body));
  if (outcome.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "the transcription hangs";
    // Returning is not possible here: the destructor of a future from std::async waits for its
    // thread, so a hung body would block the test for good.
    std::abort();
  }
  // An exception thrown by `body` is rethrown here, on the test's thread.
  return outcome.get();
}

TEST(TranscriptionTests, FailuresEndTheRunWithTheirOwnError) {
  struct Case {
    const char *name;
    std::int64_t depth;
    std::function<void(TinyModel &)> inject;
    std::string message;
  };
  const Case cases[] = {
      {"an encoder failure while the decoder waits", 1,
       [](TinyModel &m) {
         m.loader->encoderHooks.before = [](int call, const mlrt::FeatureDictionary &) {
           // Calls are counted from 0, so this is the third encode. With one slot the earlier two
           // have already finished.
           if (call == 2) {
             std::this_thread::sleep_for(200ms); // the decoder is waiting for this window
             throw std::runtime_error("injected encoder failure");
           }
         };
       },
       "injected encoder failure"},
      {"an encoder failure among concurrent encodes", 4,
       [](TinyModel &m) {
         m.loader->encoderHooks.before = [](int call, const mlrt::FeatureDictionary &) {
           // The second encode fails at once while the others sleep for 50 ms, so the run has to
           // end with encodes still in flight.
           if (call == 1)
             throw std::runtime_error("injected concurrent failure");
           std::this_thread::sleep_for(50ms);
         };
       },
       "injected concurrent failure"},
      {"a decoder failure", 4,
       [](TinyModel &m) {
         m.loader->decoderHooks.before = [](int call, const mlrt::FeatureDictionary &) {
           // The count covers the functions of the decode step together, so the sixth call of any
           // of them fails.
           if (call == 5)
             throw std::runtime_error("injected decoder failure");
         };
       },
       "injected decoder failure"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model per case starts the call counters at 0, which the injected call numbers rely
    // on.
    TinyModel model(c.depth);
    c.inject(model);
    const auto samples = bursts(everySecond(0.5, 30.5), 31.0);
    const std::string message = withinTimeout([&] {
      try {
        model.run(samples);
      } catch (const std::runtime_error &error) {
        return std::string(error.what());
      }
      // This text matches none of the expected messages, so a run that swallows the failure does
      // not pass.
      return std::string("no error");
    });
    EXPECT_EQ(message, c.message);
    // The pipeline stays usable: the hooks off, the next run succeeds.
    model.loader->encoderHooks = {};
    // The wrapped models hold references to these hooks, so clearing them takes effect without
    // loading again. That is only sound because the failed run has already returned.
    model.loader->decoderHooks = {};
    expectTones(withinTimeout([&] { return model.run(bursts({1.0}, 3.0)); }), {1.0});
  }
}

// A source whose second read fails.
class FailingStream final : public AudioStream {
public:
  std::optional<std::int64_t> totalSamples() const override { return std::nullopt; }
  std::int64_t read(std::int64_t count, std::vector<float> &samples) override {
    // The first read passes and delivers the full count. From the second read on the source
    // throws.
    if (reads_++ > 0)
      throw std::runtime_error("source broke");
    samples.insert(samples.end(), static_cast<std::size_t>(count), 0.1f);
    return count;
  }

private:
  int reads_ = 0;
};

TEST(TranscriptionTests, ASourceErrorEndsTheRun) {
  TinyModel model;
  FailingStream stream;
  std::vector<double> progress;
  EXPECT_THROW(runPipeline(*model.pipeline, stream, [&](double f) { progress.push_back(f); }),
               std::runtime_error);
  // The error comes before any window has been reported, so the callback must not have been
  // called.
  EXPECT_TRUE(progress.empty());
}

TEST(TranscriptionTests, AStretchTheDecoderDroppedIsDecodedAgainAndSplicedOn) {
  TinyModel model;
  const std::int64_t encFrames = model.geometry().encFrames;
  // The first window's first decode hears only its first burst.
  model.loader->encoderHooks.after = [&](int call, const mlrt::PredictionOptions &options) {
    // With a single slot, call 0 is the first window. The repeated encode gets a later number and
    // passes unchanged, which lets the recovery find the missing bursts.
    if (call == 0)
      keepFirstOnsetOnly(options, encFrames);
  };
  const auto starts = everySecond(0.5, 13.5);
  std::vector<double> progress;
  const auto output = model.run(bursts(starts, 14.0), {}, &progress);
  expectTones(output, starts);
  // One encode per window and one for the second window.
  EXPECT_EQ(model.loader->encoderCalls(), static_cast<int>(progress.size()) + 1);
}

TEST(TranscriptionTests, EightFruitlessRecoveriesSwitchThePassOff) {
  struct Case {
    const char *name;
    std::int64_t batch;
    bool limited; // recovery stops after eight misses
  };
  // Misses are compared with the limit between rounds, not within one. With one window per round
  // the pass stops after the eighth miss, while a single round of 64 has already tried all its
  // windows by then.
  const Case cases[] = {
      {"one window per round: the count is compared each round", 1, true},
      {"one round: every window of it is tried", 64, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TinyModel model;
    const std::int64_t encFrames = model.geometry().encFrames;
    // Every decode, the second ones too, hears only the first burst of its window.
    model.loader->encoderHooks.after = [&](int, const mlrt::PredictionOptions &options) {
      keepFirstOnsetOnly(options, encFrames);
    };
    PipelineSettings settings;
    settings.batchWindows = c.batch;
    std::vector<double> progress;
    // The words are not checked because the hook removes bursts for good. Only the number of
    // encoder calls matters here.
    model.run(bursts(everySecond(0.5, 64.5), 65.0), settings, &progress);
    const int windows = static_cast<int>(progress.size());
    // The two cases differ only with more than eight windows: twelve, for instance, would give 12
    // + 8 = 20 calls against 12 + 12 = 24.
    ASSERT_GT(windows, 9);
    EXPECT_EQ(model.loader->encoderCalls(), windows + (c.limited ? 8 : windows));
  }
}

} // namespace
} // namespace vkl::sayla
