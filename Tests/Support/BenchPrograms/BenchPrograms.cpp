#include "BenchPrograms/BenchPrograms.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AudioFixtures/Media.hpp"

extern char **environ;

namespace vkl::bench {

const std::string &dataFolder() {
  static const std::string folder = [] {
    const std::string path = std::string(VKL_BINARY_DIR) + "/bench-data";
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

std::string madeOnce(const std::string &name,
                     const std::function<void(const std::string &)> &write) {
  const std::filesystem::path file = std::filesystem::path(dataFolder()) / name;
  if (!std::filesystem::exists(file)) {
    const std::string partial = file.string() + ".partial" + file.extension().string();
    std::filesystem::remove(partial);
    write(partial);
    std::filesystem::rename(partial, file);
  }
  return file.string();
}

const std::string &tenMinutes1080p() {
  static const std::string path = madeOnce("ten-minutes-1080p.mp4", [](const std::string &out) {
    fixtures::VideoFixture video;
    video.width = 1920;
    video.height = 1080;
    video.seconds = 600;
    video.keyframeInterval = 60;
    fixtures::writeTestVideo(out, video);
  });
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

bool runQuietly(const std::string &program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
    ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status == 0;
}

int benchThreads() {
  if (const char *given = std::getenv("VKL_BENCH_THREADS")) {
    char *end = nullptr;
    const long threads = std::strtol(given, &end, 10);
    if (end != given && *end == '\0' && threads > 0 && threads <= 4096)
      return static_cast<int>(threads);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return 1;
}

void setPeerThreads(int threads) {
  const std::string count = std::to_string(threads);
  for (const char *name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"})
    setenv(name, count.c_str(), 1);
}

} // namespace vkl::bench
