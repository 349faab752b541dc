// Start-up of the whole program, as a person or an agent meets it: one process per command.
// The target is under 10 ms for `--version` and a verb's help, against /bin/true as the floor.
// `startup.sh` beside this file measures the same with hyperfine when it is installed.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

void runOnce(benchmark::State &state, const std::vector<std::string> &command) {
  std::vector<char *> argv;
  for (const std::string &word : command)
    argv.push_back(const_cast<char *>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    state.SkipWithError("could not start the program");
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    state.SkipWithError("the program failed");
}

void startup(benchmark::State &state, std::vector<std::string> command) {
  for (auto _ : state)
    runOnce(state, command);
}

const std::string kVelkor = std::string(VKL_BINARY_DIR) + "/bin/velkor";

BENCHMARK_CAPTURE(startup, floor_bin_true, std::vector<std::string>{"/bin/true"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(startup, version, std::vector<std::string>{kVelkor, "--version"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(startup, pikto_help, std::vector<std::string>{kVelkor, "pikto", "--help"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(startup, help, std::vector<std::string>{kVelkor, "help"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
