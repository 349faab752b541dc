/*
 * Puts a queue, input checks and result clean-up around a single transcription engine. The public
 * overloads reduce a file, samples at some rate or a stream to one private transcribe(), which
 * takes a turn, installs the booster, runs the engine and clamps the words. acquire() and
 * release() pass the engine from caller to caller under turnLock_, so the booster and engine state
 * belong to whoever holds the turn. Live transcribers call back into the same path and share that
 * queue.
 */
#include "Sayla/Sayla.hpp"

#include "AudioIO/Limits.hpp"
#include "AudioIO/RateText.hpp"
#include "AudioIO/Resample.hpp"
#include "Sayla/AudioStream.hpp"
#include "Sayla/Booster.hpp"
#include "Sayla/Live.hpp"
#include "Sayla/SaylaError.hpp"
#include "Sayla/TranscriptionEngine.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace vkl {
namespace {

// Passes a source through and counts the samples it delivered.
class CountingStream final : public sayla::AudioStream {
public:
  // Holds the source by reference, so the source must outlive this wrapper. A read that throws
  // leaves the count as it was.
  explicit CountingStream(sayla::AudioStream &source) : source_(source) {}
  std::optional<std::int64_t> totalSamples() const override { return source_.totalSamples(); }
  std::int64_t read(std::int64_t count, std::vector<float> &samples) override {
    const std::int64_t n = source_.read(count, samples);
    delivered += n;
    return n;
  }
  std::int64_t delivered = 0;

private:
  sayla::AudioStream &source_;
};

// The booster every boosted transcription uses.
constexpr float kStartBonus = 2.5f;
constexpr float kContinueBonus = 4;
constexpr float kPartialBonus = 4;
constexpr float kBoostMargin = 6;

// The platform is checked before resolving, so an unsupported declaration fails without starting a
// download.
std::filesystem::path resolvedFolder(const std::optional<std::string> &directory,
                                     const std::optional<std::string> &cacheRoot,
                                     const DownloadProgressCallback &progress,
                                     const SaylaModel &declaration) {
  if (!declaration.supports(ModelPlatform::apple))
    throw SaylaError::unsupportedPlatform();
  return Sayla::distribution(declaration).resolve(directory, cacheRoot, progress).rootPath();
}

// The negated comparison is what catches not-a-number, for which fraction < 0 would be false.
double clampedFraction(double fraction) {
  if (!(fraction >= 0))
    return 0; // below 0 or not a number
  return fraction > 1 ? 1 : fraction;
}

} // namespace

ModelDistribution Sayla::distribution(const SaylaModel &declaration) {
  return declaration.distribution();
}

const SaylaModel &Sayla::processDeclaration() {
  return SaylaModel::forDeliverable(currentDeliverable());
}

// The folder is resolved as an argument of the delegated constructor, so any download finishes
// before loading begins.
Sayla::Sayla(const std::optional<std::string> &directory,
             const std::optional<std::string> &cacheRoot, const DownloadProgressCallback &progress,
             const SaylaModel &declaration)
    : Sayla(resolvedFolder(directory, cacheRoot, progress, declaration),
            ComputeUnits::cpuAndNeuralEngine) {}

// Delegating rules out other member initialisers, hence the assignment in the body. A facade built
// from a given engine never gets here and keeps computeUnits_ empty.
Sayla::Sayla(const std::filesystem::path &modelDirectory, ComputeUnits computeUnits)
    : Sayla(std::make_unique<sayla::PipelineEngine>(modelDirectory, computeUnits)) {
  computeUnits_ = computeUnits;
}

// The null check must come before the rate is read. The rate is kept in a member that is not
// written again, so later reads need no lock.
Sayla::Sayla(std::unique_ptr<sayla::TranscriptionEngine> engine) : engine_(std::move(engine)) {
  if (!engine_)
    throw std::invalid_argument("a speech facade needs an engine");
  sampleRate_ = engine_->sampleRate();
}

Sayla::~Sayla() = default;

