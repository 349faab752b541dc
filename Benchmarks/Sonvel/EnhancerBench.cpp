// Speech enhancement of a one-hour recording against the bare FFTW loop over the same frames.
//
// Ours: the enhancer over 60 minutes of 48 kHz mono (ten minutes six times over), in two shapes:
// six calls of ten minutes, as the in-memory path gives a recording, and 180 calls of 20 s after
// the 4 s before them, as the file path does. Each round has one workspace, as one recording
// has. The session hands its "spec" input straight back: a model that computes nothing, so the
// time is the enhancer's own (analysis, features, tensor packing, write-back, synthesis) plus
// the echo's one copy.
// Bound: the same frames, prefixes included, through FFTW plans made as ours are (960-point
// complex DFTs, FFTW_ESTIMATE: a measured plan would change our results), in the plainest loop:
// window, forward DFT, scaling of bins 0 … 480, conjugate-symmetric fill, inverse DFT, window,
// overlap-add, reading the input where it lies, buffers warm. It leaves out what the enhancer
// must do besides the transforms: the ERB and spectral features, the chunk planes and the
// tensors. Its output must equal ours bit for bit (the echo keeps the spectrum), which shows that
// the same transforms ran.
// Threads: vkl::bench::benchThreads() on both sides, from the CPUs taskset gives (ours through
// SonvelEnhancer::threads, the bound splitting every call's frames into that many ranges).
// Rounds alternate ours and the bound; each process prints the ratio per round pair and their
// median, and the parent prints the median and range over three processes. Target ≤ 1.5.
//   taskset -c 2 build/bench/SonvelBench     # 1 thread
//   taskset -c 2,3 build/bench/SonvelBench   # 2 threads
// SONVEL_BENCH_ROUNDS (default 3) sets the round pairs per process.
#include "BenchPrograms/BenchPrograms.hpp"
#include "Inference/InferenceSession.hpp"
#include "Sonvel/SonvelEnhancer.hpp"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <numbers>
#include <random>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kCalls = 6;
constexpr int kCallSeconds = 600;
constexpr int kN = 960;
constexpr int kHop = 480;
constexpr int kBins = kN / 2 + 1;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class EchoSession final : public vkl::InferenceSession {
public:
  std::vector<vkl::Tensor> run(const vkl::TensorMap &inputs, const std::vector<std::string> &,
                               const std::optional<std::string> &) override {
    std::vector<vkl::Tensor> out;
    out.push_back(inputs.at("spec"));
    return out;
  }
  bool runsConcurrently() const override { return true; }
};

// Ten minutes of a tone in noise; the hour is six calls over it.
std::vector<float> tenMinutes() {
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> out(size_t(kRate) * kCallSeconds);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * double(i) / kRate)) +
             noise(random);
  return out;
}

std::vector<float> window() {
  std::vector<float> w(kN);
  for (int i = 0; i < kN; ++i) {
    const double s = std::sin((i + 0.5) * (std::numbers::pi / 2) / (kN / 2));
    w[size_t(i)] = static_cast<float>(std::sin(std::numbers::pi / 2 * s * s));
  }
  return w;
}

