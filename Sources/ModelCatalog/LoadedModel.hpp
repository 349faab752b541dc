#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "ModelCatalog/ModelDeclaration.hpp"
#include "ModelCatalog/ModelLoadProgress.hpp"
#include "ModelCatalog/RuntimeFallbacks.hpp"
#include "ModelStore/ModelDistribution.hpp"
#include "ModelStore/StoredModel.hpp"
#include "PlatformSupport/LazyLoader.hpp"

namespace vkl {

// How a load reaches the model store; tests replace it to play a runtime-specific variant.
struct DistributionAccess {
  std::function<bool(const ModelDistribution &)> hasFallback;
  std::function<StoredModel(const ModelDistribution &, const std::optional<std::string> &,
                            const std::optional<std::string> &, const DownloadProgressCallback &)>
      resolve;

  // The store itself.
  static DistributionAccess store();
};

namespace detail {

// One load of a distribution, reporting overall fractions: 0.5 times the download's fraction,
// 0.5 once resolved, then the build. A runtime-specific variant that fails to resolve or build
// is remembered for the process and the platform-default files are used instead.
template <class Value>
Value loadDistribution(
    const ModelDistribution &distribution, const std::optional<std::string> &directory,
    const std::optional<std::string> &cacheRoot, const std::function<void(double)> &progress,
    const std::function<Value(const StoredModel &, const ModelDistribution &)> &build,
    const DistributionAccess &access) {
  const DownloadProgressCallback downloading = [&progress](const DownloadProgress &p) {
    progress(0.5 * p.fraction());
  };
  const auto attempt = [&](const ModelDistribution &files) {
    const StoredModel stored = access.resolve(files, directory, cacheRoot, downloading);
    progress(0.5);
    return build(stored, files);
  };
  if (!access.hasFallback(distribution))
    return attempt(distribution);
  const std::string key =
      RuntimeFallbacks::key(distribution.repo, distribution.revision, directory.value_or(""));
  RuntimeFallbacks &fallbacks = RuntimeFallbacks::shared();
  if (!fallbacks.contains(key)) {
    try {
      return attempt(distribution);
    } catch (...) {
      // The variant's failure is not reported: the platform-default files stand in.
      fallbacks.insert(key);
    }
  }
  return attempt(distribution.platformDefault());
}

} // namespace detail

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

  using AwareBuild = std::function<Value(const StoredModel &, const ModelDistribution &)>;
  using PlainBuild = std::function<Value(const StoredModel &)>;

  // Loads `distribution` through the store with `directory` (a caller's folder for the files)
  // and `cacheRoot` handed on unchanged, then `build`s the value, telling it which file set was
  // resolved. Available when the distribution is, for the same folder and root.
  static std::shared_ptr<LoadedModel>
  fromDistribution(ModelDistribution distribution, std::optional<std::string> directory,
                   std::optional<std::string> cacheRoot, AwareBuild build,
                   DistributionAccess access = DistributionAccess::store()) {
    auto available = [distribution, directory, cacheRoot] {
      return distribution.isAvailable(directory, cacheRoot);
    };
    return std::make_shared<LoadedModel>(
        [distribution = std::move(distribution), directory = std::move(directory),
         cacheRoot = std::move(cacheRoot), build = std::move(build),
         access = std::move(access)](const typename LazyLoader<Value>::Progress &progress) {
          return detail::loadDistribution<Value>(distribution, directory, cacheRoot, progress,
                                                 build, access);
        },
        std::move(available));
  }

  // The same with a build that is not told which file set was resolved.
  static std::shared_ptr<LoadedModel> fromDistribution(ModelDistribution distribution,
                                                       std::optional<std::string> directory,
                                                       std::optional<std::string> cacheRoot,
                                                       PlainBuild build) {
    return fromDistribution(std::move(distribution), std::move(directory), std::move(cacheRoot),
                            AwareBuild([build = std::move(build)](const StoredModel &stored,
                                                                  const ModelDistribution &) {
                              return build(stored);
                            }));
  }

  // The declaration's distribution with a plain build.
  static std::shared_ptr<LoadedModel> fromDeclaration(const ModelDeclaration &declaration,
                                                      std::optional<std::string> directory,
                                                      std::optional<std::string> cacheRoot,
                                                      PlainBuild build) {
    return fromDistribution(declaration.distribution(), std::move(directory), std::move(cacheRoot),
                            std::move(build));
  }

  // For a revision that is itself chosen at load time: `resolve` gives the distribution (its
  // failure fails the load), then the load goes on as fromDistribution. `isAvailable` answers
  // isDownloaded.
  static std::shared_ptr<LoadedModel>
  fromResolver(std::function<ModelDistribution()> resolve, std::function<bool()> isAvailable,
               std::optional<std::string> directory, std::optional<std::string> cacheRoot,
               AwareBuild build, DistributionAccess access = DistributionAccess::store()) {
    return std::make_shared<LoadedModel>(
        [resolve = std::move(resolve), directory = std::move(directory),
         cacheRoot = std::move(cacheRoot), build = std::move(build),
         access = std::move(access)](const typename LazyLoader<Value>::Progress &progress) {
          const ModelDistribution distribution = resolve();
          return detail::loadDistribution<Value>(distribution, directory, cacheRoot, progress,
                                                 build, access);
        },
        std::move(isAvailable));
  }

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

  // The prepared value as `value` gives it, for a call that `stop` cancels: throws
  // `Cancelled()` when a stop is requested before the load starts or by the time it ends.
  template <class Cancelled> Value valueUnlessStopped(std::stop_token stop) {
    if (stop.stop_requested())
      throw Cancelled();
    Value loaded = value();
    if (stop.stop_requested())
      throw Cancelled();
    return loaded;
  }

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
