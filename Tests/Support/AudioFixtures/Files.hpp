#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl::fixtures {

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it on destruction.
class TemporaryFolder {
public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder &) = delete;
  TemporaryFolder &operator=(const TemporaryFolder &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string &name) const;

private:
  std::string path_;
};

// Sets an environment variable for the object's lifetime, then restores the old value.
class ScopedEnvironmentVariable {
public:
  ScopedEnvironmentVariable(std::string name, const std::string &value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable &) = delete;
  ScopedEnvironmentVariable &operator=(const ScopedEnvironmentVariable &) = delete;

private:
  std::string name_;
  std::optional<std::string> previous_;
};

void writeFile(const std::string &path, const std::vector<std::uint8_t> &bytes);
std::vector<std::uint8_t> readFile(const std::string &path);
// Names in `folder` that start with `prefix`.
std::vector<std::string> filesWithPrefix(const std::string &folder, const std::string &prefix);

} // namespace vkl::fixtures
