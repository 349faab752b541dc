#include "Sayla/Transcription.hpp"

#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/Integers.hpp"
#include "Sayla/AudioStream.hpp"
#include "Sayla/BufferedAudio.hpp"
#include "Sayla/Pipeline.hpp"
#include "Sayla/Recovery.hpp"
#include "Sayla/WindowEncoding.hpp"
#include "Sayla/WindowGate.hpp"
#include "Sayla/WindowPlacement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <future>
#include <locale.h>

namespace vkl::sayla {
namespace {

// Each read of the source asks for at least this much audio.
constexpr std::int64_t kReadSeconds = 4;
// The analysis frame of the word-end refinement.
constexpr double kRefineFrameSeconds = 0.01;

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// What the decode job of a round leaves behind.
struct DecodeResult {
  RoundLists lists;
  std::exception_ptr error;
};

// Makes sure a round's decode job has ended before the round's state goes away, whatever way
// the round is left: a decoder still waiting for windows is released first.
class DecodeJob {
public:
  DecodeJob(WindowGate &gate, std::int64_t windows, std::future<void> job)
      : gate_(gate), windows_(windows), job_(std::move(job)) {}
  ~DecodeJob() {
    if (job_.valid()) {
      gate_.abandon(windows_);
      job_.wait();
    }
  }
  DecodeJob(const DecodeJob &) = delete;
  DecodeJob &operator=(const DecodeJob &) = delete;

  // Waits for the job; its own failures are in the result, so this rethrows only what escaped.
  void await() { job_.get(); }

private:
  WindowGate &gate_;
  std::int64_t windows_;
  std::future<void> job_;
};

} // namespace

double PipelineSettings::boundarySearchFrom(const std::optional<std::string> &setting) {
  if (!setting || setting->empty() || isWhiteSpace(setting->front()))
    return kDefaultBoundarySearch;
  static const locale_t posix = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (posix == locale_t{})
    return kDefaultBoundarySearch;
  const char *text = setting->c_str();
  char *end = nullptr;
  const double value = strtod_l(text, &end, posix);
  if (end != text + setting->size() || !std::isfinite(value))
    return kDefaultBoundarySearch;
  return value;
}

std::int64_t PipelineSettings::batchWindowsFrom(const std::optional<std::string> &setting) {
  if (!setting || setting->empty())
    return kDefaultBatchWindows;
  const auto value = parseInteger(*setting);
  if (!value || *value < 1)
    return kDefaultBatchWindows;
  return *value;
}

const PipelineSettings &PipelineSettings::process() {
  static const PipelineSettings settings{
      boundarySearchFrom(environmentVariable("SAYLA_SEARCH")),
      batchWindowsFrom(environmentVariable("SAYLA_BATCH_WINDOWS"))};
  return settings;
}

double PipelineSettings::boundarySearchFor(const Configuration &configuration) const {
  const auto fits = [&](double search) {
    return static_cast<double>(configuration.sampleRate) * search <
           static_cast<double>(configuration.nSamples);
  };
  if (fits(boundarySearch))
    return boundarySearch;
  return fits(kDefaultBoundarySearch) ? kDefaultBoundarySearch : 0.0;
}

namespace {

// One run of the pipeline over a stream: windows are placed ahead of the rounds, and each round
// is encoded and decoded, given its dropped speech again, and spliced onto the transcript.
class PipelineRun {
public:
  PipelineRun(Pipeline &pipeline, AudioStream &stream, const std::function<void(double)> &progress,
              const PipelineSettings &settings)
      : pipeline_(pipeline), c_(pipeline.assets.configuration), progress_(progress),
        search_(settings.boundarySearchFor(c_)),
        batch_(std::max<std::int64_t>(settings.batchWindows, 1)), N_(c_.nSamples),
        rate_(static_cast<double>(c_.sampleRate)),
        secondsPerFrame_(static_cast<double>(kMelFramesPerEncoderFrame * c_.hopLength) / rate_),
        block_(static_cast<std::size_t>(c_.encFrames * c_.jointHidden)),
        encodeDepth_(std::max<std::int64_t>(
            1, std::min(CoreMLEngine::encodeDepthForLoad(),
                        static_cast<std::int64_t>(pipeline.buffers.slots.size())))),
        total_(stream.totalSamples()), audio_(stream, kReadSeconds * c_.sampleRate) {}

  PipelineOutput run() {
    for (;;) {
      placeWindows();
      if (done_ >= static_cast<std::int64_t>(starts_.size()))
        break;
      const std::int64_t end = std::min(static_cast<std::int64_t>(starts_.size()), done_ + batch_);
      transcribeRound(done_, end);
      done_ = end;
    }
    return joined(clampMonotonic(std::move(transcript_)));
  }

private:
  std::int64_t start(std::int64_t window) const {
    return starts_[static_cast<std::size_t>(window)];
  }

  // Places windows until a round's worth lies ahead of the ones transcribed, or the audio ends.
  void placeWindows() {
    while (static_cast<std::int64_t>(starts_.size()) - done_ < batch_) {
      const std::int64_t nominalEnd = starts_.back() + N_;
      audio_.readUpTo(nominalEnd + 1);
      if (audio_.exhausted() && nominalEnd >= audio_.end())
        break;
      starts_.push_back(
          nextWindowStart(audio_.samples(), audio_.start(), nominalEnd, c_.sampleRate, search_));
    }
  }

