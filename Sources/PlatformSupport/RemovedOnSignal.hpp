#pragma once

#include <spawn.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vkl {

// One file or folder that this process is making (a temporary file, a pending output, a scratch
// folder), listed for as long as the object lives so that a signal which ends the process
// (SIGINT, SIGTERM, SIGHUP) removes it rather than leave it behind. The entry never removes
// anything by itself: the owner still removes, keeps or renames the path; the entry only covers
// a signal that comes first. Move-only; any thread.
class RemovedOnSignal {
public:
  enum class Kind { file, folder };

  // Lists nothing.
  RemovedOnSignal() noexcept = default;
  // Lists `path` (made absolute now) before someone else creates it there. A path that only
  // appears after a signal was taken may stay behind; prefer `making` where the caller creates.
  explicit RemovedOnSignal(const std::string &path, Kind kind = Kind::file);
  // Runs `make` with the list held and lists `path`, as it reads once `make` is done (mkdtemp
  // fills a name in), only when it returns true, so that no signal falls between making the
  // path and listing it. `make` must be short (an open(2) or a mkdir(2)) and list nothing
  // itself; what it throws passes on with nothing listed.
  static RemovedOnSignal making(const std::string &path, Kind kind,
                                const std::function<bool()> &make);
  ~RemovedOnSignal();
  RemovedOnSignal(RemovedOnSignal &&other) noexcept;
  RemovedOnSignal &operator=(RemovedOnSignal &&other) noexcept;
  RemovedOnSignal(const RemovedOnSignal &) = delete;
  RemovedOnSignal &operator=(const RemovedOnSignal &) = delete;

  // Unlists the path now: it is whole under its final name, or gone.
  void release() noexcept;
  bool listed() const noexcept { return id_ != 0; }

private:
  std::uint64_t id_ = 0;
};

// The program side of the list: which signals it takes and how a child is started.
struct SignalCleanup {
  // Blocks SIGINT, SIGTERM and SIGHUP (those not ignored when the program started) in the
  // calling thread, and so in every thread started after it, and starts the thread that waits
  // for them. That thread removes every listed path, then ends the process by the same signal
  // with its default action, so the exit status is the signal's. Call once from main before any
  // other thread starts; later calls do nothing.
  static void install();
  // The listed paths, in the order they were listed.
  static std::vector<std::string> listed();
};

// posix_spawn attributes under which a child starts with no signal blocked and those signals at
// their default action, whatever the starting thread blocks, so that a Ctrl-C reaches it too.
class ChildSignals {
public:
  // Throws std::system_error with the posix_spawnattr_* error.
  ChildSignals();
  ~ChildSignals();
  ChildSignals(const ChildSignals &) = delete;
  ChildSignals &operator=(const ChildSignals &) = delete;
  const posix_spawnattr_t *attributes() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_;
};

} // namespace vkl
