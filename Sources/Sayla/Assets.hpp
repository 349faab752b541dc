#pragma once

#include "Sayla/Configuration.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vkl::sayla {

// One IEEE-754 half-precision value, as its bits.
using Half = std::uint16_t;

// What the pipeline and the decoder work from: the geometry, the pieces (index = token id) and
// the token embedding table ((vocabSize + 1) rows of predHidden values).
struct Assets {
  Configuration configuration;
  std::vector<std::string> vocabulary;
  std::vector<Half> embedding;

  bool operator==(const Assets &) const = default;

  // Builds the bundle from the raw contents of "meta.json", "vocab.json" and "embedding.f16".
  // Throws nlohmann::json::exception for JSON that does not decode, SaylaError.invalidModel for
  // a configuration that fails validate(), "vocabulary is smaller than the model's vocab size" and
  // "embedding.f16 has N bytes, expected M".
  static Assets fromBytes(std::span<const std::uint8_t> meta, std::span<const std::uint8_t> vocab,
                          std::span<const std::uint8_t> embeddingBytes);

  // Reads the three files of `directory` (memory-mapped where the file system allows it, so
  // nothing but the embedding is copied) and builds the bundle. File errors throw
  // std::filesystem::filesystem_error; the rest as fromBytes.
  static Assets load(const std::filesystem::path &directory);
};

// A file's bytes, memory-mapped read-only, or read into memory where mapping is refused.
// Immutable once made; any thread may read it.
class MappedFile {
public:
  // Throws std::filesystem::filesystem_error when the file cannot be opened or read.
  explicit MappedFile(const std::filesystem::path &path);
  ~MappedFile();
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  // Whether the bytes come from a mapping (false: read into memory).
  bool isMapped() const noexcept { return mapped_; }

private:
  const std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::vector<std::uint8_t> copy_;
};

} // namespace vkl::sayla
