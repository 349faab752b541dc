#pragma once

#include "Sayla/WordTiming.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vkl::sayla {

class AudioStream;
class Pipeline;
struct Configuration;

// The process-wide settings of windowed transcription.
struct PipelineSettings {
  static constexpr double kDefaultBoundarySearch = 3.0; // seconds
  static constexpr std::int64_t kDefaultBatchWindows = 64;

  // Seconds before a window's nominal end searched for the next window's start; 0 or less: the
  // windows do not overlap.
  double boundarySearch = kDefaultBoundarySearch;
  // Windows per round.
  std::int64_t batchWindows = kDefaultBatchWindows;

  // SAYLA_SEARCH and SAYLA_BATCH_WINDOWS, read once per process. Thread-safe.
  static const PipelineSettings &process();

  // A floating-point number in the POSIX locale that consumes the whole text (no leading white
  // space); unset, unparsable or not finite gives the default.
  static double boundarySearchFrom(const std::optional<std::string> &setting);
  // A base-10 integer with an optional "+" or "-" and nothing else; unset, unparsable or below 1
  // gives the default.
  static std::int64_t batchWindowsFrom(const std::optional<std::string> &setting);

  // The search used with a model: a span (sampleRate × search samples) not smaller than the
  // window would read outside the buffer, so it counts as unset; should the default not fit the
  // window either, the windows do not overlap.
  double boundarySearchFor(const Configuration &configuration) const;
};

// The transcript of a recording.
struct PipelineOutput {
  std::string text; // the words' texts joined with single spaces
  std::vector<Word> words;

  bool operator==(const PipelineOutput &) const = default;
};

// Transcribes everything `stream` delivers with `pipeline`: windows placed near silence,
// processed in rounds of settings.batchWindows, encoded in the engine's encode slots while the
// decode worker decodes them in window order, dropped speech decoded again, and each window's
// words spliced onto the transcript. `progress` gets a fraction in [0, 1] per window, in window
// order, on the calling thread. Errors of the source, the models, the decoder and `progress`
// pass through unchanged, with no partial transcript; every encode and the round's decode job
// have ended when this returns or throws. One call at a time per pipeline.
PipelineOutput runPipeline(Pipeline &pipeline, AudioStream &stream,
                           const std::function<void(double)> &progress = {},
                           const PipelineSettings &settings = PipelineSettings::process());

} // namespace vkl::sayla
