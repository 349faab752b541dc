// Cutting two ranges of a ten-minute 1080p file, passed through and re-encoded, against the
// ffmpeg program cutting the same ranges in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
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
#include "VelkorCLI/Media/MediaCutter.hpp"

extern char **environ;

namespace {

constexpr double kSourceSeconds = 600;

const std::string &benchFolder() {
  static const std::string folder = [] {
    const std::string path = std::string(VKL_BINARY_DIR) + "/bench-data";
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// Generated once into the build folder and reused by later runs.
const std::string &tenMinuteFile() {
  static const std::string path = [] {
    const std::string file = benchFolder() + "/ten-minutes-1080p.mp4";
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
  if (path == nullptr) {
    return std::nullopt;
  }
  const std::string entries = path;
  std::size_t start = 0;
  while (start <= entries.size()) {
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    const std::string dir = entries.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/' && ::access((dir + "/" + name).c_str(), X_OK) == 0) {
      return dir + "/" + name;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void runQuietly(const std::string &program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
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

// Ours joins both ranges into one file; ffmpeg cuts each range into a file of its own with
// `codecArgs`, and its time is the sum of both runs.
void cutVsFFmpeg(benchmark::State &state, const std::vector<vkl::TimeRange> &ranges,
                 const std::vector<std::string> &codecArgs) {
  const std::string &source = tenMinuteFile();
  const auto ffmpeg = findOnPath("ffmpeg");
  const vkl::AVFoundationCutter cutter;
  const std::string ours = benchFolder() + "/ours.mp4";
  double oursSeconds = 0;
  double theirsSeconds = 0;
  double oursDuration = 0;
  double theirsDuration = 0;
  for (auto _ : state) {
    std::filesystem::remove(ours);
    const auto t0 = std::chrono::steady_clock::now();
    cutter.cut(source, ranges, ours, vkl::ExistingOutput::replace);
    oursSeconds += seconds(std::chrono::steady_clock::now() - t0);
    oursDuration = cutter.probe(ours).duration;
    if (ffmpeg) {
      theirsDuration = 0;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::string theirs = benchFolder() + "/theirs-" + std::to_string(i) + ".mp4";
        std::vector<std::string> args = {"-nostdin", "-v",
                                         "quiet",    "-y",
                                         "-ss",      std::to_string(ranges[i].start),
                                         "-to",      std::to_string(ranges[i].end),
                                         "-i",       source};
        args.insert(args.end(), codecArgs.begin(), codecArgs.end());
        args.push_back(theirs);
        const auto t1 = std::chrono::steady_clock::now();
        runQuietly(*ffmpeg, args);
        theirsSeconds += seconds(std::chrono::steady_clock::now() - t1);
        theirsDuration += cutter.probe(theirs).duration;
      }
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["oursSeconds"] = oursSeconds / n;
  state.counters["oursDuration"] = oursDuration;
  if (ffmpeg) {
    state.counters["ffmpegSeconds"] = theirsSeconds / n;
    state.counters["ffmpegDuration"] = theirsDuration;
    state.counters["ratio"] = oursSeconds / theirsSeconds;
  } else {
    state.SetLabel("ffmpeg not on PATH: peer skipped (Tools/setup-bench installs it)");
  }
}

void BM_PassthroughTwoRangesVsFFmpegCopy(benchmark::State &state) {
  // Keyframes every two seconds: both ranges start on one, so every stream is copied.
  cutVsFFmpeg(state, {{60.0, 90.0}, {300.0, 330.0}}, {"-c", "copy"});
}
BENCHMARK(BM_PassthroughTwoRangesVsFFmpegCopy)->Unit(benchmark::kSecond)->Iterations(3);

void BM_ReencodeTwoRangesVsFFmpegX264(benchmark::State &state) {
  // Mid-GOP starts: the picture is re-encoded at the same quality settings as ffmpeg's.
  cutVsFFmpeg(state, {{61.1, 71.1}, {301.1, 311.1}},
              {"-c:v", "libx264", "-crf", "18", "-preset", "medium", "-pix_fmt", "yuv420p", "-c:a",
               "aac", "-b:a", "192k"});
}
BENCHMARK(BM_ReencodeTwoRangesVsFFmpegX264)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
