#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "ModelCatalog/ModelLoadProgress.hpp"
#include "PlatformSupport/LazyLoader.hpp"

namespace vkl {

// A model's prepared value behind a load-once handle: nothing is downloaded or prepared until
// the first `value`, `load` or `download`; concurrent callers share one load; a failed load is
// forgotten so that the next call tries again. A load reports one overall fraction: 0 to 0.5
// for the download, 0.5 to 1 for the preparation. Shared by reference (hold it in a shared_ptr);
// every member may be called from several threads at once.
template <class Value> class LoadedModel {
public:
  using Work = typename LazyLoader<Value>::Work;

  // A handle over `work` (given the overall-progress callback) and `availability` (whether the
  // model loads without a download). Starts nothing.
  LoadedModel(Work work, std::function<bool()> availability)
      : loader_(std::move(work)), availability_(std::move(availability)) {}

  // Values already in memory: `build` is the load, with no store and no progress; always
  // available.
  static std::shared_ptr<LoadedModel> inMemory(std::function<Value()> build) {
    return std::make_shared<LoadedModel>(
        [build = std::move(build)](const typename LazyLoader<Value>::Progress &) {
          return build();
        },
        [] { return true; });
  }

  LoadedModel(const LoadedModel &) = delete;
  LoadedModel &operator=(const LoadedModel &) = delete;

  // Whether the model can be loaded without a download. Never starts a load.
  bool isDownloaded() const { return availability_(); }

  // The prepared value: starts or joins the load, at once after a success. Throws the load's
  // error unchanged.
  Value value() { return loader_.value(); }

  // Runs or joins the load, reporting {downloading, min(2f, 1)} below f = 0.5 and
  // {preparing, min(2(f - 0.5), 1)} from there. Throws the load's error.
  void load(const std::function<void(const ModelLoadProgress &)> &progress) {
    loader_.run([&progress](double f) { progress(ModelLoadProgress::fromOverall(f)); });
  }

  // Runs or joins the load (download AND preparation), reporting 2f below f = 0.5 and 1 from
  // the preparation on. Throws the load's error.
  void download(const std::function<void(double)> &progress) {
    loader_.run([&progress](double f) { progress(downloadFraction(f)); });
  }

private:
  LazyLoader<Value> loader_;
  std::function<bool()> availability_;
};

} // namespace vkl
