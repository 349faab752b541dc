#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vkl::glosk::testing {

// A model small enough to write by hand: its metadata and the three sections of its weights.
struct TinyModel {
  std::vector<std::string> labels;
  std::int64_t numBuckets = 1;
  std::int64_t dimension = 0;
  std::vector<std::int64_t> orders{1};
  float scale = 1;
  std::vector<std::int8_t> embedding;
  std::vector<float> weights;
  std::vector<float> biases;
  // Absent: the key is left out.
  std::optional<std::vector<std::string>> latinLabels;

  std::string metadataJSON() const {
    nlohmann::json meta{{"labels", labels},
                        {"num_buckets", numBuckets},
                        {"dim", dimension},
                        {"ngram_orders", orders},
                        {"embed_scale", scale}};
    if (latinLabels) {
      meta["latin_labels"] = *latinLabels;
    }
    return meta.dump();
  }

  std::vector<std::uint8_t> weightBytes() const {
    std::vector<std::uint8_t> bytes;
    // Appended as ranges: an empty section's data may be null, which memcpy must not see.
    const auto append = [&](const void *data, std::size_t count) {
      const auto *from = static_cast<const std::uint8_t *>(data);
      bytes.insert(bytes.end(), from, from + count);
    };
    append(embedding.data(), embedding.size());
    append(weights.data(), 4 * weights.size());
    append(biases.data(), 4 * biases.size());
    return bytes;
  }

  // Writes glosk_int8.bin and glosk_meta.json into `folder` (created if needed).
  void writeTo(const std::filesystem::path &folder) const {
    std::filesystem::create_directories(folder);
    const auto bytes = weightBytes();
    std::ofstream(folder / "glosk_int8.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::ofstream(folder / "glosk_meta.json") << metadataJSON();
  }
};

// A model without embedding (dim 0): every text scores its biases, so the probabilities are a
// fixed softmax that a test can choose.
inline TinyModel biasOnlyModel(std::vector<std::string> labels, std::vector<float> biases) {
  TinyModel m;
  m.labels = std::move(labels);
  m.biases = std::move(biases);
  return m;
}

} // namespace vkl::glosk::testing
