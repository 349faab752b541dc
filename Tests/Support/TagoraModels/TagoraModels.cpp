/*
 * Builds a small topic classifier on disk from the fields of one struct and repeats its arithmetic
 * in plain C++, so a test can compare a loaded model with known numbers. The writer and the
 * reference calculation both take their matrix from weights(), so a changed field reaches both
 * sides. The JSON texts are derived from the same fields unless the struct carries a replacement.
 */
#include "TagoraModels/TagoraModels.hpp"

#include "ModelWriter/ModelWriter.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace vkl::testsupport {

namespace mw = vkl::modelwriter;

namespace {

const char *const kWordMark = "\xE2\x96\x81";

void writeFile(const std::filesystem::path &path, const void *data, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  if (!out.flush())
    throw std::runtime_error("cannot write " + path.string());
}

void writeText(const std::filesystem::path &path, const std::string &text) {
  writeFile(path, text.data(), text.size());
}

// CRC-32 of IEEE 802.3, bit by bit: where the model's n-gram code puts a word.
std::uint32_t crc32Of(const std::string &bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // 0 - 1 wraps to all ones and 0 - 0 stays zero, so the constant is mixed in just when the bit
    // shifted out is set. As a check, "123456789" gives 0xCBF43926.
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

} // namespace

// A piece's position is its id: 0 to 2 the markers, 3 the word mark, 4 to 29 the letters, 30 to 39
// the words, and tableRows() builds on these ids. Added up, "▁code" at -3 beats its spelling in
// letters at -2 + 4 × -5 = -22.
VocabFile TinyTagora::tinyTagoraVocabulary() {
  VocabFile file;
  file.layout = VocabLayout::tgtk;
  file.pieces = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {kWordMark, -2.0f}};
  for (char c = 'a'; c <= 'z'; ++c)
    file.pieces.push_back({std::string(1, c), -5.0f});
  for (const char *word : {"football", "guitar", "software", "market", "physics", "the", "new",
                           "match", "song", "code"})
    file.pieces.push_back({std::string(kWordMark) + word, -3.0f});
  return file;
}

TinyTagora TinyTagora::english() {
  TinyTagora tiny;
  tiny.threshold = 0.3;
  tiny.scale = 0.1f;
  for (auto &[slug, name] : tiny.names)
    name += " (en)";
  tiny.keywords = {{"match", "sports"}, {"song", "music"}, {"code", "technology"}};
  // rows is still empty here, so this yields the pattern, not a custom table. Its values lie in
  // -20 to 20, so negating them cannot overflow.
  std::vector<std::int8_t> rows = tiny.tableRows();
  for (std::int8_t &value : rows)
    value = static_cast<std::int8_t>(-value);
  tiny.rows = std::move(rows);
  return tiny;
}

std::vector<std::int8_t> TinyTagora::tableRows() const {
  if (!rows.empty())
    return rows;
  // Id 1 at k 2 gives (7 + 26) % 41 - 20 = 13. As 41 is prime, ids less than 41 apart differ in
  // each column, so the 40 default pieces have distinct rows.
  std::vector<std::int8_t> table;
  for (std::size_t id = 0; id < vocabulary.pieces.size(); ++id)
    for (int k = 0; k < dim; ++k)
      table.push_back(static_cast<std::int8_t>(static_cast<int>((id * 7 + k * 13) % 41) - 20));
  return table;
}

