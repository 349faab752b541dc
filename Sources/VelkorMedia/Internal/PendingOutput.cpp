#include "VelkorMedia/Internal/PendingOutput.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AudioIO/LocalMediaFile.hpp"
#include "VelkorCLI/RunError.hpp"

namespace vkl::media {

PendingOutput::PendingOutput(const std::string &output) {
  const std::filesystem::path target(output);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    path_ = (folder / ("." + target.filename().string() + ".velkor-" + suffix)).string();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd_ < 0) {
    const int code = errno;
    path_.clear();
    throw ffmpeg::Error(std::strerror(code));
  }
}

PendingOutput::~PendingOutput() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
}

void PendingOutput::commit(const std::string &output, ExistingOutput existing) {
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    throw ffmpeg::Error(std::strerror(errno));
  }
  if (existing == ExistingOutput::replace) {
    if (::rename(path_.c_str(), output.c_str()) != 0) {
      throw ffmpeg::Error(std::strerror(errno));
    }
  } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) !=
             0) {
    if (errno != EINVAL && errno != ENOSYS) {
      throw ffmpeg::Error(std::strerror(errno));
    }
    // A file system without the flag: a hard link fails just as well when the name is taken.
    if (::link(path_.c_str(), output.c_str()) != 0) {
      throw ffmpeg::Error(std::strerror(errno));
    }
    ::unlink(path_.c_str());
  }
  path_.clear();
}

void refuseTakenOutput(const std::string &output, ExistingOutput existing) {
  struct stat st {};
  if (existing == ExistingOutput::keep && ::lstat(output.c_str(), &st) == 0) {
    throw RunError("could not write " + std::filesystem::path(output).filename().string() + ": " +
                   std::strerror(EEXIST));
  }
}

} // namespace vkl::media
