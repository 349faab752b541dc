/*
 * Turns audio samples into timed filler spans. `detect` drives it: it plans overlapping windows,
 * and in parallel bodies normalises each one, shapes it as the model's input tensor, runs the
 * session and reads one filler probability per frame from the output. The bodies share two
 * lock-guarded helpers, one for results by window index and one for the progress count. Once the
 * parallel run is over, the calling thread averages the frames that windows share and groups the
 * averages into spans. Threshold, window length and tile layout are settled in the constructor,
 * and `detect` changes no member.
 */
#include "Hesko/FillerDetector.hpp"

#include "Inference/InferenceSession.hpp"
#include "Inference/ParallelRuns.hpp"
#include "Inference/Tensor.hpp"
#include "PlatformSupport/Environment.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>

namespace vkl::hesko {
namespace {

// Added to the deviation before dividing, so an all-zero window normalises to zeros rather than to
// 0/0.
constexpr float normalizationEpsilon = 1e-7f;

// The sum of f(x) over eight interleaved partial sums, which the compiler can keep in one vector
// register (the order of a vectorised sum; the last bits may differ from a serial one).
template <class F> float laneSum(std::span<const float> x, F f) {
  constexpr std::size_t lanes = 8;
  float partial[lanes] = {};
  std::size_t i = 0;
  for (; i + lanes <= x.size(); i += lanes)
    for (std::size_t k = 0; k < lanes; ++k)
      partial[k] += f(x[i + k]);
  // The tail starts at a multiple of 8 and so fills the lanes from 0: of 10 values, the ninth and
  // tenth go to lanes 0 and 1.
  for (; i < x.size(); ++i)
    partial[i % lanes] += f(x[i]);
  float sum = 0;
  for (const float p : partial)
    sum += p;
  return sum;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One array of frame probabilities per window, filled by the window bodies.
class WindowResults {
public:
  explicit WindowResults(std::size_t windows) : slots_(windows) {}
  // Slots go by window index, so the order in which bodies finish does not matter. A window that
  // sets nothing leaves its slot empty and later adds no frames.
  void set(std::size_t window, std::vector<float> probs) {
    const std::lock_guard guard(lock_);
    slots_[window] = std::move(probs);
  }
  // Moves the slots out, so it is to be called once, after the last `set`.
  std::vector<std::vector<float>> take() {
    const std::lock_guard guard(lock_);
    return std::move(slots_);
  }

private:
  std::mutex lock_; // guards slots_
  std::vector<std::vector<float>> slots_;
};

// Counts finished windows; the callback is called after the lock is released.
class ProgressCounter {
public:
  // Holds the callback by reference, so the callback must outlive the counter. A total of 0
  // becomes 1 to keep the division in `finishOne` defined.
  ProgressCounter(std::int64_t total, const FillerDetector::Progress &report)
      : total_(std::max<std::int64_t>(total, 1)), report_(report) {}
  void finishOne() {
    std::int64_t done = 0;
    {
      const std::lock_guard guard(lock_);
      // The count is copied under the lock so that each body reports its own number, even if
      // others finish before its callback runs.
      done = ++done_;
    }
    if (report_)
      report_(std::min(static_cast<double>(done) / static_cast<double>(total_), 1.0));
  }

private:
  std::mutex lock_; // guards done_
  const std::int64_t total_;
  const FillerDetector::Progress &report_;
  std::int64_t done_ = 0;
};

} // namespace

double FillerDetector::minFrameProb(double fallback) {
  const std::optional<std::string> text = environmentVariable(minFrameProbVariable);
  if (!text || text->empty())
    return fallback;
  double value = 0;
  const char *first = text->data();
  const char *last = first + text->size();
  // Parsing does not depend on the locale and stops at the first character that does not fit, so
  // the whole text must be used up: "0.4" is taken, while "0.4x" and "0.4 " give the fallback.
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || std::isnan(value))
    return fallback;
  return value;
}

FillerDetector::Layout FillerDetector::layoutFor(const InferenceSession &session,
                                                 std::int64_t maxSamples, const Config &config) {
  const std::optional<std::int64_t> width = session.inputWidth(inputName);
  if (!width || *width < 1 || *width >= maxSamples)
    return Layout::whole();
  // Neighbouring tiles overlap by the receptive field less one hop, 400 - 320 = 80 samples. With
  // unpadded framing, a tile whose stride is a multiple of 320 then ends one hop before the next
  // tile's first frame, so the joined frames stay evenly spaced.
  const std::int64_t stride = *width - (config.receptiveFieldSamples - config.frameHopSamples);
  if (stride < 1)
    return Layout::whole();
  // The count is rounded up so the tiles reach the window's end: for 480000 samples and width
  // 160000 the stride is 159920 and the count 4, the last tile starting at 479760.
  return Layout::tiles((maxSamples + stride - 1) / stride, *width, stride);
}

FillerDetector::FillerDetector(std::shared_ptr<InferenceSession> session, Config config)
    : session_(std::move(session)), config_(config) {
  // The environment is read once, here; a later change of the variable does not affect this
  // detector. The window length must be set before the layout, which is derived from it.
  config_.minFrameProb = minFrameProb(config.minFrameProb);
  maxSamples_ = static_cast<std::int64_t>(config_.sampleRate * config_.maxWindowSec);
  layout_ = layoutFor(*session_, maxSamples_, config_);
}

std::vector<std::pair<std::int64_t, std::int64_t>>
FillerDetector::windowPlan(std::int64_t count, std::int64_t maxSamples, std::int64_t hop) {
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  if (count <= 0)
    return windows;
  std::int64_t start = 0;
  while (true) {
    // With 1000000 samples, windows of 480000 and a hop of 400000, the plan is (0, 480000),
    // (400000, 880000) and (800000, 1000000). The last window is cut at the end of the input.
    windows.emplace_back(start, std::min(start + maxSamples, count));
    // Stops as soon as a window reaches the end, so no further window lies wholly inside the
    // previous one. A hop below 1 could not advance and yields a single window.
    if (start + maxSamples >= count || hop < 1)
      break;
    start += hop;
    if (start >= count)
      break;
  }
  return windows;
}

std::vector<float> FillerDetector::normalizedWindow(std::span<const float> samples,
                                                    std::int64_t start, std::int64_t end,
                                                    std::int64_t maxSamples) {
  std::vector<float> window(static_cast<std::size_t>(maxSamples), 0.0f);
  const std::int64_t length = std::min(end - start, maxSamples);
  if (length <= 0)
    return window;
  // `subspan` does not check its range, so the caller must pass a start and end within the
  // samples, as `windowPlan` does.
  const std::span<const float> x =
      samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
  const float mean = laneSum(x, [](float v) { return v; }) / static_cast<float>(length);
  const float squares = laneSum(x, [mean](float v) { return (v - mean) * (v - mean); });
  // The sample deviation, dividing by length - 1, or by 1 for a single sample. Samples 1 and 3
  // have mean 2 and squared sum 2, so the deviation is 1.414 and they become about -0.707 and
  // 0.707.
  const float deviation =
      std::sqrt(squares / static_cast<float>(std::max<std::int64_t>(length - 1, 1)));
  const float scale = 1.0f / (deviation + normalizationEpsilon);
  // Only real samples are shifted and scaled; the padding stays exactly 0 and has no part in the
  // mean or deviation.
  for (std::size_t i = 0; i < x.size(); ++i)
    window[i] = (x[i] - mean) * scale;
  return window;
}

Tensor FillerDetector::tensor(const std::vector<float> &window, const Layout &layout,
                              std::int64_t maxSamples) {
  if (layout.kind == Layout::Kind::window)
    return Tensor::float32(window, {1, maxSamples});
  std::vector<float> tiles(static_cast<std::size_t>(layout.count * layout.width), 0.0f);
  const auto length = static_cast<std::int64_t>(window.size());
  for (std::int64_t i = 0; i < layout.count; ++i) {
    const std::int64_t c = layout.stride * i;
    if (c >= length)
      break;
    // The last tile may reach past the window; what it lacks stays zero from the allocation above.
    const std::int64_t n = std::min(layout.width, length - c);
    std::copy_n(window.begin() + c, n, tiles.begin() + i * layout.width);
  }
  return Tensor::float32(tiles, {layout.count, 1, 1, layout.width});
}

std::vector<float> FillerDetector::fillerProbs(const std::optional<Tensor> &output) {
  if (!output)
    return {};
  std::optional<std::vector<float>> values = output->float32Values();
  if (!values)
    return {};
  const std::vector<std::int64_t> &shape = output->shape();
  const std::size_t rank = shape.size();
  // Below rank 3 the values already count as filler probabilities and are returned without the 1 -
  // p inversion used for the other shapes.
  if (rank < 3)
    return std::move(*values);
  std::vector<float> probs;
  // In this form time is the last axis, so the first `frames` values are channel 0 for every
  // frame, and they are inverted like column 0 below.
  if (rank == 4 && shape[2] == 1) {
    const auto frames = static_cast<std::size_t>(shape[3]);
    if (values->size() < frames)
      return {};
    probs.reserve(frames);
    for (std::size_t t = 0; t < frames; ++t)
      probs.push_back(1.0f - (*values)[t]);
    return probs;
  }
  // Column 0 of each row is the probability that the frame is not a filler.
  const auto frames = static_cast<std::size_t>(shape[rank - 2]);
  const auto columns = static_cast<std::size_t>(shape[rank - 1]);
  probs.reserve(frames);
  // Rows lie one after another, so with 3 frames of 2 columns the values at 0, 2 and 4 are read.
  for (std::size_t t = 0; t < frames; ++t)
    probs.push_back(1.0f - (*values)[t * columns]);
  return probs;
}

std::vector<Filler> FillerDetector::group(std::span<const float> probs, const Config &config) {
  std::vector<Filler> spans;
  const auto threshold = static_cast<float>(config.minFrameProb);
  const double frameSec = static_cast<double>(config.frameHopSamples) / config.sampleRate;
  std::size_t j = 0;
  while (j < probs.size()) {
    // NaN fails the comparison, so it never starts or continues a run.
    if (!(probs[j] >= threshold)) {
      ++j;
      continue;
    }
    // The run covers frames j up to but not including i. At 0.02 s a frame, j = 10 and i = 20 give
    // the span 0.2 to 0.4 s.
    std::size_t i = j;
    float sum = 0;
    while (i < probs.size() && probs[i] >= threshold)
      sum += probs[i++];
    const double confidence = static_cast<double>(sum / static_cast<float>(i - j));
    const double start = frameSec * static_cast<double>(j);
    const double end = frameSec * static_cast<double>(i);
    // The gap is tested before the duration, so a run too short to stand alone still extends a
    // close earlier span. A dropped run is no anchor: two 0.08 s runs with 0.04 s between them
    // both vanish, though together they last longer than the minimum.
    if (!spans.empty() && start - spans.back().end <= config.mergeGapSec) {
      spans.back().end = end;
      // A merged span keeps the higher of the two run means, not a mean over both runs.
      spans.back().confidence = std::max(spans.back().confidence, confidence);
    } else if (end - start >= config.minDurationSec) {
      spans.push_back(Filler{"filler", start, end, confidence});
    }
    j = i;
  }
  return spans;
}

std::vector<Filler> FillerDetector::detect(std::span<const float> samples, const Progress &progress,
                                           const TimingsHandler &timings) const {
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n == 0) {
    if (timings)
      timings(Timings{0, 0, 0});
    return {};
  }
  const auto hop = static_cast<std::int64_t>(config_.hopSec * config_.sampleRate);
  const std::int64_t frameHop = config_.frameHopSamples;
  // Rounded up so that a partial last frame counts: 1000 samples at a hop of 320 make 4 frames.
  const std::int64_t frames = (n + frameHop - 1) / frameHop;
  std::vector<float> sums(static_cast<std::size_t>(frames), 0.0f);
  std::vector<float> counts(static_cast<std::size_t>(frames), 0.0f);
  const auto windows = windowPlan(n, maxSamples_, hop);
  if (progress)
    progress(0.0);

