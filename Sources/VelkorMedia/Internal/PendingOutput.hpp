#pragma once

#include <string>

#include "VelkorMedia/MediaCutter.hpp"

namespace vkl::media {

// A new file beside the output, created exclusively, that becomes the output only once it is
// whole; removed when it does not, so a failed write never costs the file already there.
class PendingOutput {
public:
  // Throws ffmpeg::Error with the system's text when no file can be made beside `output`.
  explicit PendingOutput(const std::string &output);
  ~PendingOutput();
  PendingOutput(const PendingOutput &) = delete;
  PendingOutput &operator=(const PendingOutput &) = delete;

  int fd() const { return fd_; }

  // Moves the file onto `output`; with `keep` it never replaces what is there. Throws
  // ffmpeg::Error with the system's text.
  void commit(const std::string &output, ExistingOutput existing);

private:
  std::string path_;
  int fd_ = -1;
};

// Refuses at once, before any work, an output that `keep` could never move into place: throws
// RunError "could not write <name>: File exists".
void refuseTakenOutput(const std::string &output, ExistingOutput existing);

} // namespace vkl::media
