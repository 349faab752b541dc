// Streaming enhancement of a 1-hour and a 3-hour stereo 48 kHz file with the tiny studio model,
// each run a process of its own, as `velkor sonvel` is.
// Time: what the file path spends outside model predictions and the spectral front end
// (predictions timed by a wrapping session; the front end from the stage timings of one chunk
// with its prefix, times the chunks), against ffmpeg decoding and re-encoding the same file to
// 16-bit WAV, a whole process each, the file warm in the page cache. Rounds alternate a process
// of ours and one of ffmpeg; the ratio of each pair, and their median and range over three
// pairs, are printed for the first length (target ≤ 1.5). Without ffmpeg on PATH that comparison
// is skipped.
// Memory: the peak resident size of the last length's process over the first's (target: 3 hours
// within 1.05 × 1 hour).
// Threads: vkl::bench::benchThreads(); this process and its children keep to that many of the
// CPUs taskset gives, and ffmpeg is told the same count.
//   taskset -c 2 build/bench/SonvelStreamingBench      # 1 thread
//   taskset -c 2,3 build/bench/SonvelStreamingBench    # 2 threads
// SONVEL_BENCH_HOURS (default "1,3") chooses the lengths.
#include "AudioIO/StreamingWriter.hpp"
#include "BenchPrograms/BenchPrograms.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Sonvel/Sonvel.hpp"
#include "Sonvel/SonvelEnhancer.hpp"
#include "SonvelModels/SonvelModels.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kRounds = 3;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times the predictions of the session it wraps: the wall time during which at least one runs,
// so that predictions running side by side count once.
class TimedSession final : public vkl::InferenceSession {
public:
  explicit TimedSession(std::shared_ptr<vkl::InferenceSession> inner) : inner_(std::move(inner)) {}
  std::vector<vkl::Tensor> run(const vkl::TensorMap &inputs,
                               const std::vector<std::string> &outputs,
                               const std::optional<std::string> &deviceId) override {
    enter();
    try {
      auto result = inner_->run(inputs, outputs, deviceId);
      leave();
      return result;
    } catch (...) {
      leave();
      throw;
    }
  }
  bool runsConcurrently() const override { return inner_->runsConcurrently(); }
  double seconds() const {
    const std::lock_guard guard(lock_);
    return busy_;
  }

private:
  void enter() {
    const std::lock_guard guard(lock_);
    if (running_++ == 0)
      since_ = Clock::now();
  }
  void leave() {
    const std::lock_guard guard(lock_);
    if (--running_ == 0)
      busy_ += secondsSince(since_);
  }

  std::shared_ptr<vkl::InferenceSession> inner_;
  mutable std::mutex lock_; // guards running_, since_, busy_
  int running_ = 0;
  Clock::time_point since_;
  double busy_ = 0;
};

void writeRecording(const std::string &path, double hours) {
  vkl::StreamingWriter writer(path, kRate, kChannels);
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> block(size_t(kRate) * kChannels);
  const int64_t seconds = int64_t(hours * 3600);
  int64_t n = 0;
  for (int64_t s = 0; s < seconds; ++s) {
    for (int i = 0; i < kRate; ++i, ++n) {
      const float t = float(n) / kRate;
      block[size_t(2 * i)] = 0.2f * std::sin(2 * 3.14159265f * 220.0f * t) + noise(random);
      block[size_t(2 * i + 1)] = 0.2f * std::sin(2 * 3.14159265f * 330.0f * t) + noise(random);
    }
    writer.write(block);
  }
  writer.finish();
}

int child(const std::string &input, const std::string &output, const std::string &modelFolder) {
  auto timed = std::make_shared<TimedSession>(
      vkl::inferenceSession(modelFolder + "/sonvel-studio.mlmodelc", vkl::ComputeUnits::cpuOnly));
  vkl::Sonvel sonvel(vkl::Sonvel::ModelAssets(timed, vkl::Sonvel::ModelVariant::sonvelStudio));
  const vkl::Sonvel::Options options(1.0, vkl::Sonvel::Mastering::podcast(), kRate,
                                     vkl::Sonvel::ChannelMode::preserve);
  const auto start = Clock::now();
  const vkl::Sonvel::Result result = sonvel.enhanceStreaming(input, output, options);
  const double total = secondsSince(start);
  const double predict = timed->seconds();

  // The front end of one chunk with its prefix, per channel, as the file path runs it.
  vkl::SonvelEnhancer enhancer;
  enhancer.sessions = {timed};
  enhancer.stft = std::make_shared<vkl::SonvelSTFT>();
  vkl::SonvelEnhancer::Workspace workspace;
  vkl::SonvelEnhancer::StageTimings stages;
  std::vector<float> chunk(960000 + 192000);
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = 0.2f * std::sin(float(i) * 0.03f);
  enhancer.enhance(std::span<const float>(chunk), workspace);
  enhancer.enhance(std::span<const float>(chunk), workspace, &stages);
  const double chunks = std::ceil(result.durationSec * kRate / 960000.0) * kChannels;
  const double frontEnd =
      (stages.stftForwardSec + stages.computeFeaturesSec + stages.stftInverseSec) * chunks;

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.1f %.3f %.3f %.3f %.1f\n", double(usage.ru_maxrss) / 1024.0, total, predict,
              frontEnd, result.durationSec);
  return 0;
}

