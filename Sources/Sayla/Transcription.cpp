#include "Sayla/Transcription.hpp"

#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/Integers.hpp"
#include "Sayla/AudioStream.hpp"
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

PipelineOutput runPipeline(Pipeline &pipeline, AudioStream &stream,
                           const std::function<void(double)> &progress,
                           const PipelineSettings &settings) {
  const Configuration &c = pipeline.assets.configuration;
  const double search = settings.boundarySearchFor(c);
  const std::int64_t batch = std::max<std::int64_t>(settings.batchWindows, 1);
  const std::int64_t N = c.nSamples;
  const double rate = static_cast<double>(c.sampleRate);
  const double secondsPerFrame =
      static_cast<double>(kMelFramesPerEncoderFrame * c.hopLength) / rate;
  const std::int64_t minimumRead = kReadSeconds * c.sampleRate;
  const std::size_t block = static_cast<std::size_t>(c.encFrames * c.jointHidden);
  const std::int64_t encodeDepth =
      std::max<std::int64_t>(1, std::min(CoreMLEngine::encodeDepthForLoad(),
                                         static_cast<std::int64_t>(pipeline.buffers.slots.size())));

  std::vector<std::int64_t> starts{0};
  std::vector<float> buffer;
  std::int64_t bufferStart = 0;
  std::int64_t done = 0;
  bool exhausted = false;
  const std::optional<std::int64_t> total = stream.totalSamples();
  std::vector<Word> transcript;
  std::int64_t missCount = 0;

  const auto bufferedEnd = [&] { return bufferStart + static_cast<std::int64_t>(buffer.size()); };
  const auto readAtLeast = [&](std::int64_t wanted) {
    return stream.read(std::max(wanted, minimumRead), buffer);
  };
  const auto release = [&](std::int64_t before) {
    const std::int64_t drop =
        std::clamp<std::int64_t>(before - bufferStart, 0, static_cast<std::int64_t>(buffer.size()));
    if (drop > 0) {
      buffer = std::vector<float>(buffer.begin() + drop, buffer.end());
      bufferStart += drop;
    }
  };
  const auto audio = [&]() { return RoundAudio{buffer, bufferStart, {}}; };
  const auto windowOf = [&](std::int64_t start) { return audio().slice(start, start + N); };
  const auto spliceOn = [&](std::vector<Word> words, double boundary) {
    transcript =
        transcript.empty() ? std::move(words) : spliceOverlap(transcript, words, boundary, search);
  };
  const auto wordsOf = [&](const std::vector<std::int64_t> &tokens,
                           const std::vector<std::int64_t> &frames,
                           const std::vector<std::int64_t> &ends, std::int64_t start) {
    const double t0 = static_cast<double>(start) / rate;
    auto words = timedWords(tokens, frames, ends, pipeline.assets.vocabulary, secondsPerFrame, t0);
    words = refineEnds(words, windowOf(start), t0, rate, kRefineFrameSeconds);
    spliceOn(std::move(words), t0);
  };

  for (;;) {
    while (static_cast<std::int64_t>(starts.size()) - done < batch) {
      const std::int64_t nominalEnd = starts.back() + N;
      while (bufferedEnd() < nominalEnd + 1 && !exhausted)
        exhausted = readAtLeast(nominalEnd + 1 - bufferedEnd()) == 0;
      if (exhausted && nominalEnd >= bufferedEnd())
        break;
      starts.push_back(nextWindowStart(buffer, bufferStart, nominalEnd, c.sampleRate, search));
    }
    if (done >= static_cast<std::int64_t>(starts.size()))
      break;

    const std::int64_t f = done;
    const std::int64_t e = std::min(static_cast<std::int64_t>(starts.size()), f + batch);
    const std::int64_t n = e - f;
    release(starts[static_cast<std::size_t>(f)]);
    const std::int64_t needed = starts[static_cast<std::size_t>(e - 1)] + N;
    while (bufferedEnd() < needed) {
      if (readAtLeast(needed - bufferedEnd()) == 0) {
        exhausted = true;
        break;
      }
      exhausted = false;
    }

    std::vector<Half> projections(static_cast<std::size_t>(n) * block, Half{0});
    std::vector<std::int64_t> valids(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k)
      valids[static_cast<std::size_t>(k)] = validEncoderFrames(
          static_cast<std::int64_t>(windowOf(starts[static_cast<std::size_t>(f + k)]).size()), c);

    WindowGate gate;
    DecodeResult result;
    {
      DecodeJob job(gate, n, pipeline.decodeWorker->submit([&] {
        RoundLists lists;
        lists.tokens.resize(static_cast<std::size_t>(n));
        lists.frames.resize(static_cast<std::size_t>(n));
        lists.ends.resize(static_cast<std::size_t>(n));
        try {
          pipeline.decode(
              projections.data(), valids, lists.ends, lists.tokens, lists.frames,
              [&](std::int64_t k) { gate.wait(k); },
              [&](std::int64_t k) { return gate.isReady(k); });
        } catch (...) {
          result.error = std::current_exception();
        }
        result.lists = std::move(lists);
      }));

      encodeRound(
          n, encodeDepth,
          [&](std::int64_t k, std::size_t slot) {
            encodeWindow(*pipeline.engine, pipeline.buffers, c, slot,
                         windowOf(starts[static_cast<std::size_t>(f + k)]),
                         projections.data() + static_cast<std::size_t>(k) * block);
          },
          [&](std::int64_t k) {
            gate.produced();
            if (!progress)
              return;
            const auto w = static_cast<std::size_t>(f + k);
            progress(total && *total >= 1 ? std::min(static_cast<double>(starts[w] + N) /
                                                         static_cast<double>(*total),
                                                     1.0)
                                          : 0.0);
          });
      job.await();
    }
    if (result.error)
      std::rethrow_exception(result.error);

    RoundAudio round = audio();
    round.starts.assign(starts.begin() + f, starts.begin() + e);
    RoundLists &lists = result.lists;
    const auto seconds = recoverDroppedSpeech(
        c, round, lists, valids, missCount,
        [&](std::span<const float> window, Half *into) {
          encodeWindow(*pipeline.engine, pipeline.buffers, c, 0, window, into);
        },
        [&](const Half *block2, const std::vector<std::int64_t> &valids2, RoundLists &out) {
          pipeline.decode(block2, valids2, out.ends, out.tokens, out.frames);
        });

    for (std::int64_t k = 0; k < n; ++k) {
      const auto i = static_cast<std::size_t>(k);
      wordsOf(lists.tokens[i], lists.frames[i], lists.ends[i],
              starts[static_cast<std::size_t>(f + k)]);
      if (const auto second = seconds.find(i); second != seconds.end())
        wordsOf(second->second.tokens, second->second.frames, second->second.ends,
                second->second.start);
    }
    done = e;
  }

  PipelineOutput output;
  output.words = clampMonotonic(std::move(transcript));
  for (const Word &word : output.words) {
    if (&word != &output.words.front())
      output.text += ' ';
    output.text += word.text;
  }
  return output;
}

} // namespace vkl::sayla
