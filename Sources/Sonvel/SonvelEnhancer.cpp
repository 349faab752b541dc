#include "Sonvel/SonvelEnhancer.hpp"

#include "Inference/ParallelRuns.hpp"
#include "PlatformSupport/ScratchPool.hpp"
#include "PlatformSupport/TaskGroup.hpp"
#include "Sonvel/Internal/LargeBuffer.hpp"
#include "Sonvel/SonvelError.hpp"
#include "Sonvel/SonvelFeatures.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <stdexcept>

namespace vkl {
namespace {

constexpr int64_t kBins = 481;
constexpr int64_t kPadSamples = 480;
constexpr int64_t kBands = SonvelFeatures::kBands;
constexpr int64_t kSpecBins = SonvelFeatures::kSpecBins;
// Fewer frames than this per thread are not worth a thread.
constexpr int64_t kFramesPerThread = 512;
constexpr const char *kSpecInput = "spec";
constexpr const char *kErbInput = "feat_erb";
constexpr const char *kFeatSpecInput = "feat_spec";
constexpr const char *kEnhancedOutput = "spec_enhanced";

using Clock = std::chrono::steady_clock;
using sonvel::internal::LargeBuffer;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

int availableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return 1;
}

// Calls body(part, begin, end) for `parts` contiguous pieces of [0, count), each starting at a
// multiple of `grain`, on a thread each (the caller's among them); returns when all are done.
void inParts(int64_t count, int64_t parts, int64_t grain,
             const std::function<void(int64_t part, int64_t begin, int64_t end)> &body) {
  const auto piece = [count, parts, grain](int64_t p) {
    return p == parts ? count : count * p / parts / grain * grain;
  };
  if (parts <= 1) {
    body(0, 0, count);
    return;
  }
  TaskGroup group(static_cast<size_t>(parts - 1));
  for (int64_t p = 1; p < parts; ++p)
    group.spawn([&body, &piece, p](std::stop_token) { body(p, piece(p), piece(p + 1)); });
  std::exception_ptr failure;
  try {
    body(0, 0, piece(1));
  } catch (...) {
    failure = std::current_exception();
  }
  group.wait();
  if (failure)
    std::rethrow_exception(failure);
}

// Shared by the predictions of one call; the callback runs outside the lock.
class ChunkCounter {
public:
  ChunkCounter(int64_t total, std::function<void(double)> report)
      : total_(std::max<int64_t>(1, total)), report_(std::move(report)) {}

  void chunkDone() {
    if (!report_)
      return;
    int64_t done;
    {
      const std::lock_guard guard(lock_);
      done = ++done_;
    }
    report_(std::min(static_cast<double>(done) / static_cast<double>(total_), 1.0));
  }

private:
  std::mutex lock_; // guards done_
  const int64_t total_;
  const std::function<void(double)> report_;
  int64_t done_ = 0;
};

// Where one call keeps its arrays. A call goes through its predictions a window at a time
// (analysis, features, predictions, synthesis), so that its arrays hold one window's chunks and
// stay in memory already mapped, however long the call. Every chunk of F frames has the layout
// of one batch item of the model's tensors, time last, and the window's chunks follow each
// other, so that a prediction's inputs are three contiguous copies and its output goes back
// over its own spectrum in one:
//   spectrum: chunk c at (c − base)·2·481·F, real part [481][F], then imaginary part;
//   ERB features: chunk c at (c − base)·32·F, [32][F]; spectral features: (c − base)·2·96·F,
//   [2][96][F].
// Feature position p holds the features of frame p + 2, the frame the model wants beside
// spectrum frame p; so a window analyses the first two frames of the next one too, whose
// spectrum sits in one spare chunk after the window's own.
struct Layout {
  int64_t frames;      // F
  int64_t nFrames;     // spectrum frames of the call
  int64_t chunks;      // ⌈nFrames / F⌉
  int64_t predictions; // ⌈chunks / 4⌉
  int64_t base = 0;    // the window's first chunk