std::vector<float> TinyTagora::weights() const {
  const int width = dim + ngramDim;
  std::vector<float> matrix(static_cast<std::size_t>(outputCount() * width), 0.0f);
  for (int s = 0; s < outputCount(); ++s)
    for (int k = 0; k < dim; ++k)
      matrix[static_cast<std::size_t>(s * width + k)] = 0.25f * static_cast<float>((s + k) % 3 - 1);
  for (const auto &[word, slug] : keywords) {
    int row = -1;
    for (std::size_t s = 0; s < slugs.size(); ++s)
      if (slugs[s] == slug)
        row = static_cast<int>(s);
    // A keyword is skipped when its slug is unknown or its row was cut off by a negative
    // extraOutputs.
    if (row < 0 || row >= outputCount())
      continue;
    const std::uint32_t crc = crc32Of(word);
    const int column = dim + static_cast<int>(crc % static_cast<std::uint32_t>(ngramDim));
    // Added, not assigned, so keywords sharing a row and column pile up. With the defaults a 1 in
    // this column alone moves the output from sigmoid(-2), about 0.12, to sigmoid(4), about 0.98.
    matrix[static_cast<std::size_t>(row * width + column)] += keywordWeight;
  }
  return matrix;
}

// slugs is listed whole whatever extraOutputs says, so a non-zero value gives a config that
// disagrees with the model's output count.
std::string TinyTagora::defaultConfigJSON() const {
  return nlohmann::json{
      {"slugs", slugs}, {"ngram_dim", ngramDim}, {"threshold", threshold}, {"version", "tiny"}}
      .dump();
}

std::string TinyTagora::defaultEmbeddingMetaJSON() const {
  return nlohmann::json{{"vocab_size", vocabulary.pieces.size()},
                        {"dim", dim},
                        {"scale", scale},
                        {"normalize", normalize},
                        {"dtype", "int8"}}
      .dump();
}

std::string TinyTagora::defaultTaxonomyJSON() const {
  nlohmann::json topics = nlohmann::json::array();
  for (const auto &[slug, name] : names)
    topics.push_back({{"slug", slug}, {"name", name}, {"group", "tiny"}});
  return nlohmann::json{{"topics", topics}, {"version", 1}}.dump();
}

void writeTinyTagora(const std::filesystem::path &folder, const TinyTagora &model,
                     const std::string &prefix) {
  const int width = model.dim + model.ngramDim;
  const int outputs = model.outputCount();
  mw::Program program;
  auto &main = program.function("main");
  const auto x = main.input("features", mw::fp32({1, width}));
  const auto w = main.constant("weight", mw::fp32({outputs, width}), model.weights());
  const auto b = main.constant("bias", mw::fp32({outputs}),
                               std::vector<float>(static_cast<std::size_t>(outputs), model.bias));
  const auto logits =
      main.op("linear", {{"bias", b}, {"weight", w}, {"x", x}}, "logits", mw::fp32({1, outputs}));
  main.output(main.op("sigmoid", {{"x", logits}}, model.outputName, mw::fp32({1, outputs})));
  const std::filesystem::path base = folder / prefix;
  std::filesystem::create_directories(base);
  program.write(base / "tagora.mlmodelc");

  writeVocabulary(base / "tagora_tokenizer.bin", model.vocabulary);
  const std::vector<std::int8_t> rows = model.tableRows();
  writeFile(base / "tagora_embedding.i8", rows.data(), rows.size());
  writeText(base / "tagora_embedding.json",
            model.embeddingMetaJSON.value_or(model.defaultEmbeddingMetaJSON()));
  writeText(base / "tagora_config.json", model.configJSON.value_or(model.defaultConfigJSON()));
  writeText(base / "taxonomy.json", model.taxonomyJSON.value_or(model.defaultTaxonomyJSON()));
}

std::vector<double> tinyTagoraOutputs(const TinyTagora &model, const std::vector<float> &features) {
  const std::vector<float> matrix = model.weights();
  // The row stride comes from the input, so features must hold exactly dim + ngramDim values,
  // embedding part first.
  const std::size_t width = features.size();
  std::vector<double> outputs;
  for (int s = 0; s < model.outputCount(); ++s) {
    double sum = model.bias;
    for (std::size_t k = 0; k < width; ++k)
      sum += static_cast<double>(matrix[static_cast<std::size_t>(s) * width + k]) * features[k];
    outputs.push_back(1.0 / (1.0 + std::exp(-sum)));
  }
  return outputs;
}

} // namespace vkl::testsupport
