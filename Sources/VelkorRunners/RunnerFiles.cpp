#include "VelkorRunners/RunnerFiles.hpp"

#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/Execution/ModelRunner.hpp"
#include "VelkorClipping/TranscriptFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <system_error>
#include <unistd.h>

namespace vkl::runners {
namespace {

namespace fs = std::filesystem;

void writeAll(int fd, const std::string &text, const std::string &path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), path);
    }
    done += static_cast<std::size_t>(written);
  }
}

} // namespace

std::string writeOutput(const std::string &path, const std::string &text, bool force) {
  if (!force) {
    Destination::File file = Destination::create(path, false);
    try {
      writeAll(file.fd(), text, file.path());
    } catch (...) {
      std::error_code ignored;
      fs::remove(file.path(), ignored);
      throw;
    }
    return file.path();
  }
  const fs::path target = fs::absolute(path);
  std::random_device random;
  const fs::path temporary =
      target.parent_path() / ("." + target.filename().string() + "-" + std::to_string(random()) +
                              std::to_string(random()) + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), target.string());
  try {
    writeAll(fd, text, target.string());
    if (::close(fd) != 0)
      throw std::system_error(errno, std::generic_category(), target.string());
    fs::rename(temporary, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  return target.string();
}

TranscriptInput::TranscriptInput(const RunArguments &arguments) {
  const std::optional<std::string> option = arguments.value("transcript");
  if (!option)
    return;
  path_ = TranscriptFile::url(*option);
  fromStandardInput_ = *option == "-";
}

TranscriptInput::~TranscriptInput() {
  if (fromStandardInput_) {
    std::error_code ignored;
    fs::remove(*path_, ignored);
  }
}

} // namespace vkl::runners
