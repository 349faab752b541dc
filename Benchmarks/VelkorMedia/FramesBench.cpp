// Taking 100 frames of a ten-minute 1080p file as the photo runner samples a video (at most 1280
// pixels a side, 0.25 s of tolerance), against the ffmpeg program in the same run: once seeking
// for each frame, once in a single pass that keeps one frame in six seconds.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "AudioFixtures/Media.hpp"
#include "VelkorCLI/Media/VideoFrames.hpp"

extern char **environ;

namespace {

constexpr double kSourceSeconds = 600;
constexpr int kFrames = 100;
constexpr double kSide = 1280;
constexpr double kTolerance = 0.25;

// The same file as the cutter's benchmark: generated once into the build folder.
const std::string &tenMinuteFile() {
  static const std::string path = [] {
    const std::string folder = std::string(VKL_BINARY_DIR) + "/bench-data";
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/ten-minutes-1080p.mp4";
    const std::string partial = file + ".partial.mp4";
    if (!std::filesystem::exists(file)) {
      std::filesystem::remove(partial);
      vkl::fixtures::VideoFixture video;
      video.width = 1920;
      video.height = 1080;
      video.seconds = kSourceSeconds;
      video.keyframeInterval = 60;
      vkl::fixtures::writeTestVideo(partial, video);
      std::filesystem::rename(partial, file);
    }
    return file;
  }();
  return path;
}

std::optional<std::string> findOnPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  if (path == nullptr)
    return std::nullopt;
  const std::string entries = path;
  std::size_t start = 0;
  while (start <= entries.size()) {
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    const std::string dir = entries.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/' && ::access((dir + "/" + name).c_str(), X_OK) == 0)
      return dir + "/" + name;
    start = end + 1;
  }
  return std::nullopt;
}

void runQuietly(const std::string &program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The sample times of the runner's default interval on a ten-minute video: 3, 9 … 597 s.
std::vector<double> sampleTimes() {
  std::vector<double> times;
  const double step = kSourceSeconds / kFrames;
  for (int k = 0; k < kFrames; ++k)
    times.push_back(std::fma(k, step, step / 2));
  return times;
}

void BM_HundredFramesVsFFmpeg(benchmark::State &state) {
  const std::string &source = tenMinuteFile();
  const auto ffmpeg = findOnPath("ffmpeg");
  const std::vector<double> times = sampleTimes();
  double oursSeconds = 0, seekSeconds = 0, passSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    vkl::VideoFrames frames(source, kSide, kTolerance);
    std::size_t bytes = 0;
    for (const double t : times)
      bytes += frames.frame(t).rgba.size();
    benchmark::DoNotOptimize(bytes);
    oursSeconds += seconds(std::chrono::steady_clock::now() - t0);
    if (!ffmpeg)
      continue;
    const auto t1 = std::chrono::steady_clock::now();
    for (const double t : times)
      runQuietly(*ffmpeg, {"-nostdin", "-v", "quiet", "-ss", std::to_string(t), "-i", source,
                           "-frames:v", "1", "-vf", "scale=1280:-2", "-f", "rawvideo", "-pix_fmt",
                           "rgba", "-y", "/dev/null"});
    seekSeconds += seconds(std::chrono::steady_clock::now() - t1);
    const auto t2 = std::chrono::steady_clock::now();
    runQuietly(*ffmpeg, {"-nostdin", "-v", "quiet", "-i", source, "-vf", "fps=1/6,scale=1280:-2",
                         "-f", "rawvideo", "-pix_fmt", "rgba", "-y", "/dev/null"});
    passSeconds += seconds(std::chrono::steady_clock::now() - t2);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["oursSeconds"] = oursSeconds / n;
  if (ffmpeg) {
    state.counters["ffmpegSeekSeconds"] = seekSeconds / n;
    state.counters["ffmpegPassSeconds"] = passSeconds / n;
    state.counters["ratioToSeeks"] = oursSeconds / seekSeconds;
    state.counters["ratioToPass"] = oursSeconds / passSeconds;
  } else {
    state.SetLabel("ffmpeg not on PATH: peers skipped (Tools/setup-bench installs it)");
  }
}
BENCHMARK(BM_HundredFramesVsFFmpeg)->Unit(benchmark::kSecond)->Iterations(2);

} // namespace
