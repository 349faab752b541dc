/*
 * Captures what a program prints, either from a spawned child or from this process, and controls
 * its stdin and environment. The child runner builds the environment and argument arrays, wires
 * three pipes, then drains stdout and stderr at the same time before collecting the exit status.
 * The scoped classes work on process-wide state, saving the old descriptor or variable on
 * construction and putting it back on destruction. Scopes that change the same thing must
 * therefore nest, and threads that use it will see the change.
 */
#pragma once

// Test helpers: run the real program as a child process, or point this process's stdout or
// stderr at a pipe or a pseudo-terminal, or feed its stdin from a text, for the length of a scope.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace vkl::test {

struct ProcessResult {
  std::string out;
  std::string err;
  // Stays -1 for a child that a signal ended, which keeps it apart from exit codes 0 to 255.
  int status = -1;
};

// On a pipe this returns only once all copies of the write end are closed, or a read fails.
inline std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Runs `program` with `arguments`, stdin fed from `input` (or /dev/null), and the environment
// of this process changed by `environment` (a value of nullopt removes the variable).
inline ProcessResult
runProgram(const std::string &program, const std::vector<std::string> &arguments,
           const std::map<std::string, std::optional<std::string>> &environment = {},
           const std::optional<std::string> &input = std::nullopt, const std::string &argv0 = {}) {
  std::vector<std::string> env;
  for (char **entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    // Overridden names are left out here and added back below only if they have a value, so a name
    // never appears twice.
    if (!environment.count(name))
      env.push_back(text);
  }
  for (const auto &[name, value] : environment)
    if (value)
      env.push_back(name + "=" + *value);
  // These pointers reach into the strings of `env`, which must not change until the spawn is done.
  std::vector<char *> envp;
  for (auto &text : env)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {argv0.empty() ? program : argv0};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (auto &text : args)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  int out[2], err[2], in[2];
  if (pipe(out) || pipe(err) || pipe(in))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (input)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Runs after the dup2 actions. A child that kept in[1] would hold its own stdin open and never
  // see its end.
  for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds these write ends, readAll cannot reach end of file.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (spawned != 0)
    throw std::runtime_error("could not start " + program);
  // Feeding and both reads run side by side, because a child stuck on one full pipe would stop
  // serving the others.
  std::thread feeder([&] {
    if (input) {
      size_t done = 0;
      while (done < input->size()) {
        ssize_t n = ::write(in[1], input->data() + done, input->size() - done);
        if (n <= 0)
          break;
        done += static_cast<size_t>(n);
      }
    }
    // Closing gives the child its end of input.
    close(in[1]);
  });
  ProcessResult result;
  std::thread errReader([&] { result.err = readAll(err[0]); });
  result.out = readAll(out[0]);
  errReader.join();
  feeder.join();
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with 3 gives 3; an end by SIGTERM gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string velkorPath() { return std::string(VKL_BINARY_DIR) + "/bin/velkor"; }
inline std::string vkPath() { return std::string(VKL_BINARY_DIR) + "/bin/vk"; }

// Points one of this process's descriptors (1 or 2) at a pipe or a raw pseudo-terminal until
// `finish` (or the end of the scope); `finish` returns what was written.
class Redirect {
public:
  enum class To { pipe, terminal, file };

  Redirect(int fd, To to) : fd_(fd) {
    // Text buffered before the scope must go to the old target, not into the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = dup(fd);
    int writeEnd = -1;
    if (to == To::terminal) {
      int slave = -1;
      if (openpty(&readEnd_, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
      termios raw{};
      tcgetattr(slave, &raw);
      // Raw mode keeps the terminal from turning "\n" into "\r\n" in the captured text.
      cfmakeraw(&raw);
      tcsetattr(slave, TCSANOW, &raw);
      winsize size{};
      size.ws_col = 80;
      size.ws_row = 24;
      ioctl(slave, TIOCSWINSZ, &size);
      writeEnd = slave;
    } else if (to == To::pipe) {
      int ends[2];
      if (pipe(ends) != 0)
        throw std::runtime_error("pipe failed");
      readEnd_ = ends[0];
      writeEnd = ends[1];
    } else {
      char name[] = "/tmp/vkl-redirect-XXXXXX";
      writeEnd = mkstemp(name);
      // The file lives on through its open descriptors and vanishes with the last one.
      unlink(name);
      readEnd_ = dup(writeEnd);
    }
    // Nothing reads before `finish`, so output must fit in the pipe or terminal buffer.
    // Non-blocking reads let `finish` stop when the data runs out, even if another process still
    // holds the write end.
    fcntl(readEnd_, F_SETFL, fcntl(readEnd_, F_GETFL) | O_NONBLOCK);
    file_ = to == To::file;
    dup2(writeEnd, fd);
    close(writeEnd);
  }

  std::string finish() {
    // A negative `saved_` marks a finished capture, so the destructor can call this again
    // harmlessly.
    if (saved_ < 0)
      return captured_;
    // Flushing must come before the dup2, or buffered text would land on the restored descriptor.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    if (file_)
      lseek(readEnd_, 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
      if (n <= 0)
        break;
      captured_.append(buffer, static_cast<size_t>(n));
    }
    close(readEnd_);
    return captured_;
  }

  ~Redirect() { finish(); }

private:
  int fd_;
  int saved_ = -1;
  int readEnd_ = -1;
  bool file_ = false;
  std::string captured_;
};

// Standard input from a text for the length of a scope.
class StdinFrom {
public:
  explicit StdinFrom(const std::string &text) {
    saved_ = dup(0);
    int ends[2];
    if (pipe(ends) != 0)
      throw std::runtime_error("pipe failed");
    // The whole text is written before anything reads it, so it must fit in the pipe's buffer or
    // this call blocks.
    if (::write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write failed");
    // With the write end closed, readers of stdin meet end of file after the text.
    close(ends[1]);
    dup2(ends[0], 0);
    close(ends[0]);
  }
  ~StdinFrom() {
    dup2(saved_, 0);
    close(saved_);
  }

private:
  int saved_;
};

// Sets (or with nullopt removes) an environment variable for the length of a scope.
class ScopedEnvironment {
public:
  ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char *old = std::getenv(name_.c_str()))
      old_ = old;
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ~ScopedEnvironment() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

private:
  std::string name_;
  std::optional<std::string> old_;
};

} // namespace vkl::test
