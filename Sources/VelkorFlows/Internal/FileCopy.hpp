#pragma once

#include "PlatformSupport/RemovedOnSignal.hpp"

#include <string>
#include <string_view>

namespace vkl::flows::internal {

// A new file made beside its target under a hidden name, moved in only once it is whole.
// Removed when dropped unless it was placed, and by a signal that ends the process first.
class PendingFile {
public:
  // A copy of `source` (data in the kernel where it can, then its mode and modification time)
  // in `folder`. Throws std::system_error with the system's error.
  static PendingFile copyOf(const std::string &source, const std::string &folder);
  // A file holding `bytes` (mode 0666 less the umask) in `folder`, named after `name`.
  static PendingFile holding(std::string_view bytes, const std::string &folder,
                             const std::string &name);
  ~PendingFile();
  PendingFile(PendingFile &&other) noexcept;
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;
  PendingFile &operator=(PendingFile &&) = delete;

  const std::string &path() const { return path_; }
  // Moves the copy to `target` unless something stands there: 0 when placed, else the error
  // (EEXIST for a taken name).
  int placeWithoutReplacing(const std::string &target);
  // Renames the copy over `target`, replacing the entry itself; 0 or the error.
  int placeReplacing(const std::string &target);
  // Syncs the copy's data to its disk; 0 or the error.
  int sync();

private:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  // Creates the file exclusively and lists it; returns its descriptor. Throws
  // std::system_error.
  int create(int mode);
  std::string path_;
  bool placed_ = false;
  RemovedOnSignal listed_;
};

// A name for a new hidden file in `folder`: "." + `name` + a random part + ".part".
std::string hiddenName(const std::string &folder, const std::string &name);

} // namespace vkl::flows::internal