  int64_t specChunk() const { return 2 * kBins * frames; }
  int64_t erbChunk() const { return kBands * frames; }
  int64_t featChunk() const { return 2 * kSpecBins * frames; }
  // Offset of frame (or feature position) t within the window's chunk planes of `chunkValues`.
  int64_t at(int64_t t, int64_t chunkValues) const {
    return (t / frames - base) * chunkValues + t % frames;
  }
};

// Predictions per window: 51 MB of arrays, a few seconds of a model's work, and as many
// predictions as the sessions run at once many times over.
constexpr int64_t kWindowPredictions = 16;

// The three input tensors of one prediction, kept for the next: they hold 4 MB, and fresh memory
// for every prediction costs more than filling it.
struct PredictionInputs {
  TensorMap tensors;
  size_t capacityBytes() const {
    size_t bytes = 0;
    for (const auto &[name, tensor] : tensors)
      bytes += tensor.bytes().size();
    return bytes;
  }
};

// The tensor's values, to be refilled in place. Sound because the tensor is ours and not const:
// sessions see it only by const reference, for the length of one run.
float *writableValues(const Tensor &tensor) {
  return reinterpret_cast<float *>(const_cast<std::byte *>(tensor.bytes().data()));
}

Tensor zeroTensor(std::vector<int64_t> shape) {
  int64_t count = 1;
  for (const int64_t d : shape)
    count *= d;
  return Tensor(Tensor::Element::float32, std::move(shape),
                std::vector<std::byte>(size_t(count) * sizeof(float)));
}

} // namespace

struct SonvelEnhancer::Workspace::Buffers {
  LargeBuffer spectrum;
  LargeBuffer erb;
  LargeBuffer feat;
  LargeBuffer output;
  // Kept whatever their size: the workspace itself lives only as long as its recording.
  ScratchPool<PredictionInputs> inputs{SIZE_MAX};
};

SonvelEnhancer::Workspace::Workspace() : buffers_(std::make_unique<Buffers>()) {}
SonvelEnhancer::Workspace::~Workspace() = default;