// The bound: the transform pair in FFTW's loop over the frames of one call, split into as many
// ranges as threads, each sample the sum of its two frames in frame order as ours is.
class BareLoop {
public:
  explicit BareLoop(int threads)
      : threads_(threads), window_(window()), wnorm_(float(2 * kHop) / float(kN * kN)),
        edges_(size_t(threads) * kHop) {
    for (int t = 0; t < threads; ++t) {
      in_.push_back(fftwf_alloc_complex(kN));
      out_.push_back(fftwf_alloc_complex(kN));
    }
    fwd_ = fftwf_plan_dft_1d(kN, in_[0], out_[0], FFTW_FORWARD, FFTW_ESTIMATE);
    inv_ = fftwf_plan_dft_1d(kN, in_[0], out_[0], FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  ~BareLoop() {
    fftwf_destroy_plan(fwd_);
    fftwf_destroy_plan(inv_);
    for (auto *p : in_)
      fftwf_free(p);
    for (auto *p : out_)
      fftwf_free(p);
  }
  BareLoop(const BareLoop &) = delete;
  BareLoop &operator=(const BareLoop &) = delete;

  // The padded input's frames (480 zeros in front, zeros to 480·⌈L/480⌉ + 1440) into `output`.
  void run(std::span<const float> input, std::span<float> output) {
    input_ = input;
    output_ = output;
    frames_ = (int64_t(input.size()) + kHop - 1) / kHop + 2;
    std::vector<std::thread> helpers;
    for (int p = 1; p < threads_; ++p)
      helpers.emplace_back([this, p] { range(p); });
    range(0);
    for (auto &h : helpers)
      h.join();
    const int64_t length = int64_t(input.size());
    for (int p = 1; p < threads_; ++p) {
      const int64_t first = frames_ * p / threads_ * kHop - kHop;
      for (int64_t i = 0; i < kHop; ++i)
        if (first + i >= 0 && first + i < length)
          output[size_t(first + i)] += edges_[size_t(p * kHop + i)];
    }
  }
  std::string plan() const {
    char *text = fftwf_sprint_plan(fwd_);
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
  }

private:
  void range(int p) {
    fftwf_complex *in = in_[size_t(p)];
    fftwf_complex *out = out_[size_t(p)];
    float re[kBins], im[kBins], edgeFrame[kN], synthesised[kN];
    const int64_t length = int64_t(input_.size());
    const int64_t begin = frames_ * p / threads_, end = frames_ * (p + 1) / threads_;
    for (int64_t t = begin; t < end; ++t) {
      const int64_t first = t * kHop - kHop;
      if (first >= length)
        break;
      const bool inside = first >= 0 && first + kN <= length;
      const float *frame = inside ? input_.data() + first : edgeFrame;
      if (!inside)
        for (int n = 0; n < kN; ++n)
          edgeFrame[n] = first + n >= 0 && first + n < length ? input_[size_t(first + n)] : 0.0f;
      for (int n = 0; n < kN; ++n) {
        in[n][0] = frame[n] * window_[size_t(n)];
        in[n][1] = 0.0f;
      }
      fftwf_execute_dft(fwd_, in, out);
      for (int k = 0; k < kBins; ++k) {
        re[k] = out[k][0] * wnorm_;
        im[k] = out[k][1] * wnorm_;
      }
      for (int k = 0; k < kBins; ++k) {
        in[k][0] = re[k];
        in[k][1] = im[k];
      }
      for (int k = 1; kN - k >= kBins; ++k) {
        in[kN - k][0] = re[k];
        in[kN - k][1] = -im[k];
      }
      fftwf_execute_dft(inv_, in, out);
      for (int n = 0; n < kN; ++n)
        synthesised[n] = out[n][0] * window_[size_t(n)];
      if (inside && !(t == begin && begin > 0)) {
        float *to = output_.data() + first;
        for (int n = 0; n < kHop; ++n)
          to[n] += synthesised[n];
        for (int n = kHop; n < kN; ++n)
          to[n] = 0.0f + synthesised[n];
        continue;
      }
      for (int n = 0; n < kN; ++n) {
        const int64_t s = first + n;
        if (s < 0 || s >= length)
          continue;
        if (n >= kHop)
          output_[size_t(s)] = 0.0f + synthesised[n];
        else if (t == begin && begin > 0)
          edges_[size_t(p * kHop + n)] = synthesised[n];
        else
          output_[size_t(s)] += synthesised[n];
      }
    }
  }

  int threads_;
  std::vector<float> window_;
  float wnorm_;
  std::vector<float> edges_;
  std::span<const float> input_;
  std::span<float> output_;
  int64_t frames_ = 0;
  std::vector<fftwf_complex *> in_, out_;
  fftwf_plan fwd_ = nullptr, inv_ = nullptr;
};

// The hour as the file path enhances it: chunks of 20 s, each after the last 4 s before it. The
// recording is the ten minutes six times over.
constexpr int64_t kChunkSamples = 960000;
constexpr int64_t kPrefixSamples = 192000;
constexpr int64_t kFileChunks = int64_t(kCalls) * kCallSeconds * kRate / kChunkSamples;

void chunkInput(const std::vector<float> &piece, int64_t index, std::vector<float> &input) {
  const int64_t size = int64_t(piece.size());
  const int64_t start = index * kChunkSamples % size;
  const int64_t prefix = index == 0 ? 0 : kPrefixSamples;
  input.clear();
  if (start < prefix)
    input.insert(input.end(), piece.end() - (prefix - start), piece.end());
  input.insert(input.end(), piece.begin() + std::max<int64_t>(0, start - prefix),
               piece.begin() + start + kChunkSamples);
}

std::string cpuList() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string out;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set))
        out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

