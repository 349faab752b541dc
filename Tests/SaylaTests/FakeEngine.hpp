#pragma once

// A transcription engine for facade tests: it reads the whole stream, notes what it was given
// and which booster was installed, and answers from the test's script. It also notes when runs
// overlap, which the facade must never let happen.

#include "Sayla/AudioStream.hpp"
#include "Sayla/TranscriptionEngine.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vkl::sayla::testing {

struct BoosterSeen {
  float startBonus, continueBonus, partialBonus, margin;
  bool operator==(const BoosterSeen &) const = default;
};

// What a run of the engine saw.
struct EngineRun {
  std::vector<float> samples;
  std::optional<BoosterSeen> booster;
};

struct EngineLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<EngineRun> started;       // in the order runs began
  std::vector<std::size_t> finished;    // indices into `started`, in the order runs ended
  std::optional<BoosterSeen> installed; // the booster installed now
  int running = 0;
  bool overlapped = false;
  bool held = false; // while set, runs wait before answering

  // Waits until `count` runs have begun.
  bool waitForStarts(std::size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10),
                            [&] { return started.size() >= count; });
  }
  void release() {
    {
      const std::lock_guard guard(lock);
      held = false;
    }
    changed.notify_all();
  }
};

// Answers one run: the samples read and the progress callback in, the transcript out (or throws).
using EngineScript =
    std::function<PipelineOutput(const std::vector<float> &, const std::function<void(double)> &)>;

class FakeEngine final : public TranscriptionEngine {
public:
  FakeEngine(std::shared_ptr<EngineLog> log, EngineScript script, double sampleRate = 16000)
      : log_(std::move(log)), script_(std::move(script)), sampleRate_(sampleRate) {}

  double sampleRate() const override { return sampleRate_; }
  const std::vector<std::string> &vocabulary() const override { return vocabulary_; }
  void setBooster(std::optional<Booster> booster) override {
    const std::lock_guard guard(log_->lock);
    log_->installed.reset();
    if (booster)
      log_->installed = BoosterSeen{booster->startBonus, booster->continueBonus,
                                    booster->partialBonus, booster->margin};
  }
  PipelineOutput run(AudioStream &stream, const std::function<void(double)> &progress) override {
    std::vector<float> samples;
    while (stream.read(4096, samples) > 0) {
    }
    std::size_t index = 0;
    {
      std::unique_lock guard(log_->lock);
      if (++log_->running > 1)
        log_->overlapped = true;
      index = log_->started.size();
      log_->started.push_back({samples, log_->installed});
      log_->changed.notify_all();
      log_->changed.wait(guard, [&] { return !log_->held; });
    }
    struct Finish {
      EngineLog &log;
      std::size_t index;
      ~Finish() {
        const std::lock_guard guard(log.lock);
        --log.running;
        log.finished.push_back(index);
      }
    } finish{*log_, index};
    return script_ ? script_(samples, progress) : PipelineOutput{};
  }

private:
  std::shared_ptr<EngineLog> log_;
  EngineScript script_;
  double sampleRate_;
  std::vector<std::string> vocabulary_ = speechmodels::kSpeechVocabulary;
};

} // namespace vkl::sayla::testing
