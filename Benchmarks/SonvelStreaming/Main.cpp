// Streaming enhancement of a 1-hour and a 3-hour stereo 48 kHz file with the tiny studio model.
// Each length runs in a process of its own, so that its peak resident memory is its own
// (target: 3 hours within 1.05 × 1 hour). The time spent outside model predictions and the
// spectral front end (predictions timed by a wrapping session; the front end from the stage
// timings of one chunk with its prefix, times the chunks) is set against ffmpeg decoding and
// re-encoding the same file (target ≤ 1.5); without ffmpeg on PATH that comparison is skipped.
// SONVEL_BENCH_HOURS (default "1,3") chooses the lengths.
#include "AudioIO/StreamingWriter.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Sonvel/Sonvel.hpp"
#include "Sonvel/SonvelEnhancer.hpp"
#include "SonvelModels/SonvelModels.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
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

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times every prediction of the session it wraps.
class TimedSession final : public vkl::InferenceSession {
public:
  explicit TimedSession(std::shared_ptr<vkl::InferenceSession> inner) : inner_(std::move(inner)) {}
  std::vector<vkl::Tensor> run(const vkl::TensorMap &inputs,
                               const std::vector<std::string> &outputs,
                               const std::optional<std::string> &deviceId) override {
    const auto start = Clock::now();
    auto result = inner_->run(inputs, outputs, deviceId);
    nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return result;
  }
  bool runsConcurrently() const override { return inner_->runsConcurrently(); }
  double seconds() const { return double(nanos_.load()) * 1e-9; }

private:
  std::shared_ptr<vkl::InferenceSession> inner_;
  std::atomic<int64_t> nanos_{0};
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

  // The front end of one chunk with its prefix, per channel.
  vkl::SonvelEnhancer enhancer;
  enhancer.sessions = {timed};
  enhancer.stft = std::make_shared<vkl::SonvelSTFT>();
  vkl::SonvelEnhancer::StageTimings stages;
  std::vector<float> chunk(960000 + 192000);
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = 0.2f * std::sin(float(i) * 0.03f);
  enhancer.enhance(chunk, &stages);
  const double chunks = std::ceil(result.durationSec * kRate / 960000.0) * kChannels;
  const double frontEnd =
      (stages.stftForwardSec + stages.computeFeaturesSec + stages.stftInverseSec) * chunks;

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.1f %.3f %.3f %.3f %.1f\n", double(usage.ru_maxrss) / 1024.0, total, predict,
              frontEnd, result.durationSec);
  return 0;
}

std::string runAndRead(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while (spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, size_t(n));
  ::close(fds[0]);
  int status = 0;
  if (spawned == 0)
    ::waitpid(pid, &status, 0);
  return out;
}

std::string ffmpegOnPath() {
  const char *path = std::getenv("PATH");
  std::stringstream entries(path ? path : "");
  std::string dir;
  while (std::getline(entries, dir, ':')) {
    if (!dir.empty() && dir[0] == '/' && ::access((dir + "/ffmpeg").c_str(), X_OK) == 0)
      return dir + "/ffmpeg";
  }
  return {};
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::string(argv[1]) == "--child")
    return child(argv[2], argv[3], argv[4]);

  const char *hoursSetting = std::getenv("SONVEL_BENCH_HOURS");
  std::stringstream list(hoursSetting ? hoursSetting : "1,3");
  std::vector<double> hours;
  for (std::string item; std::getline(list, item, ',');)
    hours.push_back(std::stod(item));

  vkl::modelwriter::ScratchFolder folder;
  vkl::testsupport::writeTinySonvelSnapshot(folder.path());
  const std::string ffmpeg = ffmpegOnPath();
  if (ffmpeg.empty())
    std::printf("ffmpeg is not on PATH: the comparison with it is skipped\n");
  std::printf("%-6s %10s %10s %10s %10s %10s %10s %10s\n", "hours", "peakMiB", "totalSec",
              "predictSec", "frontSec", "outsideSec", "ffmpegSec", "ratio");
  std::vector<double> peaks;
  for (double h : hours) {
    const std::string input = (folder.path() / "in.wav").string();
    const std::string output = (folder.path() / "out.wav").string();
    writeRecording(input, h);
    std::istringstream reply(
        runAndRead({"/proc/self/exe", "--child", input, output, folder.path().string()}));
    double peak = 0, total = 0, predict = 0, front = 0, duration = 0;
    reply >> peak >> total >> predict >> front >> duration;
    double ffmpegSec = 0;
    if (!ffmpeg.empty()) {
      const std::string copy = (folder.path() / "ffmpeg.wav").string();
      const auto start = Clock::now();
      runAndRead({ffmpeg, "-nostdin", "-v", "quiet", "-y", "-i", input, "-c:a", "pcm_s16le", copy});
      ffmpegSec = secondsSince(start);
      std::remove(copy.c_str());
    }
    const double outside = total - predict - front;
    std::printf("%-6.2f %10.1f %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f\n", h, peak, total,
                predict, front, outside, ffmpegSec, ffmpegSec > 0 ? outside / ffmpegSec : 0.0);
    peaks.push_back(peak);
    std::remove(input.c_str());
    std::remove(output.c_str());
  }
  if (peaks.size() >= 2)
    std::printf("peak memory, last / first: %.3f\n", peaks.back() / peaks.front());
  return 0;
}
