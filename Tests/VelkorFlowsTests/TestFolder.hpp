#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vkl::flows::testing {

// A fresh folder in /tmp, removed with everything in it when the object goes.
class TestFolder {
public:
  TestFolder() {
    std::string pattern = "/tmp/velkor-flows-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("could not make a test folder");
    path_ = pattern;
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder &) = delete;
  TestFolder &operator=(const TestFolder &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  // Writes `bytes` to the file `name` in the folder (parents made) and returns its path.
  std::string write(const std::string &name, const std::string &bytes) const {
    const std::string file = *this / name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

private:
  std::string path_;
};

// Runs `copy`, which copies the FIFO `fifo` (made here) into `folder`, on a thread of its own and
// holds it after it made its hidden file there (".<name>." …) and before the copy is whole: it
// waits for the FIFO's data. `meanwhile` runs then, as another run would while the file is made;
// the data ("data") follows, and the copy's result comes back.
template <class Result>
Result whileACopyIsMade(const std::string &fifo, const std::string &folder,
                        const std::function<Result()> &copy,
                        const std::function<void()> &meanwhile) {
  if (::mkfifo(fifo.c_str(), 0600) != 0)
    throw std::runtime_error("could not make " + fifo);
  std::future<Result> result = std::async(std::launch::async, copy);
  const int fd = ::open(fifo.c_str(), O_WRONLY); // once the copy opens it
  const std::string hidden = "." + std::filesystem::path(fifo).filename().string() + ".";
  const auto made = [&] {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
      if (it->path().filename().string().rfind(hidden, 0) == 0)
        return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!made() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  meanwhile();
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, "data", 4);
    ::close(fd);
  }
  return result.get();
}

// Sets an environment variable while the object lives, then puts the old value back.
class ScopedVariable {
public:
  ScopedVariable(std::string name, const std::string &value) : name_(std::move(name)) {
    if (const char *old = std::getenv(name_.c_str()))
      previous_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (previous_)
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedVariable(const ScopedVariable &) = delete;
  ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
  std::string name_;
  std::optional<std::string> previous_;
};

} // namespace vkl::flows::testing
