#pragma once

// Test helpers: the program as a child a test can stop, signal and wait for, and a watch that
// stops it the moment a file of a given name appears.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace vkl::test {

// One run of a program, started at once: its own working folder, environment changes (nullopt
// removes a variable) and stdin file; stdout and stderr go into files in `logs`.
class ChildProgram {
public:
  struct Options {
    std::string program;
    std::filesystem::path folder;
    std::map<std::string, std::optional<std::string>> environment;
    std::string stdinPath = "/dev/null";
    std::filesystem::path logs;
  };

  ChildProgram(const std::vector<std::string> &arguments, const Options &options)
      : out_(options.logs / ("out-" + std::to_string(counter()))),
        err_(options.logs / ("err-" + std::to_string(counter()))) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      if (!options.environment.count(text.substr(0, text.find('='))))
        env.push_back(text);
    }
    for (const auto &[name, value] : options.environment)
      if (value)
        env.push_back(name + "=" + *value);
    std::vector<char *> envp;
    for (std::string &text : env)
      envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {options.program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.folder.empty())
      posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
    const int spawned =
        posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
      throw std::runtime_error("could not start " + options.program);
  }
  ~ChildProgram() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  ChildProgram(const ChildProgram &) = delete;
  ChildProgram &operator=(const ChildProgram &) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the child has ended (waits for it).
  int wait() {
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_)
        status_ = status;
    }
    return *status_;
  }
  // Whether the child has ended, without waiting; a stop does not count.
  bool ended() {
    if (status_)
      return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      status_ = status;
    return status_.has_value();
  }
  // Stops the child and returns once it is stopped (false when it ended first).
  bool stop() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) != pid_)
      return false;
    if (WIFSTOPPED(status))
      return true;
    status_ = status;
    return false;
  }
  void resume() { ::kill(pid_, SIGCONT); }
  // Sends `signal` to a stopped child and lets it go on to take it.
  void interrupt(int signal) {
    ::kill(pid_, signal);
    resume();
  }
  std::string out() const { return contents(out_); }
  std::string err() const { return contents(err_); }

private:
  static int counter() {
    static int next = 0;
    return next++;
  }
  static std::string contents(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// Watches folders for new entries (made or moved in) from the moment it is made.
class NewEntries {
public:
  explicit NewEntries(const std::vector<std::filesystem::path> &folders)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0)
      throw std::runtime_error("inotify_init1 failed");
    for (const std::filesystem::path &folder : folders) {
      const int watch = ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
      if (watch < 0)
        throw std::runtime_error("cannot watch " + folder.string());
      folders_[watch] = folder;
    }
  }
  ~NewEntries() { ::close(fd_); }
  NewEntries(const NewEntries &) = delete;
  NewEntries &operator=(const NewEntries &) = delete;

  // Stops `child` the moment an entry whose name starts with `prefix` appears in a watched
  // folder, and gives that entry, still there while the child is stopped; none when the child
  // ended first or `timeout` passed.
  std::optional<std::filesystem::path> stopAtFirst(ChildProgram &child, const std::string &prefix,
                                                   std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{fd_, POLLIN, 0};
      ::poll(&ready, 1, 20);
      alignas(inotify_event) char buffer[8192];
      for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0)
          break;
        for (ssize_t at = 0; at < n;) {
          const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          const std::string name = event->len > 0 ? event->name : "";
          if (name.rfind(prefix, 0) != 0)
            continue;
          if (!child.stop())
            return std::nullopt;
          const std::filesystem::path entry = folders_.at(event->wd) / name;
          // The event is read a moment after the entry was made: a fast child may have moved or
          // removed it since, and then it was not caught. Let the child go on and keep watching.
          if (!std::filesystem::exists(std::filesystem::symlink_status(entry))) {
            child.resume();
            continue;
          }
          return entry;
        }
      }
      if (child.ended())
        return std::nullopt;
    }
    return std::nullopt;
  }

private:
  int fd_;
  std::map<int, std::filesystem::path> folders_;
};

} // namespace vkl::test
