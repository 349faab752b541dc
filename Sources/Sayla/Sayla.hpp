#pragma once

#include "Inference/Tensor.hpp"
#include "ModelStore/ModelStore.hpp"
#include "Sayla/SaylaModel.hpp"
#include "Sayla/WordTiming.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vkl {

namespace sayla {
class AudioStream;
class TranscriptionEngine;
} // namespace sayla

class LiveTranscriber;

// The entry point of speech recognition: finds or downloads the model, loads it once, and turns
// a recording (a file, samples, a stream) into timed words. One transcription uses the loaded
// pipeline at a time; further requests wait their turn in arrival order. Every member may be
// called from any thread; transcriptions block their caller.
class Sayla {
public:
  // What every transcription returns; times in seconds.
  struct Result {
    std::string text;
    std::vector<sayla::Word> words; // clamped to the duration
    double duration = 0;            // of the audio handed to the transcription
    double processingTime = 0;      // wall-clock time of the transcription proper

    // duration / processingTime when processingTime > 0, else 0.
    double realtimeFactor() const { return processingTime > 0 ? duration / processingTime : 0; }
    bool operator==(const Result &) const = default;
  };

  struct Progress {
    double fractionCompleted = 0; // in [0, 1]
    bool operator==(const Progress &) const = default;
  };
  // Called from the transcription's threads, one call at a time.
  using ProgressCallback = std::function<void(const Progress &)>;

  // The settings of live transcription, in seconds.
  struct LiveConfiguration {
    double updateInterval = 1.0; // audio after a pass starts before the next is due
    double commitAfter = 10.0;   // buffered audio above which words commit by age
    double holdback = 3.0;       // a word committed by age ends this long before the buffer's end
    double agreementTolerance = 0.25;    // the largest start difference of two agreeing words
    std::vector<std::string> vocabulary; // phrases boosted in every pass

    LiveConfiguration() = default;
    LiveConfiguration(double updateInterval, double commitAfter, double holdback)
        : updateInterval(updateInterval), commitAfter(commitAfter), holdback(holdback) {}
    bool operator==(const LiveConfiguration &) const = default;
  };

  // One update of live transcription; every time is stream time.
  struct LiveUpdate {
    std::vector<sayla::Word> committedWords; // every word committed since the start
    std::vector<sayla::Word> tentativeWords; // the words after them in the latest pass
    bool isFinal = false;                    // true only in the last update

    // The texts joined with single spaces; `text` joins the committed then the tentative text.
    std::string committedText() const;
    std::string tentativeText() const;
    std::string text() const;
    bool operator==(const LiveUpdate &) const = default;
  };

  // The model's repository and, per deliverable, its revision and files.
  static ModelDistribution distribution(const SaylaModel &declaration = processDeclaration());

  // The declaration of this process's build (`currentDeliverable`). Thread-safe.
  static const SaylaModel &processDeclaration();

  // Opens the model from the cache, downloading it first when needed (into `directory` or the
  // store's cache under `cacheRoot`), with the mel model and encoder on cpuAndNeuralEngine.
  // Throws SaylaError.unsupportedPlatform when the declaration has no apple file set, the store's
  // errors, and every error of the folder constructor.
  explicit Sayla(const std::optional<std::string> &directory,
                 const std::optional<std::string> &cacheRoot = std::nullopt,
                 const DownloadProgressCallback &progress = {},
                 const SaylaModel &declaration = processDeclaration());
  // Opens the model of a folder that already holds the apple file set. Throws file errors,
  // nlohmann::json::exception, SaylaError.invalidModel and the model loader's errors.
  Sayla(const std::filesystem::path &modelDirectory, ComputeUnits computeUnits);
  // A facade over a given engine (a test's stand-in).
  explicit Sayla(std::unique_ptr<sayla::TranscriptionEngine> engine);
  ~Sayla();
  Sayla(const Sayla &) = delete;
  Sayla &operator=(const Sayla &) = delete;

