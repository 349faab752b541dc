/*
 * Loads a model's configuration, vocabulary and half-precision embedding table into one checked
 * bundle. Loading maps the three files and hands their bytes to the parsing step, which validates
 * the configuration first because the later size checks are computed from it. The mappings live
 * only until parsing returns, so the bundle owns all its data.
 */
#include "Sayla/Assets.hpp"

#include "PlatformSupport/UniqueFd.hpp"
#include "Sayla/SaylaError.hpp"
#include "Sayla/SaylaModel.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkl::sayla {
namespace {

std::filesystem::filesystem_error fileError(const std::string &what,
                                            const std::filesystem::path &path, int error) {
  return std::filesystem::filesystem_error(what, path,
                                           std::error_code(error, std::generic_category()));
}

} // namespace

MappedFile::MappedFile(const std::filesystem::path &path) {
  // Without blocking: a FIFO is refused below instead of waited on.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // A throw from this constructor skips the destructor, so the descriptor and the fallback buffer
  // are held by members and locals that free themselves.
  if (file.get() < 0)
    throw fileError("cannot open", path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    throw fileError("cannot read", path, errno);
  if (!S_ISREG(info.st_mode))
    throw fileError("not a regular file", path, EINVAL);
  size_ = static_cast<std::size_t>(info.st_size);
  // mmap rejects a length of zero, so an empty file stays a null pointer with size 0, which gives
  // an empty span.
  if (size_ == 0)
    return;
  // The mapping stays valid after the descriptor closes at the end of the constructor.
  void *mapping = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (mapping != MAP_FAILED) {
    data_ = static_cast<const std::uint8_t *>(mapping);
    mapped_ = true;
    return;
  }
  // Some file systems refuse mappings; read the bytes instead.
  copy_.resize(size_);
  std::size_t done = 0;
  while (done < size_) {
    const ssize_t got = ::read(file.get(), copy_.data() + done, size_ - done);
    if (got < 0 && errno == EINTR)
      continue;
    // Reading 0 bytes before size_ is reached means the file shrank after fstat. That sets no
    // errno, so it is reported as EIO.
    if (got <= 0)
      throw fileError("cannot read", path, got < 0 ? errno : EIO);
    done += static_cast<std::size_t>(got);
  }
  data_ = copy_.data();
}

MappedFile::~MappedFile() {
  // Only a real mapping is unmapped; in the fallback case data_ points into copy_, which frees
  // itself.
  if (mapped_)
    ::munmap(const_cast<std::uint8_t *>(data_), size_);
}

Assets Assets::fromBytes(std::span<const std::uint8_t> meta, std::span<const std::uint8_t> vocab,
                         std::span<const std::uint8_t> embeddingBytes) {
  Assets assets;
  assets.configuration = nlohmann::json::parse(meta.begin(), meta.end()).get<Configuration>();
  const Configuration &c = assets.configuration;
  c.validate();
  assets.vocabulary =
      nlohmann::json::parse(vocab.begin(), vocab.end()).get<std::vector<std::string>>();
  // Extra pieces are accepted; only a shortage is an error.
  if (static_cast<std::int64_t>(assets.vocabulary.size()) < c.vocabSize)
    throw SaylaError::invalidModel("vocabulary is smaller than the model's vocab size");
  // validate() has checked that this product and its byte count fit.
  const std::int64_t expected = (c.vocabSize + 1) * c.predHidden;
  // Two bytes per value: a vocabSize of 3 and a predHidden of 4 give 4 * 4 = 16 values, so 32
  // bytes.
  if (embeddingBytes.size() != static_cast<std::uint64_t>(expected) * 2)
    throw SaylaError::invalidModel("embedding.f16 has " + std::to_string(embeddingBytes.size()) +
                                   " bytes, expected " + std::to_string(expected * 2));
  assets.embedding.resize(static_cast<std::size_t>(expected));
  // The file is little-endian, as is every machine this builds for.
  std::memcpy(assets.embedding.data(), embeddingBytes.data(), embeddingBytes.size());
  return assets;
}

Assets Assets::load(const std::filesystem::path &directory) {
  // Mapped, not copied: the JSON is parsed from the mapping and only the embedding is copied.
  const MappedFile meta(directory / SaylaModel::metaFile);
  const MappedFile vocab(directory / SaylaModel::vocabFile);
  const MappedFile embedding(directory / SaylaModel::embeddingFile);
  return fromBytes(meta.bytes(), vocab.bytes(), embedding.bytes());
}

} // namespace vkl::sayla
