// Pulling the sound out of a one-hour 1080p video, against `ffmpeg -i x.mp4 -vn -c:a copy y.m4a`
// in the same run.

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
#include "VelkorCLI/Media/AudioOnly.hpp"
#include "VelkorCLI/Media/MediaCutter.hpp"

extern char **environ;

namespace {

constexpr double kPieceSeconds = 600;
constexpr int kPieces = 6;

std::string benchFolder() {
  const std::string path = std::string(VKL_BINARY_DIR) + "/bench-data";
  std::filesystem::create_directories(path);
  return path;
}

// Made once into the build folder: the ten minutes of 1080p that the cut benchmark also uses,
// joined six times end to end by the cutter (each piece starts on a keyframe, so it is copied).
const std::string &oneHourFile() {
  static const std::string path = [] {
    const std::string file = benchFolder() + "/one-hour-1080p.mp4";
    if (std::filesystem::exists(file))
      return file;
    const std::string piece = benchFolder() + "/ten-minutes-1080p.mp4";
    if (!std::filesystem::exists(piece)) {
      vkl::fixtures::VideoFixture video;
      video.width = 1920;
      video.height = 1080;
      video.seconds = kPieceSeconds;
      video.keyframeInterval = 60;
      vkl::fixtures::writeTestVideo(piece + ".partial.mp4", video);
      std::filesystem::rename(piece + ".partial.mp4", piece);
    }
    const std::vector<vkl::TimeRange> ranges(kPieces, vkl::TimeRange{0, kPieceSeconds});
    vkl::AVFoundationCutter().cut(piece, ranges, file + ".partial.mp4",
                                  vkl::ExistingOutput::replace);
    std::filesystem::rename(file + ".partial.mp4", file);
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

void BM_AudioOnlyOfAnHourVsFFmpegCopy(benchmark::State &state) {
  const std::string &source = oneHourFile();
  const auto ffmpeg = findOnPath("ffmpeg");
  const std::string theirs = benchFolder() + "/theirs-sound.m4a";
  double oursSeconds = 0;
  double theirsSeconds = 0;
  double oursDuration = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string sound = vkl::audioOnly(source);
    oursSeconds += seconds(std::chrono::steady_clock::now() - t0);
    oursDuration = vkl::AVFoundationCutter().probe(sound).duration;
    std::filesystem::remove(sound);
    if (ffmpeg) {
      const auto t1 = std::chrono::steady_clock::now();
      runQuietly(*ffmpeg,
                 {"-nostdin", "-v", "quiet", "-y", "-i", source, "-vn", "-c:a", "copy", theirs});
      theirsSeconds += seconds(std::chrono::steady_clock::now() - t1);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["oursSeconds"] = oursSeconds / n;
  state.counters["oursDuration"] = oursDuration;
  if (ffmpeg) {
    state.counters["ffmpegSeconds"] = theirsSeconds / n;
    state.counters["ratio"] = oursSeconds / theirsSeconds;
  } else {
    state.SetLabel("ffmpeg not on PATH: peer skipped (Tools/setup-bench installs it)");
  }
}
BENCHMARK(BM_AudioOnlyOfAnHourVsFFmpegCopy)->Unit(benchmark::kSecond)->Iterations(3);

} // namespace