using vkl::bench::loadAverage;

using vkl::bench::median;

// The same samples where they lie in the piece, gathered only where the prefix wraps round.
std::span<const float> chunkSpan(const std::vector<float> &piece, int64_t index,
                                 std::vector<float> &gathered) {
  const int64_t start = index * kChunkSamples % int64_t(piece.size());
  const int64_t prefix = index == 0 ? 0 : kPrefixSamples;
  if (start < prefix) {
    chunkInput(piece, index, gathered);
    return gathered;
  }
  return std::span<const float>(piece).subspan(size_t(start - prefix),
                                               size_t(prefix + kChunkSamples));
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Row {
  std::vector<double> ratios;
  // The forward and inverse stages alone over the bound: the part of our time that does the
  // bound's work (and stores the spectrum between them).
  std::vector<double> transformRatios;
  bool identical = true;

  void add(double ours, double bare, const vkl::SonvelEnhancer::StageTimings &stages) {
    ratios.push_back(ours / bare);
    transformRatios.push_back((stages.stftForwardSec + stages.stftInverseSec) / bare);
  }
};

void report(const char *name, int round, double ours, double bare,
            const vkl::SonvelEnhancer::StageTimings &stages) {
  std::printf("%s round %d: ours %.3f s (forward %.3f, features %.3f, predictions %.3f, inverse "
              "%.3f), bound %.3f s, ratio %.3f\n",
              name, round, ours, stages.stftForwardSec, stages.computeFeaturesSec,
              stages.modelPredictSec, stages.stftInverseSec, bare, ours / bare);
}

int child() {
  const int threads = vkl::bench::benchThreads();
  // Told to use fewer threads than it may run on, ours runs at most that many predictions at
  // once too; otherwise the predictions run four at a time on the CPUs both sides have.
  if (threads < cpuCount())
    setenv("VKL_RUN_DEPTH", std::to_string(threads).c_str(), 1);
  const char *roundsSetting = std::getenv("SONVEL_BENCH_ROUNDS");
  const int rounds = roundsSetting != nullptr ? std::max(1, std::atoi(roundsSetting)) : 3;

  const std::vector<float> piece = tenMinutes();
  vkl::SonvelEnhancer enhancer;
  enhancer.sessions = {std::make_shared<EchoSession>()};
  enhancer.stft = std::make_shared<vkl::SonvelSTFT>();
  enhancer.threads = threads;
  BareLoop bound(threads);
  // Each side's output stays allocated and warm, as the caller's storage.
  std::vector<float> ourOutput(piece.size()), boundOutput(piece.size());
  bound.run(piece, boundOutput);
  std::vector<float> input, lastChunk, chunkOutput(size_t(kPrefixSamples + kChunkSamples));

  std::printf("threads %d, CPUs %s, FFTW %s, plan %s\n", threads, cpuList().c_str(), fftwf_version,
              bound.plan().c_str());
  Row calls, chunks;
  for (int r = 0; r < rounds; ++r) {
    // One workspace per recording, as the in-memory path has.
    vkl::SonvelEnhancer::StageTimings stages;
    auto start = Clock::now();
    {
      vkl::SonvelEnhancer::Workspace workspace;
      for (int c = 0; c < kCalls; ++c)
        enhancer.enhance(std::span<const float>(piece), std::span<float>(ourOutput), workspace,
                         &stages);
    }
    const double ours = secondsSince(start);
    start = Clock::now();
    for (int c = 0; c < kCalls; ++c)
      bound.run(piece, boundOutput);
    const double bare = secondsSince(start);
    calls.add(ours, bare, stages);
    calls.identical = calls.identical && sameBits(ourOutput, boundOutput);
    report("six 10-minute calls", r + 1, ours, bare, stages);

    // One workspace per recording, as the file path has, which joins each chunk to its prefix.
    vkl::SonvelEnhancer::StageTimings chunkStages;
    start = Clock::now();
    {
      vkl::SonvelEnhancer::Workspace workspace;
      for (int64_t k = 0; k < kFileChunks; ++k) {
        chunkInput(piece, k, input);
        const std::span<const float> out =
            enhancer.enhance(std::span<const float>(input), workspace, &chunkStages);
        benchmark::DoNotOptimize(out.data());
        if (k == kFileChunks - 1)
          lastChunk.assign(out.begin(), out.end());
      }
    }
    const double oursChunks = secondsSince(start);
    start = Clock::now();
    for (int64_t k = 0; k < kFileChunks; ++k) {
      const std::span<const float> from = chunkSpan(piece, k, input);
      bound.run(from, std::span<float>(chunkOutput).first(from.size()));
      benchmark::DoNotOptimize(chunkOutput.data());
    }
    const double bareChunks = secondsSince(start);
    chunkOutput.resize(lastChunk.size());
    chunks.identical = chunks.identical && sameBits(lastChunk, chunkOutput);
    chunkOutput.resize(size_t(kPrefixSamples + kChunkSamples));
    chunks.add(oursChunks, bareChunks, chunkStages);
    report("180 chunks of 20 s after 4 s", r + 1, oursChunks, bareChunks, chunkStages);
  }
  std::printf("outputs identical: %s\n", calls.identical && chunks.identical ? "yes" : "NO");
  std::printf("median calls %.4f chunks %.4f transforms %.4f %.4f\n", median(calls.ratios),
              median(chunks.ratios), median(calls.transformRatios), median(chunks.transformRatios));
  return calls.identical && chunks.identical ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--child")
    return child();
  constexpr int kProcesses = 3;
  std::printf("speech enhancement of 1 h of 48 kHz mono against the bare FFTW loop over the same "
              "frames (target <= 1.5)\n");
  std::printf("load average before: %s\n", loadAverage().c_str());
  // Per row: the whole ratio, and the forward and inverse stages alone.
  std::vector<double> calls, chunks, callTransforms, chunkTransforms;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string out = vkl::bench::runAndRead({"/proc/self/exe", "--child"});
    std::printf("process %d:\n%s", p + 1, out.c_str());
    double a = 0, b = 0, c = 0, d = 0;
    const size_t at = out.rfind("median calls ");
    if (at != std::string::npos &&
        std::sscanf(out.c_str() + at, "median calls %lf chunks %lf transforms %lf %lf", &a, &b, &c,
                    &d) == 4) {
      calls.push_back(a);
      chunks.push_back(b);
      callTransforms.push_back(c);
      chunkTransforms.push_back(d);
    }
  }
  std::printf("load average after: %s\n", loadAverage().c_str());
  const auto summary = [](const std::vector<double> &medians) {
    const auto [low, high] = std::minmax_element(medians.begin(), medians.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median(medians), *low, *high);
    return std::string(text);
  };
  if (calls.size() == kProcesses) {
    std::printf("ratio over %d processes, median (range); forward and inverse stages alone:\n",
                kProcesses);
    std::printf("  six 10-minute calls: %s; %s\n", summary(calls).c_str(),
                summary(callTransforms).c_str());
    std::printf("  180 chunks of 20 s after 4 s: %s; %s\n", summary(chunks).c_str(),
                summary(chunkTransforms).c_str());
  }
  return 0;
}