namespace {

// Frames analysed or synthesised together. Their spectra sit in a block of 2 · 481 rows of 8
// columns (in the first-level cache), so that the chunk planes, whose rows are far apart, are
// written and read 8 columns at a time instead of one, and the band levels of 8 frames are
// summed side by side.
constexpr int64_t kBlockFrames = 8;

// An edge frame of the padded channel (480 zeros, the samples with non-finite ones as 0, zeros
// up to 480·⌈L/480⌉ + 1440), from the sample at `first`.
void paddedFrame(std::span<const float> samples, int64_t first, int64_t n, float *frame) {
  const int64_t length = static_cast<int64_t>(samples.size());
  for (int64_t i = 0; i < n; ++i) {
    const int64_t s = first + i;
    frame[i] = s >= 0 && s < length ? finiteOrZero(samples[size_t(s)]) : 0.0f;
  }
}

// The frames of [begin, end) that share a block: up to kBlockFrames, never across a chunk.
int64_t blockEnd(const Layout &layout, int64_t t, int64_t end) {
  const int64_t chunkEnd = (t / layout.frames + 1) * layout.frames;
  return std::min({t + kBlockFrames, chunkEnd, end});
}

// Copies `count` values; a whole block's row is a fixed-size copy the compiler keeps inline.
void copyRow(const float *from, int64_t count, float *to) {
  if (count == kBlockFrames) {
    for (int64_t i = 0; i < kBlockFrames; ++i)
      to[i] = from[i];
  } else {
    std::copy_n(from, count, to);
  }
}

// Seconds one thread spent on each kind of work while analysing.
struct AnalysisTimes {
  double transforms = 0;
  double levels = 0;
};

// The band levels in decibels of a block's frames, each stored at its feature position
// (frame − 2) or, for frames 0 and 1, in `leading`. Every column sums its bins in bin order.
void bandLevels(const Layout &layout, const float *block, int64_t t0, int64_t count, float *erb,
                float *leading) {
  const float *re = block;
  const float *im = block + kBins * kBlockFrames;
  float sums[kBlockFrames];
  int64_t k = 0;
  for (int64_t j = 0; j < kBands; ++j) {
    const int width = SonvelDSP::erbWidths[size_t(j)];
    for (int64_t i = 0; i < kBlockFrames; ++i)
      sums[i] = 0.0f;
    for (int b = 0; b < width; ++b, ++k) {
      const float *r = re + k * kBlockFrames;
      const float *m = im + k * kBlockFrames;
      for (int64_t i = 0; i < kBlockFrames; ++i)
        sums[i] += r[i] * r[i] + m[i] * m[i];
    }
    for (int64_t i = 0; i < count; ++i) {
      const int64_t t = t0 + i;
      const float level = SonvelFeatures::bandDecibels(sums[i], width);
      if (t >= SonvelEnhancer::kFeatureLookahead)
        erb[layout.at(t - SonvelEnhancer::kFeatureLookahead, layout.erbChunk()) +
            j * layout.frames] = level;
      else
        leading[t * kBands + j] = level;
    }
  }
}

// Frames [begin, end) analysed into the chunk planes, with their band levels.
AnalysisTimes analyse(const SonvelSTFT &stft, std::span<const float> samples, const Layout &layout,
                      float *spectrum, float *erb, float *leading, int64_t begin, int64_t end) {
  const int64_t n = stft.fftSize();
  const int64_t plane = kBins * layout.frames;
  SonvelSTFT::FrameScratch scratch(n);
  std::vector<float> frame(static_cast<size_t>(n));
  std::vector<float> block(size_t(2 * kBins * kBlockFrames), 0.0f);
  AnalysisTimes times;
  for (int64_t t0 = begin; t0 < end;) {
    const int64_t t1 = blockEnd(layout, t0, end);
    const auto started = Clock::now();
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t first = t * stft.hopSize() - kPadSamples;
      float *column = block.data() + (t - t0);
      if (first >= 0 && first + n <= static_cast<int64_t>(samples.size())) {
        stft.forwardFrame(samples.data() + first, column, column + kBins * kBlockFrames,
                          kBlockFrames, scratch, true);
      } else {
        paddedFrame(samples, first, n, frame.data());
        stft.forwardFrame(frame.data(), column, column + kBins * kBlockFrames, kBlockFrames,
                          scratch);
      }
    }
    float *re = spectrum + layout.at(t0, layout.specChunk());
    for (int64_t row = 0; row < 2 * kBins; ++row)
      copyRow(block.data() + row * kBlockFrames, t1 - t0,
              row < kBins ? re + row * layout.frames : re + plane + (row - kBins) * layout.frames);
    const auto transformed = Clock::now();
    bandLevels(layout, block.data(), t0, t1 - t0, erb, leading);
    times.transforms += std::chrono::duration<double>(transformed - started).count();
    times.levels += secondsSince(transformed);
    t0 = t1;
  }
  return times;
}

// Zeroes the spectrum past the last frame, up to chunk `slotsEnd` (the end of the last
// prediction's chunks).
void clearSpectrumTail(const Layout &layout, int64_t slotsEnd, float *spectrum) {
  const int64_t used = layout.nFrames - (layout.chunks - 1) * layout.frames;
  float *last = spectrum + (layout.chunks - 1 - layout.base) * layout.specChunk();
  if (used < layout.frames) {
    for (int64_t row = 0; row < 2 * kBins; ++row)
      std::fill_n(last + row * layout.frames + used, layout.frames - used, 0.0f);
  }
  std::fill(spectrum + (layout.chunks - layout.base) * layout.specChunk(),
            spectrum + (slotsEnd - layout.base) * layout.specChunk(), 0.0f);
}

// Zeroes feature positions p … the start of chunk `slotsEnd`.
void clearFeaturesFrom(int64_t p, int64_t slotsEnd, const Layout &layout, float *planes,
                       int64_t rows) {
  const int64_t chunkValues = rows * layout.frames;
  const int64_t end = slotsEnd * layout.frames;
  for (; p < end && p % layout.frames != 0; ++p) {
    float *column = planes + layout.at(p, chunkValues);
    for (int64_t row = 0; row < rows; ++row)
      column[row * layout.frames] = 0.0f;
  }
  if (p < end)
    std::fill(planes + (p / layout.frames - layout.base) * chunkValues,
              planes + (slotsEnd - layout.base) * chunkValues, 0.0f);
}

// The running normalisations go frame after frame, each band and bin on its own; this many of
// them advance side by side, so that their chains of dependent steps overlap.
constexpr int64_t kLanes = 4;
static_assert(SonvelFeatures::kBands % kLanes == 0 && SonvelFeatures::kSpecBins % kLanes == 0);