  // Whether a usable copy of the model is on disk. Never throws.
  static bool isDownloaded(const std::optional<std::string> &directory = std::nullopt,
                           const std::optional<std::string> &cacheRoot = std::nullopt,
                           const SaylaModel &declaration = processDeclaration());
  // Downloads the model as needed and returns its snapshot folder; loads nothing. Throws the
  // store's errors.
  static std::string download(const std::optional<std::string> &directory = std::nullopt,
                              const std::optional<std::string> &cacheRoot = std::nullopt,
                              const DownloadProgressCallback &progress = {},
                              const SaylaModel &declaration = processDeclaration());

  // The lower-case ISO 639-1 codes of the 25 languages the model knows.
  static const std::set<std::string> &supportedLanguages();

  // The model's sample rate in Hz.
  double sampleRate() const { return sampleRate_; }
  // The compute units the model was opened with; none for a given engine.
  std::optional<ComputeUnits> computeUnits() const { return computeUnits_; }
  // Transcriptions waiting for the one in progress.
  std::size_t waitingCount() const;

  // Transcribes a recording read from `path` in 10-second chunks. Throws SaylaError.invalidAudio
  // for a file that cannot be read, and what transcribe(stream) throws.
  Result transcribe(const std::string &path, const std::vector<std::string> &vocabulary = {},
                    const ProgressCallback &progress = {});
  // The same for a file given as a path object.
  Result transcribeFile(const std::filesystem::path &file,
                        const std::vector<std::string> &vocabulary = {},
                        const ProgressCallback &progress = {});
  // Mono samples at `sampleRate` Hz, resampled linearly to the model rate when it differs.
  // Throws SaylaError.invalidAudio for a rate that is not finite or lies outside 1 Hz to 1 MHz,
  // or whose resampled length would pass 2^31 samples, and what transcribe(samples) throws.
  Result transcribe(const std::vector<float> &samples, double sampleRate,
                    const std::vector<std::string> &vocabulary = {},
                    const ProgressCallback &progress = {});
  // Mono samples at the model rate. Throws SaylaError.invalidAudio "no samples" for none, and
  // what transcribe(stream) throws.
  Result transcribe(const std::vector<float> &samples,
                    const std::vector<std::string> &vocabulary = {},
                    const ProgressCallback &progress = {});
  // Everything `stream` delivers, `duration` seconds long. Boosts `vocabulary` when it is not
  // empty; reports fractions in [0, 1], ending with 1.0 on success; clamps the words to the
  // duration. Throws SaylaError.invalidAudio "no samples" when no word came from audio of no
  // duration; the errors of the source, the models and the decoder pass through. The facade
  // stays usable after a failure.
  Result transcribe(sayla::AudioStream &stream, double duration,
                    const std::vector<std::string> &vocabulary = {},
                    const ProgressCallback &progress = {});

  // A live transcriber whose passes run on this facade, which must outlive it.
  std::unique_ptr<LiveTranscriber> liveTranscriber(const LiveConfiguration &configuration);
  // The same with the default configuration.
  std::unique_ptr<LiveTranscriber> liveTranscriber();

  // Throws SaylaError.invalidAudio unless `rate` is finite, lies within 1 Hz to 1 MHz, and
  // `sampleCount` samples at `rate` become at most 2^31 samples at `modelRate`.
  static void requireUsableRate(double rate, std::size_t sampleCount, double modelRate);

private:
  // transcribe(stream) with the duration known only once the source is used up.
  Result transcribe(sayla::AudioStream &stream, const std::function<double()> &duration,
                    const std::vector<std::string> &vocabulary, const ProgressCallback &progress);

  // Hands the engine to one transcription at a time, first come, first served.
  void acquire();
  void release();

  std::unique_ptr<sayla::TranscriptionEngine> engine_;
  double sampleRate_ = 0;
  std::optional<ComputeUnits> computeUnits_;

  mutable std::mutex turnLock_; // guards transcribing_, waiting_ and the tickets' flags
  std::condition_variable turnChanged_;
  bool transcribing_ = false;
  std::deque<bool *> waiting_; // each waiter's "my turn" flag, oldest first
};

} // namespace vkl
