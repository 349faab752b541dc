#pragma once

#include <string>

#include "PlatformSupport/RemovedOnSignal.hpp"
#include "VelkorMedia/MediaCutter.hpp"

namespace vkl::media {

// A new file beside the output, created exclusively, that becomes the output only once it is
// whole; removed when it does not, so a failed write never costs the file already there, and by
// a signal that ends the process first.
class PendingOutput {
public:
  // Throws ffmpeg::Error with the system's text when no file can be made beside `output`.
  explicit PendingOutput(const std::string &output);
  ~PendingOutput();
  PendingOutput(const PendingOutput &) = delete;
  PendingOutput &operator=(const PendingOutput &) = delete;

  int fd() const { return fd_; }

  // Moves the file onto `output` as `existing` says and gives the path it took (another name
  // only with `stepAside`). Throws ffmpeg::Error with the system's text, RunError when every
  // free name is taken.
  std::string commit(const std::string &output, ExistingOutput existing);

private:
  std::string path_;
  int fd_ = -1;
  RemovedOnSignal listed_;
};

// Refuses at once, before any work, an output that `keep` could never move into place: throws
// RunError "could not write <name>: File exists".
void refuseTakenOutput(const std::string &output, ExistingOutput existing);

} // namespace vkl::media
