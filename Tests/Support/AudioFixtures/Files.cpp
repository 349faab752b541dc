/*
 * Gives tests temporary folders and environment changes that undo themselves, and reads, writes
 * and lists files, throwing when a file cannot be opened or written.
 */
#include "AudioFixtures/Files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vkl::fixtures {

TemporaryFolder::TemporaryFolder() {
  const char *base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. `mkdtemp` replaces the X's in place, so the pattern must be a
  // writable string, and it holds the real path afterwards.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vkl-fixture-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor,
  // which would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::file(const std::string &name) const { return path_ + "/" + name; }

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::string &value)
    : name_(std::move(name)) {
  // Copied before `setenv`, which may invalidate the pointer; a variable that was unset leaves
  // `previous_` empty and is unset again later.
  if (const char *old = std::getenv(name_.c_str())) {
    previous_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void writeFile(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::vector<std::uint8_t> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> filesWithPrefix(const std::string &folder, const std::string &prefix) {
  std::vector<std::string> names;
  // Entries come in no fixed order, so sort before comparing more than one name. Subfolders are
  // listed but not entered.
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

} // namespace vkl::fixtures