// The running mean of every band over feature positions [begin, end): the band levels become
// ERB features in place. Frames 0 and 1, which give no features, only advance the states (from
// `leading`, when begin is 0).
void normaliseBands(const Layout &layout, float *erb, const float *leading, int64_t begin,
                    int64_t end, SonvelFeatures::States &states) {
  const int64_t lead = SonvelEnhancer::kFeatureLookahead;
  if (begin == 0)
    for (int64_t t = 0; t < lead && t < layout.nFrames; ++t)
      for (int64_t j = 0; j < kBands; ++j)
        states.erb[size_t(j)] =
            SonvelFeatures::advance(leading[t * kBands + j], states.erb[size_t(j)]);
  for (int64_t first = begin; first < end;) {
    const int64_t chunkStart = first / layout.frames * layout.frames;
    const int64_t last = std::min(end, chunkStart + layout.frames);
    float *chunk = erb + layout.at(chunkStart, layout.erbChunk());
    for (int64_t j = 0; j < kBands; j += kLanes) {
      float *rows[kLanes];
      float s[kLanes];
      for (int64_t q = 0; q < kLanes; ++q) {
        rows[q] = chunk + (j + q) * layout.frames;
        s[q] = states.erb[size_t(j + q)];
      }
      for (int64_t p = first - chunkStart; p < last - chunkStart; ++p) {
        for (int64_t q = 0; q < kLanes; ++q) {
          const float level = rows[q][p];
          s[q] = SonvelFeatures::advance(level, s[q]);
          rows[q][p] = SonvelFeatures::erbFeature(level, s[q]);
        }
      }
      for (int64_t q = 0; q < kLanes; ++q)
        states.erb[size_t(j + q)] = s[q];
    }
    first = last;
  }
}

// The running magnitude of every low bin over frames [begin, end), normalising the spectrum's
// lowest bins into the spectral features of feature position frame − 2.
void normaliseBins(const Layout &layout, const float *spectrum, float *feat, int64_t begin,
                   int64_t end, SonvelFeatures::States &states) {
  const int64_t lead = SonvelEnhancer::kFeatureLookahead;
  const int64_t plane = kBins * layout.frames;
  const int64_t featPlane = kSpecBins * layout.frames;
  for (int64_t from = begin; from < end;) {
    const int64_t first = from / layout.frames * layout.frames;
    const int64_t count = std::min(layout.frames, end - first);
    const float *chunk = spectrum + layout.at(first, layout.specChunk());
    for (int64_t k = 0; k < kSpecBins; k += kLanes) {
      float s[kLanes];
      for (int64_t q = 0; q < kLanes; ++q)
        s[q] = states.spec[size_t(k + q)];
      // Frames 0 and 1 give no features; they only advance the states.
      const int64_t skip = std::max<int64_t>(from - first, std::min(count, lead - first));
      for (int64_t i = from - first; i < skip; ++i)
        for (int64_t q = 0; q < kLanes; ++q)
          s[q] = SonvelFeatures::advance(
              SonvelFeatures::magnitude(chunk[(k + q) * layout.frames + i],
                                        chunk[plane + (k + q) * layout.frames + i]),
              s[q]);
      for (int64_t i = skip; i < count; ++i) {
        float *out = feat + layout.at(first + i - lead, layout.featChunk()) + k * layout.frames;
        const float *re = chunk + k * layout.frames + i;
        const float *im = re + plane;
        for (int64_t q = 0; q < kLanes; ++q) {
          s[q] = SonvelFeatures::advance(
              SonvelFeatures::magnitude(re[q * layout.frames], im[q * layout.frames]), s[q]);
          const float factor = SonvelFeatures::specFactor(s[q]);
          out[q * layout.frames] = re[q * layout.frames] * factor;
          out[featPlane + q * layout.frames] = im[q * layout.frames] * factor;
        }
      }
      for (int64_t q = 0; q < kLanes; ++q)
        states.spec[size_t(k + q)] = s[q];
    }
    from = first + count;
  }
}

