#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vkl {
class InferenceSession;
class Tensor;
} // namespace vkl

namespace vkl::hesko {

// One detected filler span.
struct Filler {
  std::string label; // always "filler" from the detector
  double start = 0;  // seconds from the start of the input
  double end = 0;
  double confidence = 0; // the mean frame probability of the span
  bool operator==(const Filler &) const = default;
};

// Finds the stretches of 16 kHz mono audio in which a filler sound is spoken: overlapping
// 30-second windows, each normalised and run through the frame classifier, averaged where they
// overlap and grouped into spans. An immutable value built for one analysis; `detect` may run on
// several threads at once.
class FillerDetector {
public:
  struct Config {
    double sampleRate = 16000.0;
    double maxWindowSec = 30.0;
    double hopSec = 25.0; // windows overlap by 5 s
    std::int64_t frameHopSamples = 320;
    std::int64_t receptiveFieldSamples = 400;
    double minFrameProb = 0.5; // "HESKO_FRAME_MIN_PROB" overrides it
    double minDurationSec = 0.1;
    double mergeGapSec = 0.1;
    bool operator==(const Config &) const = default;
  };

  // How a window is fed to the model: whole, or as tiles when the model's "audio" input has a
  // fixed width shorter than a window.
  struct Layout {
    enum class Kind { window, tiles };
    Kind kind = Kind::window;
    std::int64_t count = 0; // tiles only
    std::int64_t width = 0;
    std::int64_t stride = 0;

    static Layout whole() { return {}; }
    static Layout tiles(std::int64_t count, std::int64_t width, std::int64_t stride) {
      return {Kind::tiles, count, width, stride};
    }
    bool operator==(const Layout &) const = default;
  };

  struct Timings {
    double inferenceSec = 0;
    double prepSec = 0;
    double groupSec = 0;
    bool operator==(const Timings &) const = default;
  };

  using Progress = std::function<void(double)>;
  using TimingsHandler = std::function<void(const Timings &)>;

  static constexpr const char *inputName = "audio";
  static constexpr const char *outputName = "probs";
  static constexpr const char *minFrameProbVariable = "HESKO_FRAME_MIN_PROB";

  // Takes `config` with "HESKO_FRAME_MIN_PROB" in place of its frame threshold when that
  // variable's whole text is a C-locale decimal number other than NaN (no range check), and
  // chooses the layout from the session's "audio" width. Never fails.
  FillerDetector(std::shared_ptr<InferenceSession> session, Config config);

  const Config &config() const { return config_; }
  const Layout &layout() const { return layout_; }
  const std::shared_ptr<InferenceSession> &session() const { return session_; }
  std::int64_t maxSamples() const { return maxSamples_; }

  // The spans of `samples` in time order. `progress` (any thread; reports may arrive out of
  // order) gets 0.0 once the windows are planned, then each finished window's share;
  // `timings` gets the times once, after success (0, 0, 0 for no samples, with no progress).
  // Throws the first session error of any window, with no partial result and no timings.
  std::vector<Filler> detect(std::span<const float> samples, const Progress &progress = {},
                             const TimingsHandler &timings = {}) const;

  // The steps of `detect`, each a pure function.

  // The minimum frame probability of "HESKO_FRAME_MIN_PROB", or `fallback`.
  static double minFrameProb(double fallback);
  // `window` unless the session's "audio" width is below `maxSamples` and at least 81 (tiles of
  // stride width − 80).
  static Layout layoutFor(const InferenceSession &session, std::int64_t maxSamples,
                          const Config &config);
  // The (start, end) sample pairs of the windows over `count` samples.
  static std::vector<std::pair<std::int64_t, std::int64_t>>
  windowPlan(std::int64_t count, std::int64_t maxSamples, std::int64_t hop);
  // `maxSamples` values: samples [start, end) less their mean, over their deviation, then zeros.
  static std::vector<float> normalizedWindow(std::span<const float> samples, std::int64_t start,
                                             std::int64_t end, std::int64_t maxSamples);
  static Tensor tensor(const std::vector<float> &window, const Layout &layout,
                       std::int64_t maxSamples);
  // The per-frame filler probabilities of a "probs" tensor by its rank; none for a tensor that is
  // not float32 or a joined rank-4 form with fewer values than frames.
  static std::vector<float> fillerProbs(const std::optional<Tensor> &output);
  // Runs of frames at or above the threshold, merged across short gaps, short new runs dropped.
  static std::vector<Filler> group(std::span<const float> probs, const Config &config);

private:
  std::shared_ptr<InferenceSession> session_;
  Config config_;
  Layout layout_;
  std::int64_t maxSamples_ = 0;
};

} // namespace vkl::hesko
