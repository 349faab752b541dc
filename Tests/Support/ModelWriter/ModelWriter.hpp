#pragma once

// Writes tiny compiled-model folders for tests. The writer itself lives in the runtime (the
// model compiler writes its programs with it); this header keeps the tests' names for it and adds
// the scratch folder the tests write into.
//
//   vkl::modelwriter::Program program;
//   auto &main = program.function("main");
//   auto x = main.input("x", fp32({1, 4}));
//   auto y = main.op("relu", {{"x", x}}, "y", fp32({1, 4}));
//   main.output(y);
//   program.write(folder / "model.mlmodelc");

#include "MLRuntime/ProgramWriter.hpp"

#include <filesystem>
#include <string>

namespace vkl::modelwriter {

using namespace vkl::mlrt::programwriter;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class ScratchFolder {
public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &child) const { return path_ / child; }

private:
  std::filesystem::path path_;
};

} // namespace vkl::modelwriter