bool Sayla::isDownloaded(const std::optional<std::string> &directory,
                         const std::optional<std::string> &cacheRoot,
                         const SaylaModel &declaration) {
  return distribution(declaration).isAvailable(directory, cacheRoot);
}

std::string Sayla::download(const std::optional<std::string> &directory,
                            const std::optional<std::string> &cacheRoot,
                            const DownloadProgressCallback &progress,
                            const SaylaModel &declaration) {
  return distribution(declaration).resolve(directory, cacheRoot, progress).rootPath();
}

const std::set<std::string> &Sayla::supportedLanguages() {
  static const std::set<std::string> languages = {
      "bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu", "it",
      "lt", "lv", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"};
  return languages;
}

std::size_t Sayla::waitingCount() const {
  const std::lock_guard lock(turnLock_);
  return waiting_.size();
}

// The length is computed in floating point, so huge counts cannot overflow an integer. 480000
// samples at 48000 Hz with a model rate of 16000 Hz become 160000. Equal rates return early, since
// nothing is resampled and the limit does not apply.
void Sayla::requireUsableRate(double rate, std::size_t sampleCount, double modelRate) {
  if (!isAcceptedSampleRate(rate))
    throw SaylaError::invalidAudio("sample rate " + rateText(rate) +
                                   " Hz is outside 1 Hz to 1 MHz");
  if (rate == modelRate)
    return;
  const double resampled = std::round(modelRate / rate * static_cast<double>(sampleCount));
  if (!(resampled <= Resample::maxOutputSamples))
    throw SaylaError::invalidAudio(std::to_string(sampleCount) + " samples at " + rateText(rate) +
                                   " Hz resample to more than 2^31 samples");
}

Sayla::Result Sayla::transcribe(const std::string &path, const std::vector<std::string> &vocabulary,
                                const ProgressCallback &progress) {
  sayla::FileAudioStream file(path, sampleRate_, sayla::FileAudioStream::kDefaultChunkSeconds);
  // A container's length is only an estimate here (and may be absent), while the source reads
  // to the decoder's end: the duration is what was read, so no word is clamped away.
  CountingStream stream(file);
  // The duration is passed as a function because the count is still zero here and grows as the
  // engine reads. Capturing the local stream by reference works because the call returns before
  // the stream goes away.
  return transcribe(
      stream, [&] { return static_cast<double>(stream.delivered) / sampleRate_; }, vocabulary,
      progress);
}

Sayla::Result Sayla::transcribeFile(const std::filesystem::path &file,
                                    const std::vector<std::string> &vocabulary,
                                    const ProgressCallback &progress) {
  return transcribe(file.string(), vocabulary, progress);
}

// The rate is checked before resampling, so a rate that would produce an oversized output is
// refused before that output is built.
Sayla::Result Sayla::transcribe(const std::vector<float> &samples, double sampleRate,
                                const std::vector<std::string> &vocabulary,
                                const ProgressCallback &progress) {
  requireUsableRate(sampleRate, samples.size(), sampleRate_);
  if (sampleRate == sampleRate_)
    return transcribe(samples, vocabulary, progress);
  return transcribe(Resample::linear(samples, sampleRate, sampleRate_), vocabulary, progress);
}

Sayla::Result Sayla::transcribe(const std::vector<float> &samples,
                                const std::vector<std::string> &vocabulary,
                                const ProgressCallback &progress) {
  // Failing here, before acquire(), means an empty request never waits in the queue.
  if (samples.empty())
    throw SaylaError::invalidAudio("no samples");
  sayla::ArrayAudioStream stream(samples);
  const double duration = static_cast<double>(samples.size()) / sampleRate_;
  return transcribe(stream, duration, vocabulary, progress);
}

Sayla::Result Sayla::transcribe(sayla::AudioStream &stream, double duration,
                                const std::vector<std::string> &vocabulary,
                                const ProgressCallback &progress) {
  return transcribe(
      stream, [duration] { return duration; }, vocabulary, progress);
}

// The common path of the transcribe overloads. The order matters: take the turn, arm its release,
// set the booster, run, and ask for the duration last. durationOf may depend on what the run has
// read, so an earlier call could give too small a value.
Sayla::Result Sayla::transcribe(sayla::AudioStream &stream,
                                const std::function<double()> &durationOf,
                                const std::vector<std::string> &vocabulary,
                                const ProgressCallback &progress) {
  acquire();
  // Whatever happens, the booster goes and the next request gets the pipeline.
  struct Turn {
    Sayla &facade;
    // The booster is cleared while the turn is still held; after release() the call could wipe the
    // booster of the next transcription. The guard is created after acquire() returns, so a failed
    // acquire releases nothing, while an error in building the booster or in the run still gives
    // the turn back.
    ~Turn() {
      facade.engine_->setBooster(std::nullopt);
      facade.release();
    }
  } turn{*this};

  // An empty vocabulary sets no booster at all. Phrases are built against the engine's own
  // vocabulary.
  engine_->setBooster(vocabulary.empty()
                          ? std::nullopt
                          : sayla::Booster::make(vocabulary, engine_->vocabulary(), kStartBonus,
                                                 kContinueBonus, kPartialBonus, kBoostMargin));
  // The clock starts after the wait for the turn and the building of the booster, so
  // processingTime includes neither.
  const auto started = std::chrono::steady_clock::now();
  sayla::PipelineOutput output = engine_->run(stream, [&](double fraction) {
    if (progress)
      progress(Progress{clampedFraction(fraction)});
  });
  if (progress)
    progress(Progress{1.0});
  const double duration = durationOf();
  // With a duration of 10 s, a word from 9.8 to 10.4 ends at 10, and one from 10.2 to 10.5 shrinks
  // to 10 to 10. Moving the start as well keeps it from passing the end.
  for (sayla::Word &word : output.words)
    if (word.end > duration) {
      word.end = duration;
      word.start = std::min(word.start, duration);
    }
  // A file's emptiness shows only after it has been read, so this check follows the run. A stream
  // that did yield words passes even with a duration of 0.
  if (output.words.empty() && !(duration > 0))
    throw SaylaError::invalidAudio("no samples");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  return Result{std::move(output.text), std::move(output.words), duration, elapsed.count()};
}

// The callback captures this facade by pointer. Each pass is an ordinary transcription that takes
// its own turn, so it can wait behind a long recording and may block its caller that long.
std::unique_ptr<LiveTranscriber> Sayla::liveTranscriber(const LiveConfiguration &configuration) {
  return std::make_unique<LiveTranscriber>(
      [this](const std::vector<float> &samples, const std::vector<std::string> &vocabulary) {
        return transcribe(samples, vocabulary);
      },
      configuration, sampleRate_);
}

std::unique_ptr<LiveTranscriber> Sayla::liveTranscriber() {
  return liveTranscriber(LiveConfiguration());
}

// A free engine is taken at once. Otherwise the caller queues a pointer to a flag on its own stack
// and sleeps until release() sets it; the predicate sends it back to sleep after a wake-up meant
// for another. transcribing_ needs no change on that path, because release() left it set for the
// new holder.
void Sayla::acquire() {
  std::unique_lock lock(turnLock_);
  if (!transcribing_) {
    transcribing_ = true;
    return;
  }
  bool myTurn = false;
  waiting_.push_back(&myTurn);
  turnChanged_.wait(lock, [&] { return myTurn; });
}

// Hands over directly instead of marking the engine free, so a newcomer cannot slip in ahead of
// the queue. With B and C waiting, B's flag is set and both wake, but C finds its own flag false
// and sleeps again.
void Sayla::release() {
  {
    const std::lock_guard lock(turnLock_);
    if (waiting_.empty()) {
      transcribing_ = false;
      return;
    }
    // The pipeline passes straight to the oldest waiter; `transcribing_` stays set.
    *waiting_.front() = true;
    // The pointer must leave the queue under the same lock that set the flag, because the flag
    // ceases to exist once its waiter returns from acquire().
    waiting_.pop_front();
  }
  // The waiters share one condition variable, so waking a single one could pick a thread whose
  // flag is not set and leave the chosen one asleep.
  turnChanged_.notify_all();
}

} // namespace vkl