// Synthesises frames [begin, end) into output samples (the padded position less 480, below
// `length`). Each sample sums two frames, the earlier first, from 0; the first half of frame
// `begin` goes to `edge` instead when begin > 0, for the caller to add once the frame before it
// is in (the sum then has the same order as frame after frame).
void synthesise(const SonvelSTFT &stft, const Layout &layout, const float *spectrum, int64_t length,
                float *output, float *edge, int64_t begin, int64_t end) {
  const int64_t n = stft.fftSize();
  const int64_t hop = stft.hopSize();
  const int64_t plane = kBins * layout.frames;
  SonvelSTFT::FrameScratch scratch(n);
  std::vector<float> frame(static_cast<size_t>(n));
  std::vector<float> block(size_t(2 * kBins * kBlockFrames));
  for (int64_t t0 = begin; t0 < end && t0 * hop - kPadSamples < length;) {
    const int64_t t1 = blockEnd(layout, t0, end);
    const float *re = spectrum + layout.at(t0, layout.specChunk());
    for (int64_t row = 0; row < 2 * kBins; ++row)
      copyRow(row < kBins ? re + row * layout.frames : re + plane + (row - kBins) * layout.frames,
              t1 - t0, block.data() + row * kBlockFrames);
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t first = t * hop - kPadSamples;
      if (first >= length)
        break;
      const float *column = block.data() + (t - t0);
      stft.inverseFrame(column, column + kBins * kBlockFrames, kBlockFrames, frame.data(), scratch);
      const float *v = frame.data();
      if (first >= 0 && first + n <= length && !(t == begin && begin > 0)) {
        float *to = output + first;
        for (int64_t i = 0; i < hop; ++i)
          to[i] += v[i];
        for (int64_t i = hop; i < n; ++i)
          to[i] = 0.0f + v[i];
        continue;
      }
      for (int64_t i = 0; i < n; ++i) {
        const int64_t s = first + i;
        if (s < 0 || s >= length)
          continue;
        const float v = frame[size_t(i)];
        if (i >= hop)
          output[s] = 0.0f + v;
        else if (t == begin && begin > 0)
          edge[i] = v;
        else
          output[s] += v;
      }
    }
    t0 = t1;
  }
}

} // namespace

std::vector<float> SonvelEnhancer::enhance(const std::vector<float> &samples, StageTimings *timings,
                                           const std::function<void(double)> &onAnalysis,
                                           const std::function<void(double)> &onChunk) const {
  if (samples.empty() || sessions.empty())
    return samples;
  Workspace workspace;
  std::vector<float> output(samples.size());
  enhanceInto(samples, output.data(), workspace, timings, onAnalysis, onChunk);
  return output;
}

std::span<const float> SonvelEnhancer::enhance(std::span<const float> samples, Workspace &workspace,
                                               StageTimings *timings,
                                               const std::function<void(double)> &onAnalysis,
                                               const std::function<void(double)> &onChunk) const {
  if (samples.empty() || sessions.empty())
    return samples;
  float *output = workspace.buffers_->output.reserve(samples.size());
  enhanceInto(samples, output, workspace, timings, onAnalysis, onChunk);
  return {output, samples.size()};
}

void SonvelEnhancer::enhance(std::span<const float> samples, std::span<float> output,
                             Workspace &workspace, StageTimings *timings,
                             const std::function<void(double)> &onAnalysis,
                             const std::function<void(double)> &onChunk) const {
  if (output.size() != samples.size())
    throw std::invalid_argument("the enhanced samples need an output of the input's length");
  if (samples.empty() || sessions.empty()) {
    if (output.data() != samples.data())
      std::copy(samples.begin(), samples.end(), output.begin());
    return;
  }
  enhanceInto(samples, output.data(), workspace, timings, onAnalysis, onChunk);
}