  WindowResults results(windows.size());
  ProgressCounter counter(static_cast<std::int64_t>(windows.size()), progress);
  const auto inferenceStart = std::chrono::steady_clock::now();
  ParallelRuns::run(static_cast<std::int64_t>(windows.size()), {session_},
                    [&](std::int64_t index, const std::shared_ptr<InferenceSession> &session,
                        std::stop_token stop) {
                      // A body that is stopped returns before storing a result or counting
                      // progress.
                      if (stop.stop_requested())
                        return;
                      const auto [start, end] = windows[static_cast<std::size_t>(index)];
                      const Tensor input = tensor(
                          normalizedWindow(samples, start, end, maxSamples_), layout_, maxSamples_);
                      TensorMap inputs;
                      inputs.emplace(inputName, input);
                      std::vector<Tensor> outputs = session->run(inputs, {outputName});
                      std::optional<Tensor> probs;
                      if (!outputs.empty())
                        probs = std::move(outputs.front());
                      results.set(static_cast<std::size_t>(index), fillerProbs(probs));
                      counter.finishOne();
                    });
  const double inferenceSec = secondsSince(inferenceStart);

  const std::vector<std::vector<float>> slots = results.take();
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const auto [start, end] = windows[w];
    const std::int64_t first = start / frameHop;
    // Frames past the window's real samples come from padding and are left out: a last window of
    // 200000 samples uses at most 625 frames.
    const std::int64_t span = (end - start + frameHop - 1) / frameHop;
    const std::size_t used = std::min(slots[w].size(), static_cast<std::size_t>(span));
    for (std::size_t j = 0; j < used; ++j) {
      const std::int64_t frame = first + static_cast<std::int64_t>(j);
      if (frame >= frames)
        continue;
      sums[static_cast<std::size_t>(frame)] += slots[w][j];
      counts[static_cast<std::size_t>(frame)] += 1.0f;
    }
  }
  // With the default sizes, windows 0 and 1 share frames 1250 to 1499, which are divided by 2. A
  // frame no window covered becomes 0 rather than 0/0.
  for (std::size_t f = 0; f < sums.size(); ++f)
    sums[f] = counts[f] > 0 ? sums[f] / counts[f] : 0.0f;

  const auto groupStart = std::chrono::steady_clock::now();
  std::vector<Filler> spans = group(sums, config_);
  const double groupSec = secondsSince(groupStart);
  // Preparation is reported as 0 because normalising and shaping happen inside the window bodies,
  // so their time is part of the inference figure.
  if (timings)
    timings(Timings{inferenceSec, 0, groupSec});
  return spans;
}

} // namespace vkl::hesko
