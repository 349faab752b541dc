/*
 * Holds an output under a hidden, randomly named file in the output's own folder until it can take
 * its final name. The constructor opens the descriptor the caller writes through, commit closes
 * and moves the file, and the destructor cleans up when commit never ran or threw. An fd_ of -1
 * and an empty path_ mean nothing is left to close or unlink.
 */
#include "VelkorMedia/Internal/PendingOutput.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "AudioIO/LocalMediaFile.hpp"
#include "PlatformSupport/FileMoves.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/RunError.hpp"

namespace vkl::media {

PendingOutput::PendingOutput(const std::string &output) {
  const std::filesystem::path target(output);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::random_device seed;
  std::mt19937_64 random(seed());
  int error = 0;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    path_ = (folder / ("." + target.filename().string() + ".velkor-" + suffix)).string();
    // errno is copied right after open, before later calls can overwrite it.
    listed_ = RemovedOnSignal::making(path_, RemovedOnSignal::Kind::file, [&] {
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      error = errno;
      return fd_ >= 0;
    });
    // Only a name clash earns another random name; a different error ends the loop at once.
    if (fd_ < 0 && error != EEXIST) {
      break;
    }
  }
  if (fd_ < 0) {
    path_.clear();
    throw ffmpeg::Error(std::strerror(error));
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

std::string PendingOutput::commit(const std::string &output, ExistingOutput existing) {
  const int closed = ::close(fd_);
  // Cleared before the result is checked, so the destructor cannot close the descriptor twice;
  // path_ stays set, so a failed close still unlinks the file.
  fd_ = -1;
  if (closed != 0) {
    throw ffmpeg::Error(std::strerror(errno));
  }
  std::string written = output;
  if (existing == ExistingOutput::keep) {
    if (const int error = renameWithoutReplacing(path_, output); error != 0) {
      throw ffmpeg::Error(std::strerror(error));
    }
  } else {
    try {
      written = Destination::place(path_, output, existing == ExistingOutput::replace);
    } catch (const std::system_error &error) {
      throw ffmpeg::Error(std::strerror(error.code().value()));
    }
  }
  // Reached only once the move has succeeded: the destructor must no longer unlink this path.
  path_.clear();
  listed_.release();
  return written;
}

void refuseTakenOutput(const std::string &output, ExistingOutput existing) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as taken too.
  if (existing == ExistingOutput::keep && ::lstat(output.c_str(), &st) == 0) {
    throw RunError("could not write " + std::filesystem::path(output).filename().string() + ": " +
                   std::strerror(EEXIST));
  }
}

} // namespace vkl::media
