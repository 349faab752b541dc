#include "PlatformSupport/RemovedOnSignal.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vkl {

namespace {

constexpr int kTakenSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kFolderRemovalAttempts = 100;

struct Entry {
  std::string path;
  RemovedOnSignal::Kind kind;
};

struct Registry {
  std::mutex lock; // guards entries and next; held for good once a signal is taken
  std::map<std::uint64_t, Entry> entries;
  std::uint64_t next = 1;
};

// Never destroyed: a signal may come while static objects are torn down at exit.
Registry &registry() {
  static Registry *const shared = new Registry;
  return *shared;
}

std::string absolute(const std::string &path) {
  std::error_code error;
  const std::filesystem::path made = std::filesystem::absolute(path, error);
  return error ? path : made.lexically_normal().string();
}

// Under the registry's lock.
std::uint64_t add(Registry &shared, const std::string &path, RemovedOnSignal::Kind kind) {
  const std::uint64_t id = shared.next++;
  shared.entries.emplace(id, Entry{path, kind});
  return id;
}

void removeEntry(const Entry &entry) {
  if (entry.kind == RemovedOnSignal::Kind::file) {
    ::unlink(entry.path.c_str());
    return;
  }
  // Moved aside first: the process's other threads run on until the signal ends it, and what
  // they still make inside the folder by its path then fails, instead of appearing after the
  // folder was emptied and keeping it there. What they add while it goes is removed again.
  std::string doomed = entry.path + ".removing-" + std::to_string(::getpid());
  if (::rename(entry.path.c_str(), doomed.c_str()) != 0)
    doomed = entry.path;
  for (int attempt = 0; attempt < kFolderRemovalAttempts; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(doomed, error);
    if (!error || error == std::errc::no_such_file_or_directory)
      return;
  }
}

[[noreturn]] void takeSignals(sigset_t taken) {
  int signal = 0;
  while (sigwait(&taken, &signal) != 0) {
  }
  Registry &shared = registry();
  // Kept locked: nothing is listed, unlisted or made under the list from here on.
  shared.lock.lock();
  for (const auto &[id, entry] : shared.entries)
    removeEntry(entry);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal); // only when the signal's action did not end the process
}

} // namespace

RemovedOnSignal::RemovedOnSignal(const std::string &path, Kind kind) {
  const std::string listedPath = absolute(path);
  Registry &shared = registry();
  std::lock_guard guard(shared.lock);
  id_ = add(shared, listedPath, kind);
}

RemovedOnSignal RemovedOnSignal::making(const std::string &path, Kind kind,
                                        const std::function<bool()> &make) {
  Registry &shared = registry();
  RemovedOnSignal entry;
  std::lock_guard guard(shared.lock);
  // Read after `make`, which may fill the name in (mkdtemp).
  if (make())
    entry.id_ = add(shared, absolute(path), kind);
  return entry;
}

RemovedOnSignal::~RemovedOnSignal() { release(); }

RemovedOnSignal::RemovedOnSignal(RemovedOnSignal &&other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

RemovedOnSignal &RemovedOnSignal::operator=(RemovedOnSignal &&other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void RemovedOnSignal::release() noexcept {
  if (id_ == 0)
    return;
  Registry &shared = registry();
  std::lock_guard guard(shared.lock);
  shared.entries.erase(std::exchange(id_, 0));
}

void SignalCleanup::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal : kTakenSignals) {
      struct sigaction current {};
      // A signal the program was started with ignored (nohup, a background job) stays so.
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        continue;
      sigaddset(&taken, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    std::thread(takeSignals, taken).detach();
  });
}

ChildSignals::ChildSignals() {
  if (const int error = posix_spawnattr_init(&attributes_); error != 0)
    throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : kTakenSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      sigaddset(&defaults, signal);
  }
  int error = posix_spawnattr_setsigmask(&attributes_, &none);
  if (error == 0)
    error = posix_spawnattr_setsigdefault(&attributes_, &defaults);
  if (error == 0)
    error = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error != 0) {
    posix_spawnattr_destroy(&attributes_);
    throw std::system_error(error, std::generic_category(), "posix_spawnattr");
  }
}

ChildSignals::~ChildSignals() { posix_spawnattr_destroy(&attributes_); }

std::vector<std::string> SignalCleanup::listed() {
  Registry &shared = registry();
  std::lock_guard guard(shared.lock);
  std::vector<std::string> paths;
  for (const auto &[id, entry] : shared.entries)
    paths.push_back(entry.path);
  return paths;
}

} // namespace vkl
