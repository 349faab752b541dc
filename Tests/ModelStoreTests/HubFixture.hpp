#pragma once

#include "LocalHub/LocalHub.hpp"
#include "ModelStore/ModelStore.hpp"
#include "ModelStore/ModelTransport.hpp"
#include "TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace vkl::test {

// Sets an environment variable for one scope and restores it after.
class ScopedEnvironment {
public:
  ScopedEnvironment(std::string name, const std::optional<std::string> &value)
      : name_(std::move(name)) {
    if (const char *old = std::getenv(name_.c_str()))
      saved_ = old;
    set(value);
  }
  ~ScopedEnvironment() { set(saved_); }
  ScopedEnvironment(const ScopedEnvironment &) = delete;
  ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
  void set(const std::optional<std::string> &value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// A local hub over a fresh folder, a fresh cache root and a store pointed at both.
class HubFixture : public ::testing::Test {
protected:
  HubFixture() : hub(hubFolder.path()), store(cacheFolder.path(), hub.url()) {}

  std::string fileURL(const std::string &repo, const std::string &revision,
                      const std::string &path) const {
    return hub.url() + LocalHub::filePath(repo, revision, path);
  }

  TemporaryFolder hubFolder;
  TemporaryFolder cacheFolder;
  LocalHub hub;
  ModelStore store;
  ScopedEnvironment noSuffix{"VKL_HF_REPO_SUFFIX", std::nullopt};
  ScopedEnvironment noToken{"HF_TOKEN", std::nullopt};
};

// The message of the exception `body` throws, checking its type; "(nothing thrown)" otherwise.
template <typename Error> std::string messageOf(const std::function<void()> &body) {
  try {
    body();
  } catch (const Error &error) {
    return error.what();
  } catch (const std::exception &other) {
    return std::string("(other exception) ") + other.what();
  }
  return "(nothing thrown)";
}

} // namespace vkl::test