  // Windows [first, end): their audio read, encoded and decoded, decoded again where speech was
  // dropped, and their words spliced on in window order.
  void transcribeRound(std::int64_t first, std::int64_t end) {
    const std::int64_t n = end - first;
    audio_.release(start(first));
    audio_.readThrough(start(end - 1) + N_);

    std::vector<std::int64_t> valids(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k)
      valids[static_cast<std::size_t>(k)] = validEncoderFrames(
          static_cast<std::int64_t>(audio_.window(start(first + k), N_).size()), c_);
    RoundLists lists = encodeAndDecode(first, n, valids);

    RoundAudio round = audio_.round();
    round.starts.assign(starts_.begin() + first, starts_.begin() + end);
    const auto seconds = recoverDroppedSpeech(
        c_, round, lists, valids, missCount_,
        [&](std::span<const float> window, Half *into) {
          encodeWindow(*pipeline_.engine, pipeline_.buffers, c_, 0, window, into);
        },
        [&](const Half *projections, const std::vector<std::int64_t> &windowValids,
            RoundLists &out) {
          pipeline_.decode(projections, windowValids, out.ends, out.tokens, out.frames);
        });

    for (std::int64_t k = 0; k < n; ++k) {
      const auto i = static_cast<std::size_t>(k);
      spliceWords(lists.tokens[i], lists.frames[i], lists.ends[i], start(first + k));
      if (const auto second = seconds.find(i); second != seconds.end())
        spliceWords(second->second.tokens, second->second.frames, second->second.ends,
                    second->second.start);
    }
  }

  // Encodes the round's n windows in the encode slots while the decode worker decodes them in
  // window order as each is written; progress is announced per window on this thread.
  RoundLists encodeAndDecode(std::int64_t first, std::int64_t n,
                             const std::vector<std::int64_t> &valids) {
    std::vector<Half> projections(static_cast<std::size_t>(n) * block_, Half{0});
    WindowGate gate;
    DecodeResult result;
    {
      DecodeJob job(gate, n, pipeline_.decodeWorker->submit([&] {
        RoundLists lists;
        lists.tokens.resize(static_cast<std::size_t>(n));
        lists.frames.resize(static_cast<std::size_t>(n));
        lists.ends.resize(static_cast<std::size_t>(n));
        try {
          pipeline_.decode(
              projections.data(), valids, lists.ends, lists.tokens, lists.frames,
              [&](std::int64_t k) { gate.wait(k); },
              [&](std::int64_t k) { return gate.isReady(k); });
        } catch (...) {
          result.error = std::current_exception();
        }
        result.lists = std::move(lists);
      }));

      encodeRound(
          n, encodeDepth_,
          [&](std::int64_t k, std::size_t slot) {
            encodeWindow(*pipeline_.engine, pipeline_.buffers, c_, slot,
                         audio_.window(start(first + k), N_),
                         projections.data() + static_cast<std::size_t>(k) * block_);
          },
          [&](std::int64_t k) {
            gate.produced();
            announce(first + k);
          });
      job.await();
    }
    if (result.error)
      std::rethrow_exception(result.error);
    return std::move(result.lists);
  }

  // The share of the recording up to the end of `window`; 0 without a known total.
  void announce(std::int64_t window) const {
    if (!progress_)
      return;
    progress_(
        total_ && *total_ >= 1
            ? std::min(static_cast<double>(start(window) + N_) / static_cast<double>(*total_), 1.0)
            : 0.0);
  }

  // The timed words of one decode of a window starting at absolute sample `start`, their ends
  // refined on its audio, spliced onto the transcript at that start.
  void spliceWords(const std::vector<std::int64_t> &tokens, const std::vector<std::int64_t> &frames,
                   const std::vector<std::int64_t> &ends, std::int64_t start) {
    const double t0 = static_cast<double>(start) / rate_;
    auto words =
        timedWords(tokens, frames, ends, pipeline_.assets.vocabulary, secondsPerFrame_, t0);
    words = refineEnds(words, audio_.window(start, N_), t0, rate_, kRefineFrameSeconds);
    transcript_ =
        transcript_.empty() ? std::move(words) : spliceOverlap(transcript_, words, t0, search_);
  }

  static PipelineOutput joined(std::vector<Word> words) {
    PipelineOutput output;
    output.words = std::move(words);
    for (const Word &word : output.words) {
      if (&word != &output.words.front())
        output.text += ' ';
      output.text += word.text;
    }
    return output;
  }

  Pipeline &pipeline_;
  const Configuration &c_;
  const std::function<void(double)> &progress_;
  const double search_;
  const std::int64_t batch_;
  const std::int64_t N_;
  const double rate_;
  const double secondsPerFrame_;
  const std::size_t block_;
  const std::int64_t encodeDepth_;
  const std::optional<std::int64_t> total_;
  BufferedAudio audio_;
  std::vector<std::int64_t> starts_{0};
  std::int64_t done_ = 0; // windows transcribed
  std::vector<Word> transcript_;
  std::int64_t missCount_ = 0;
};

} // namespace

PipelineOutput runPipeline(Pipeline &pipeline, AudioStream &stream,
                           const std::function<void(double)> &progress,
                           const PipelineSettings &settings) {
  return PipelineRun(pipeline, stream, progress, settings).run();
}

} // namespace vkl::sayla