// Keeps this process, and what it starts, to the first `threads` CPUs of its affinity; returns
// them as a list.
std::string keepToCPUs(int threads) {
  cpu_set_t set, kept;
  CPU_ZERO(&set);
  CPU_ZERO(&kept);
  std::string list;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return list;
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < threads; ++c) {
    if (CPU_ISSET(c, &set)) {
      CPU_SET(c, &kept);
      ++taken;
      list += (list.empty() ? "" : ",") + std::to_string(c);
    }
  }
  sched_setaffinity(0, sizeof kept, &kept);
  return list;
}

using vkl::bench::loadAverage;

using vkl::bench::median;

struct Run {
  double peak = 0, total = 0, predict = 0, front = 0, duration = 0;
  double outside() const { return total - predict - front; }
};

Run runOurs(const std::string &input, const std::string &output, const std::string &models) {
  std::istringstream reply(
      vkl::bench::runAndRead({"/proc/self/exe", "--child", input, output, models}));
  Run run;
  reply >> run.peak >> run.total >> run.predict >> run.front >> run.duration;
  std::remove(output.c_str());
  return run;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::string(argv[1]) == "--child")
    return child(argv[2], argv[3], argv[4]);

  const int threads = vkl::bench::benchThreads();
  const std::string cpus = keepToCPUs(threads);
  const char *hoursSetting = std::getenv("SONVEL_BENCH_HOURS");
  std::stringstream list(hoursSetting ? hoursSetting : "1,3");
  std::vector<double> hours;
  for (std::string item; std::getline(list, item, ',');)
    hours.push_back(std::stod(item));

  vkl::modelwriter::ScratchFolder folder;
  vkl::testsupport::writeTinySonvelSnapshot(folder.path());
  const std::optional<std::string> ffmpeg = vkl::bench::findOnPath("ffmpeg");
  std::printf("streaming enhancement, stereo 48 kHz, %d threads on CPUs %s\n", threads,
              cpus.c_str());
  std::printf("load average before: %s\n", loadAverage().c_str());
  if (!ffmpeg)
    std::printf("ffmpeg is not on PATH: the comparison with it is skipped\n");
  std::printf("%-6s %-5s %10s %10s %10s %10s %10s %10s %10s\n", "hours", "round", "peakMiB",
              "totalSec", "predictSec", "frontSec", "outsideSec", "ffmpegSec", "ratio");
  std::vector<double> peaks, ratios;
  const std::string models = folder.path().string();
  const std::string output = (folder.path() / "out.wav").string();
  for (size_t h = 0; h < hours.size(); ++h) {
    const std::string input = (folder.path() / "in.wav").string();
    writeRecording(input, hours[h]);
    // The time is compared on the first length only; the others give their peak memory.
    const int rounds = h == 0 ? kRounds : 1;
    const std::string copy = (folder.path() / "ffmpeg.wav").string();
    const std::string threadCount = std::to_string(threads);
    if (ffmpeg && h == 0)
      vkl::bench::runQuietly(*ffmpeg, {"-nostdin", "-v", "quiet", "-y", "-threads", threadCount,
                                       "-i", input, "-c:a", "pcm_s16le", copy});
    double peak = 0;
    for (int r = 0; r < rounds; ++r) {
      const Run ours = runOurs(input, output, models);
      peak = std::max(peak, ours.peak);
      double ffmpegSec = 0;
      if (ffmpeg && h == 0) {
        const auto start = Clock::now();
        vkl::bench::runQuietly(*ffmpeg, {"-nostdin", "-v", "quiet", "-y", "-threads", threadCount,
                                         "-i", input, "-c:a", "pcm_s16le", copy});
        ffmpegSec = secondsSince(start);
        ratios.push_back(ours.outside() / ffmpegSec);
      }
      std::printf("%-6.2f %-5d %10.1f %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f\n", hours[h], r + 1,
                  ours.peak, ours.total, ours.predict, ours.front, ours.outside(), ffmpegSec,
                  ffmpegSec > 0 ? ours.outside() / ffmpegSec : 0.0);
    }
    std::remove(copy.c_str());
    std::remove(input.c_str());
    peaks.push_back(peak);
  }
  std::printf("load average after: %s\n", loadAverage().c_str());
  if (!ratios.empty()) {
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("outside time over ffmpeg's, %zu process pairs: median %.2f (%.2f-%.2f)\n",
                ratios.size(), median(ratios), *low, *high);
  }
  if (peaks.size() >= 2)
    std::printf("peak memory, last / first: %.3f\n", peaks.back() / peaks.front());
  return 0;
}
