/*
 * Turns the bytes of an uncompiled model into a folder on disk that a CompiledModel owns. The path
 * overload reads the file and hands its bytes to the span overload, which translates them, creates
 * a private directory, writes the program and then the interface JSON inside. Until the
 * CompiledModel exists the catch block removes the directory; afterwards its destructor does.
 */
#include "MLRuntime/ModelCompiler.hpp"

#include "MLRuntime/Internal/ModelTranslator.hpp"
#include "PlatformSupport/TemporaryFile.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace vkl::mlrt {
namespace {

// Far above any label model; refuses to read a file that could exhaust memory.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 31;

[[noreturn]] void ioError(const std::string &message) {
  throw ModelError(ModelError::Kind::io, message);
}

// A new folder readable by its owner only, listed so that a signal which ends the process
// removes it too.
std::filesystem::path privateDirectory(RemovedOnSignal &listed) {
  const char *tmp = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp, so the folder's path is absolute either
  // way.
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/mlrt-compiled-XXXXXX";
  try {
    listed = makePrivateFolder(pattern);
  } catch (const TemporaryFileError &error) {
    ioError(std::string("cannot create a temporary folder: ") + error.code().message());
  }
  return pattern;
}

void writeFile(const std::filesystem::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out)
    ioError("cannot write " + path.string());
}

} // namespace

CompiledModel::~CompiledModel() {
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);
}

std::shared_ptr<const CompiledModel> compileModel(std::span<const std::uint8_t> bytes) {
  // Translation comes before the directory is made, so a model it refuses throws with nothing to
  // remove.
  const std::unique_ptr<compiler::TranslatedModel> model = compiler::translateModel(bytes);
  RemovedOnSignal listed;
  const std::filesystem::path directory = privateDirectory(listed);
  try {
    const std::filesystem::path folder = directory / "model.mlmodelc";
    try {
      model->program.write(folder);
    } catch (const std::exception &error) {
      ioError(error.what());
    }
    writeFile(folder / classifierFileName, compiler::interfaceJSON(*model));
    // Plain new, because the constructor is private and std::make_shared could not reach it.
    return std::shared_ptr<const CompiledModel>(new CompiledModel(
        directory, folder, model->description, model->classifier, std::move(listed)));
  } catch (...) {
    // The error_code form cannot replace the exception being rethrown with a removal failure.
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
    throw;
  }
}

std::shared_ptr<const CompiledModel> compileModel(const std::filesystem::path &path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec)
    ioError("cannot read " + path.string() + ": " + ec.message());
  if (size > kMaxFileBytes)
    ioError(path.string() + " is too large for a model file");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // A file that shrank after its size was taken gives a short read and fails here.
  if (!in || !in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size)))
    ioError("cannot read " + path.string());
  return compileModel(std::span<const std::uint8_t>(bytes));
}

} // namespace vkl::mlrt