void SonvelEnhancer::enhanceInto(std::span<const float> samples, float *output,
                                 Workspace &workspace, StageTimings *timings,
                                 const std::function<void(double)> &onAnalysis,
                                 const std::function<void(double)> &onChunk) const {
  const int64_t length = static_cast<int64_t>(samples.size());
  Layout layout{};
  layout.frames = chunkFrames;
  // The padded channel of 480·⌈L/480⌉ + 1440 samples gives ⌈L/480⌉ + 2 frames.
  layout.nFrames = (length + kPadSamples - 1) / kPadSamples + 2;
  layout.chunks = (layout.nFrames + layout.frames - 1) / layout.frames;
  layout.predictions = (layout.chunks + kBatchChunks - 1) / kBatchChunks;
  const int64_t windowChunks = kBatchChunks * std::min(layout.predictions, kWindowPredictions);
  const int64_t cpus = threads > 0 ? threads : availableCPUs();
  const int64_t lead = kFeatureLookahead;

  Workspace::Buffers &buffers = *workspace.buffers_;
  float *spectrum = buffers.spectrum.reserve(size_t((windowChunks + 1) * layout.specChunk()));
  float *erb = buffers.erb.reserve(size_t(windowChunks * layout.erbChunk()));
  float *feat = buffers.feat.reserve(size_t(windowChunks * layout.featChunk()));

  ChunkCounter counter(layout.chunks, onChunk);
  const int64_t frames = layout.frames;
  const std::vector<int64_t> specShape{kBatchChunks, 2, kBins, frames};
  const std::vector<int64_t> erbShape{kBatchChunks, 1, kBands, frames};
  const std::vector<int64_t> featShape{kBatchChunks, 2, kSpecBins, frames};
  const auto predict = [&](int64_t r, const std::shared_ptr<InferenceSession> &session,
                           std::stop_token stop) {
    if (stop.stop_requested())
      return;
    const int64_t c0 = layout.base + kBatchChunks * r;
    const int64_t n = std::min(layout.chunks - c0, kBatchChunks);
    float *spec = spectrum + (c0 - layout.base) * layout.specChunk();
    const int64_t specValues = kBatchChunks * layout.specChunk();
    const auto lease = buffers.inputs.borrow();
    TensorMap &inputs = lease->tensors;
    if (inputs.empty() || inputs.at(kSpecInput).shape() != specShape) {
      inputs.clear();
      inputs.emplace(kSpecInput, zeroTensor(specShape));
      inputs.emplace(kErbInput, zeroTensor(erbShape));
      inputs.emplace(kFeatSpecInput, zeroTensor(featShape));
    }
    std::copy_n(spec, specValues, writableValues(inputs.at(kSpecInput)));
    std::copy_n(erb + (c0 - layout.base) * layout.erbChunk(), kBatchChunks * layout.erbChunk(),
                writableValues(inputs.at(kErbInput)));
    std::copy_n(feat + (c0 - layout.base) * layout.featChunk(), kBatchChunks * layout.featChunk(),
                writableValues(inputs.at(kFeatSpecInput)));
    const std::vector<Tensor> result = session->run(inputs, {kEnhancedOutput});
    if (result.empty() || result.front().element() != Tensor::Element::float32 ||
        result.front().bytes().size() < static_cast<size_t>(specValues) * sizeof(float))
      throw SonvelError::inferenceFailed("spec_enhanced missing or wrong size");
    // The enhanced chunks replace this prediction's own spectrum, which nothing reads again.
    std::memcpy(spec, result.front().bytes().data(),
                size_t(n * layout.specChunk()) * sizeof(float));
    for (int64_t i = 0; i < n; ++i)
      counter.chunkDone();
  };

  std::vector<float> leading(size_t(lead * kBands));
  SonvelFeatures::States bandStates, binStates;
  const int64_t hop = stft->hopSize();
  std::vector<float> edges;
  std::vector<std::shared_ptr<InferenceSession>> windowSessions(sessions.size());
  for (int64_t r0 = 0; r0 < layout.predictions; r0 += kWindowPredictions) {
    const int64_t windowPredictions = std::min(kWindowPredictions, layout.predictions - r0);
    layout.base = kBatchChunks * r0;
    const int64_t slotsEnd = layout.base + kBatchChunks * windowPredictions;
    const int64_t firstFrame = layout.base * frames;
    const int64_t endFrame = std::min(layout.nFrames, std::min(layout.chunks, slotsEnd) * frames);
    // This window's frames from the third on; its first two came with the window before.
    const int64_t analyseBegin = r0 == 0 ? 0 : firstFrame + lead;
    const int64_t analyseEnd = std::min(layout.nFrames, endFrame + lead);
    const int64_t analyseCount = std::max<int64_t>(0, analyseEnd - analyseBegin);
    const int64_t analyseParts = std::clamp<int64_t>(analyseCount / kFramesPerThread, 1, cpus);

    // The forward transform and the band levels run in one pass over the frames, while each
    // block's spectrum is in the cache; the pass's time is split between the two stages in the
    // proportion the threads measured.
    auto started = Clock::now();
    std::vector<AnalysisTimes> partTimes(static_cast<size_t>(analyseParts));
    inParts(
        analyseCount, analyseParts, kBlockFrames, [&](int64_t part, int64_t begin, int64_t end) {
          partTimes[size_t(part)] = analyse(*stft, samples, layout, spectrum, erb, leading.data(),
                                            analyseBegin + begin, analyseBegin + end);
        });
    if (slotsEnd >= layout.chunks)
      clearSpectrumTail(layout, slotsEnd, spectrum);
    double transforms = 0, levels = 0;
    for (const AnalysisTimes &t : partTimes) {
      transforms += t.transforms;
      levels += t.levels;
    }
    const double analysisSec = secondsSince(started);
    const double levelsSec =
        transforms + levels > 0 ? analysisSec * levels / (transforms + levels) : 0.0;
    if (timings != nullptr)
      timings->stftForwardSec += analysisSec - levelsSec;
    if (onAnalysis && r0 == 0)
      onAnalysis(0.5);

    started = Clock::now();
    // The two running normalisations are independent of each other.
    const int64_t positionsEnd = std::min(slotsEnd * frames, layout.nFrames - lead);
    inParts(2, std::min<int64_t>(cpus, 2), 1, [&](int64_t, int64_t begin, int64_t end) {
      if (begin == 0)
        normaliseBands(layout, erb, leading.data(), firstFrame, std::max(firstFrame, positionsEnd),
                       bandStates);
      if (end == 2)
        normaliseBins(layout, spectrum, feat, analyseBegin, analyseEnd, binStates);
    });
    const int64_t clearFrom = std::max(firstFrame, layout.nFrames - lead);
    clearFeaturesFrom(clearFrom, slotsEnd, layout, erb, kBands);
    clearFeaturesFrom(clearFrom, slotsEnd, layout, feat, 2 * kSpecBins);
    if (timings != nullptr)
      timings->computeFeaturesSec += levelsSec + secondsSince(started);
    if (onAnalysis && r0 == 0)
      onAnalysis(1.0);

    // Prediction r of the call runs on session r mod the sessions' count, window or not.
    for (size_t i = 0; i < sessions.size(); ++i)
      windowSessions[i] = sessions[(size_t(r0) + i) % sessions.size()];
    started = Clock::now();
    ParallelRuns::run(windowPredictions, windowSessions, predict);
    if (timings != nullptr)
      timings->modelPredictSec += secondsSince(started);

    started = Clock::now();
    const int64_t synthCount = endFrame - firstFrame;
    const int64_t parts = std::clamp<int64_t>(synthCount / kFramesPerThread, 1, cpus);
    edges.assign(size_t(parts * hop), 0.0f);
    const auto partBegin = [&](int64_t p) {
      return firstFrame + synthCount * p / parts / kBlockFrames * kBlockFrames;
    };
    inParts(synthCount, parts, kBlockFrames, [&](int64_t part, int64_t begin, int64_t end) {
      synthesise(*stft, layout, spectrum, length, output, edges.data() + part * hop,
                 firstFrame + begin, firstFrame + end);
    });
    // Each part's first half frame after the frame before it, as frame after frame.
    for (int64_t p = 0; p < parts; ++p) {
      if (partBegin(p) == 0)
        continue;
      const int64_t first = partBegin(p) * hop - kPadSamples;
      for (int64_t i = 0; i < hop; ++i) {
        const int64_t s = first + i;
        if (s >= 0 && s < length)
          output[s] += edges[size_t(p * hop + i)];
      }
    }
    // The next window's first two frames, analysed already, move to its first chunk.
    if (slotsEnd < layout.chunks) {
      const float *from = spectrum + (slotsEnd - layout.base) * layout.specChunk();
      for (int64_t row = 0; row < 2 * kBins; ++row)
        std::copy_n(from + row * frames, lead, spectrum + row * frames);
    }
    if (timings != nullptr)
      timings->stftInverseSec += secondsSince(started);
  }
}

} // namespace vkl
