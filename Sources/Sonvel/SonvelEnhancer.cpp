#include "Sonvel/SonvelEnhancer.hpp"

#include "Inference/ParallelRuns.hpp"
#include "Sonvel/SonvelError.hpp"
#include "Sonvel/SonvelFeatures.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

namespace vkl {
namespace {

constexpr int64_t kBins = 481;
constexpr int64_t kPadSamples = 480;
constexpr int64_t kTailSamples = 1440;
constexpr const char *kSpecInput = "spec";
constexpr const char *kErbInput = "feat_erb";
constexpr const char *kFeatSpecInput = "feat_spec";
constexpr const char *kEnhancedOutput = "spec_enhanced";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

std::vector<float> sanitize(const std::vector<float> &samples) {
  std::vector<float> clean(samples.size());
  std::transform(samples.begin(), samples.end(), clean.begin(), finiteOrZero);
  return clean;
}

// 480 zeros, the samples (non-finite ones as 0), zeros up to 480·⌈L/480⌉ + 1440.
std::vector<float> prepareInput(const std::vector<float> &samples) {
  const int64_t length = static_cast<int64_t>(samples.size());
  const int64_t blocks = (length + kPadSamples - 1) / kPadSamples;
  std::vector<float> padded(static_cast<size_t>(kPadSamples * blocks + kTailSamples), 0.0f);
  std::transform(samples.begin(), samples.end(), padded.begin() + kPadSamples, finiteOrZero);
  return padded;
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

// Copies frames first … first + count − 1 of a frame-major array of `width` values per frame
// into one [width, frames] plane, time last.
void toPlane(const float *frameMajor, int64_t width, int64_t first, int64_t count, float *plane,
             int64_t planeFrames) {
  for (int64_t t = 0; t < count; ++t) {
    const float *frame = frameMajor + (first + t) * width;
    for (int64_t k = 0; k < width; ++k)
      plane[k * planeFrames + t] = frame[k];
  }
}

// The reverse of toPlane, reading a tensor's native float32 bytes.
void fromPlane(const std::byte *plane, int64_t planeFrames, int64_t width, int64_t first,
               int64_t count, float *frameMajor) {
  for (int64_t t = 0; t < count; ++t) {
    float *frame = frameMajor + (first + t) * width;
    for (int64_t k = 0; k < width; ++k)
      std::memcpy(frame + k, plane + (k * planeFrames + t) * 4, sizeof(float));
  }
}

// A zeroed float32 input filled in place and handed to its tensor without a copy.
class TensorBuffer {
public:
  explicit TensorBuffer(int64_t count) : bytes_(static_cast<size_t>(count) * sizeof(float)) {}
  // The storage comes from operator new, so it is aligned for float.
  float *values() { return reinterpret_cast<float *>(bytes_.data()); }
  Tensor tensor(std::vector<int64_t> shape) {
    return Tensor(Tensor::Element::float32, std::move(shape), std::move(bytes_));
  }

private:
  std::vector<std::byte> bytes_;
};

} // namespace

std::vector<float> SonvelEnhancer::enhance(const std::vector<float> &samples, StageTimings *timings,
                                           const std::function<void(double)> &onAnalysis,
                                           const std::function<void(double)> &onChunk) const {
  if (samples.empty() || sessions.empty())
    return samples;
  const std::vector<float> padded = prepareInput(samples);

  auto started = Clock::now();
  const SonvelSTFT::Spectrum spectrum = stft->forward(padded);
  if (timings != nullptr)
    timings->stftForwardSec += secondsSince(started);
  const int64_t nFrames = spectrum.nFrames;
  if (nFrames == 0)
    return sanitize(samples);
  if (onAnalysis)
    onAnalysis(0.5);

  started = Clock::now();
  const SonvelFeatures::Features features =
      SonvelFeatures::compute(spectrum.real.data(), spectrum.imag.data(), nFrames);
  if (timings != nullptr)
    timings->computeFeaturesSec += secondsSince(started);
  if (onAnalysis)
    onAnalysis(1.0);

  std::vector<float> enhancedReal(static_cast<size_t>(nFrames * kBins), 0.0f);
  std::vector<float> enhancedImag(static_cast<size_t>(nFrames * kBins), 0.0f);
  const int64_t frames = chunkFrames;
  const int64_t chunks = (nFrames + frames - 1) / frames;
  ChunkCounter counter(chunks, onChunk);

  const int64_t specPlane = kBins * frames;
  const int64_t erbPlane = SonvelFeatures::kBands * frames;
  const int64_t featPlane = SonvelFeatures::kSpecBins * frames;
  const int64_t outputValues = kBatchChunks * 2 * specPlane;

  const auto predict = [&](int64_t r, const std::shared_ptr<InferenceSession> &session,
                           std::stop_token stop) {
    if (stop.stop_requested())
      return;
    const int64_t c0 = kBatchChunks * r;
    const int64_t n = std::min(chunks - c0, kBatchChunks);
    TensorBuffer spec(outputValues), erb(kBatchChunks * erbPlane),
        feat(kBatchChunks * 2 * featPlane);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t h = frames * (c0 + i);
      const int64_t remaining = nFrames - h;
      const int64_t f = std::min(remaining - kFeatureLookahead, frames);
      if (f > 0) {
        const int64_t first = h + kFeatureLookahead;
        toPlane(features.featErb.data(), SonvelFeatures::kBands, first, f,
                erb.values() + i * erbPlane, frames);
        toPlane(features.featSpecReal.data(), SonvelFeatures::kSpecBins, first, f,
                feat.values() + (2 * i) * featPlane, frames);
        toPlane(features.featSpecImag.data(), SonvelFeatures::kSpecBins, first, f,
                feat.values() + (2 * i + 1) * featPlane, frames);
      }
      const int64_t m = std::min(remaining, frames);
      if (m > 0) {
        toPlane(spectrum.real.data(), kBins, h, m, spec.values() + (2 * i) * specPlane, frames);
        toPlane(spectrum.imag.data(), kBins, h, m, spec.values() + (2 * i + 1) * specPlane, frames);
      }
    }
    TensorMap inputs;
    inputs.emplace(kSpecInput, spec.tensor({kBatchChunks, 2, kBins, frames}));
    inputs.emplace(kErbInput, erb.tensor({kBatchChunks, 1, SonvelFeatures::kBands, frames}));
    inputs.emplace(kFeatSpecInput,
                   feat.tensor({kBatchChunks, 2, SonvelFeatures::kSpecBins, frames}));
    const std::vector<Tensor> result = session->run(inputs, {kEnhancedOutput});
    if (result.empty() || result.front().element() != Tensor::Element::float32 ||
        result.front().bytes().size() < static_cast<size_t>(outputValues) * sizeof(float))
      throw SonvelError::inferenceFailed("spec_enhanced missing or wrong size");
    const std::byte *enhanced = result.front().bytes().data();
    for (int64_t i = 0; i < n; ++i) {
      const int64_t h = frames * (c0 + i);
      const int64_t m = std::min(nFrames - h, frames);
      if (m > 0) {
        fromPlane(enhanced + (2 * i) * specPlane * 4, frames, kBins, h, m, enhancedReal.data());
        fromPlane(enhanced + (2 * i + 1) * specPlane * 4, frames, kBins, h, m, enhancedImag.data());
      }
    }
    for (int64_t i = 0; i < n; ++i)
      counter.chunkDone();
  };

  started = Clock::now();
  ParallelRuns::run((chunks + kBatchChunks - 1) / kBatchChunks, sessions, predict);
  if (timings != nullptr)
    timings->modelPredictSec += secondsSince(started);

  started = Clock::now();
  std::vector<float> output = stft->inverse(enhancedReal.data(), enhancedImag.data(), nFrames);
  if (timings != nullptr)
    timings->stftInverseSec += secondsSince(started);
  output.resize(samples.size());
  return output;
}

} // namespace vkl
