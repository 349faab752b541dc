/*
 * Supplies a small model behind the C interface whose answers reveal what reached it: request,
 * device id, options and creation arguments. Atomic counters expose how many models exist and how
 * many runs are blocked, so a test can check lifetimes and time its steps. A blocked run and
 * echo_release meet through one mutex and a release counter.
 */
#include "EchoBinding.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "Inference/InferenceContext.hpp"
#include "NativeBindings/NativeRuntime.hpp"

namespace {

std::atomic<int> alive = 0;
std::atomic<int> waiting = 0;
std::mutex releaseMutex; // guards releases
std::condition_variable releasedChanged;
// Counts echo_release calls; a waiting run waits for one that comes after it started, so the
// gate closes again for the next test (or the next repetition of one).
unsigned releases = 0;

class EchoModel final : public vkl::BoundModel {
public:
  EchoModel(std::optional<std::string> cacheRoot, std::optional<std::string> directory)
      : cacheRoot_(std::move(cacheRoot)), directory_(std::move(directory)) {
    ++alive;
  }
  ~EchoModel() override { --alive; }

  bool isDownloaded() override { return downloaded_; }

  void download(const std::function<void(double)> &progress) override {
    progress(0.5);
    // An absent directory compares unequal to "fail". The throw comes before downloaded_ is set,
    // so a failed download leaves the model not downloaded.
    if (directory_ == "fail")
      throw std::runtime_error("no network");
    downloaded_ = true;
    progress(1.0);
  }

  std::optional<std::vector<std::uint8_t>> run(vkl::FFIReader input,
                                               vkl::FFIReader options) override {
    const std::string request = input.string();
    if (request == "refuse")
      return std::nullopt;
    if (request == "wait") {
      std::unique_lock lock(releaseMutex);
      // The run waits for a change from this value: with releases at 3 it continues once a later
      // echo_release makes it 4. Earlier releases do not count.
      const unsigned seen = releases;
      // Raised while the mutex is held. Whoever sees the count and calls echo_release must take
      // the same mutex, which is free only once this run is waiting, so the wake-up cannot be
      // lost.
      ++waiting;
      releasedChanged.wait(lock, [seen] { return releases != seen; });
      --waiting;
    }
    vkl::FFIWriter out;
    // The order of these writes is the payload format; read in NativeBindingsTests.cpp takes the
    // fields in the same order.
    out.string(request);
    out.string(vkl::InferenceContext::deviceId().value_or("-"));
    out.u32(options.u32());
    out.string(cacheRoot_.value_or("-"));
    out.string(directory_.value_or("-"));
    return out.bytes;
  }

private:
  const std::optional<std::string> cacheRoot_;
  const std::optional<std::string> directory_;
  std::atomic<bool> downloaded_ = false;
};

class EchoBinding final : public vkl::ModelBinding {
public:
  std::string id() const override { return "echo"; }
  std::shared_ptr<vkl::BoundModel>
  make(const std::optional<std::string> &cacheRoot,
       const std::optional<std::string> &directory) const override {
    return std::make_shared<EchoModel>(cacheRoot, directory);
  }
};

const EchoBinding kEchoBinding;

} // namespace

extern "C" void *echo_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(kEchoBinding, modelId, cacheRoot, directory);
}

extern "C" void echo_release(void) {
  std::lock_guard lock(releaseMutex);
  ++releases;
  releasedChanged.notify_all();
}

extern "C" int echo_waiting(void) { return waiting; }

extern "C" int echo_alive(void) { return alive; }
