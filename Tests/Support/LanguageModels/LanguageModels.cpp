/*
 * Builds tiny decoder models in memory and writes them as a folder of JSON settings and
 * safetensors weights. layout lists zero-filled tensors, randomDecoder or chainDecoder fills in
 * values, and writeSnapshot encodes each tensor, spreads the results over shards and writes an
 * index from tensor name to file. Encoding rounds the caller's tensors to what was stored, so
 * after writeSnapshot the model in memory holds the values a reader decodes. A second write
 * therefore starts from values already rounded.
 */
#include "LanguageModels/LanguageModels.hpp"

#include "MLRuntime/Float16.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace vkl::lmwriter {
namespace {

NamedTensor filled(std::string name, std::vector<int64_t> shape, float value = 0) {
  int64_t n = 1;
  for (int64_t d : shape)
    n *= d;
  return {std::move(name), std::move(shape), std::vector<float>(static_cast<size_t>(n), value)};
}

struct Dimensions {
  int64_t layers, hidden, heads, kvHeads, headDim, inner, vocabulary;
};

nlohmann::json configFor(const std::string &modelType, const Dimensions &d, int32_t endId) {
  return {{"model_type", modelType},
          {"architectures", {"LlamaForCausalLM"}},
          {"hidden_size", d.hidden},
          {"intermediate_size", d.inner},
          {"num_hidden_layers", d.layers},
          {"num_attention_heads", d.heads},
          {"num_key_value_heads", d.kvHeads},
          {"head_dim", d.headDim},
          {"vocab_size", d.vocabulary},
          {"rms_norm_eps", 1e-5},
          {"rope_theta", 10000.0},
          {"hidden_act", "silu"},
          {"max_position_embeddings", 64},
          {"eos_token_id", endId},
          {"torch_dtype", "float32"}};
}

// Every tensor of the family, in the order of the layers, with the given fill.
std::vector<NamedTensor> layout(const Dimensions &d, bool queryKeyValueBias, bool tied) {
  std::vector<NamedTensor> t;
  t.push_back(filled("model.embed_tokens.weight", {d.vocabulary, d.hidden}));
  // Query heads can outnumber key and value heads, so the widths differ: randomDecoder has 16 for
  // q and 8 for kv. Projection shapes are {outputs, inputs}, and randomDecoder reads shape[1] as
  // the fan-in.
  const int64_t q = d.heads * d.headDim, kv = d.kvHeads * d.headDim;
  for (int64_t i = 0; i < d.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    t.push_back(filled(p + "input_layernorm.weight", {d.hidden}));
    t.push_back(filled(p + "self_attn.q_proj.weight", {q, d.hidden}));
    t.push_back(filled(p + "self_attn.k_proj.weight", {kv, d.hidden}));
    t.push_back(filled(p + "self_attn.v_proj.weight", {kv, d.hidden}));
    if (queryKeyValueBias) {
      t.push_back(filled(p + "self_attn.q_proj.bias", {q}));
      t.push_back(filled(p + "self_attn.k_proj.bias", {kv}));
      t.push_back(filled(p + "self_attn.v_proj.bias", {kv}));
    }
    t.push_back(filled(p + "self_attn.o_proj.weight", {d.hidden, q}));
    t.push_back(filled(p + "post_attention_layernorm.weight", {d.hidden}));
    t.push_back(filled(p + "mlp.gate_proj.weight", {d.inner, d.hidden}));
    t.push_back(filled(p + "mlp.up_proj.weight", {d.inner, d.hidden}));
    t.push_back(filled(p + "mlp.down_proj.weight", {d.hidden, d.inner}));
  }
  t.push_back(filled("model.norm.weight", {d.hidden}));
  if (!tied)
    t.push_back(filled("lm_head.weight", {d.vocabulary, d.hidden}));
  return t;
}

bool isNorm(const std::string &name) { return name.find("norm.weight") != std::string::npos; }

void append(std::vector<uint8_t> &bytes, const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  bytes.insert(bytes.end(), p, p + size);
}

// Rounds to the nearest upper half, ties to even. The bits 0x3F808000 lie halfway and stay at
// 0x3F80, while 0x3F818000 has an odd upper half and goes up to 0x3F82.
uint16_t toBFloat16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

float fromBFloat16(uint16_t bits) {
  const uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &wide, 4);
  return value;
}

// Stores `tensor` as halves (F16 or BF16) and rounds its values to them.
RawTensor halves(NamedTensor &tensor, bool brain) {
  RawTensor raw{tensor.name, brain ? "BF16" : "F16", tensor.shape, {}};
  for (float &v : tensor.values) {
    const uint16_t h = brain ? toBFloat16(v) : mlrt::floatToHalf(v);
    v = brain ? fromBFloat16(h) : mlrt::halfToFloat(h);
    append(raw.bytes, &h, 2);
  }
  return raw;
}

// Affine codes per group: value = scale * code + bias, with scale and bias stored F16.
std::vector<RawTensor> quantised(NamedTensor &tensor, int bits, int groupSize) {
  const int64_t rows = tensor.shape[0], cols = tensor.shape[1];
  if (cols % groupSize != 0)
    throw std::invalid_argument(tensor.name + ": columns do not split into groups");
  const int64_t groups = cols / groupSize, perWord = 32 / bits;
  const float levels = static_cast<float>((1 << bits) - 1);
  const std::string stem = tensor.name.substr(0, tensor.name.rfind('.'));
  RawTensor weights{tensor.name, "U32", {rows, cols / perWord}, {}};
  RawTensor scales{stem + ".scales", "F16", {rows, groups}, {}};
  RawTensor biases{stem + ".biases", "F16", {rows, groups}, {}};
  std::vector<uint32_t> words(static_cast<size_t>(rows * cols / perWord));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t g = 0; g < groups; ++g) {
      float *v = tensor.values.data() + r * cols + g * groupSize;
      const auto [low, high] = std::minmax_element(v, v + groupSize);
      // A flat group gets scale 1 to avoid a division by zero below. Scale and bias have to be
      // taken here, before the inner loop overwrites the values that low and high point to.
      const uint16_t s = mlrt::floatToHalf(*high > *low ? (*high - *low) / levels : 1.0f);
      const uint16_t b = mlrt::floatToHalf(*low);
      // Codes are worked out against the rounded scale and bias, because those are what a reader
      // will have.
      const float scale = mlrt::halfToFloat(s), bias = mlrt::halfToFloat(b);
      append(scales.bytes, &s, 2);
      append(biases.bytes, &b, 2);
      for (int64_t i = 0; i < groupSize; ++i) {
        // For a group from -1 to 6.5 at 4 bits the scale is 7.5 / 15 = 0.5 and the bias -1, so 0.7
        // gets code 3 and reads back as 0.5. The clamp is needed because a rounded scale or bias
        // can push an end value past the code range, and its bits would then spill into the
        // neighbouring code.
        const float code = std::clamp(std::nearbyint((v[i] - bias) / scale), 0.0f, levels);
        const int64_t c = g * groupSize + i;
        // Codes fill a word from its low bits: at 4 bits, column 10 goes to the row's second word,
        // shifted by 8.
        words[static_cast<size_t>((r * cols + c) / perWord)] |= static_cast<uint32_t>(code)
                                                                << ((c % perWord) * bits);
        v[i] = scale * code + bias;
      }
    }
  append(weights.bytes, words.data(), words.size() * 4);
  return {weights, scales, biases};
}

std::vector<RawTensor> encode(NamedTensor &tensor, const WriteOptions &options) {
  switch (options.type) {
  case WeightType::f32: {
    RawTensor raw{tensor.name, "F32", tensor.shape, {}};
    append(raw.bytes, tensor.values.data(), tensor.values.size() * 4);
    return {raw};
  }
  case WeightType::f16:
  case WeightType::bf16:
    return {halves(tensor, options.type == WeightType::bf16)};
  case WeightType::q4:
  case WeightType::q8:
    // Only matrices are quantised; norms and biases have one dimension and fall back to F16.
    if (tensor.shape.size() == 2)
      return quantised(tensor, options.type == WeightType::q4 ? 4 : 8, options.groupSize);
    return {halves(tensor, false)};
  }
  return {};
}

// "model.safetensors" alone, else "model-00001-of-00003.safetensors" ….
std::string shardName(size_t shard, size_t shards) {
  if (shards == 1)
    return "model.safetensors";
  char name[64];
  std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", shard + 1, shards);
  return name;
}

} // namespace

// Searches in order and returns a reference into tensors, so it holds only until that vector is
// resized or replaced.
const NamedTensor &TinyDecoder::tensor(const std::string &name) const {
  for (const NamedTensor &t : tensors)
    if (t.name == name)
      return t;
  throw std::out_of_range("no tensor " + name);
}

NamedTensor &TinyDecoder::tensor(const std::string &name) {
  return const_cast<NamedTensor &>(std::as_const(*this).tensor(name));
}

TinyDecoder randomDecoder(const RandomDecoderOptions &options) {
  const Dimensions d{2, 16, 4, 2, 4, 32, 64};
  const bool bias = options.modelType == "qwen2";
  TinyDecoder model;
  model.config = configFor(options.modelType, d, 63);
  model.config["tie_word_embeddings"] = options.tiedEmbeddings;
  model.generationConfig = {{"eos_token_id", 63}, {"do_sample", false}};
  model.tensors = layout(d, bias, options.tiedEmbeddings);
  // One generator runs through the tensors in layout order, so adding, removing or reordering a
  // tensor changes the values drawn after it for the same seed.
  std::mt19937 random(options.seed);
  for (NamedTensor &t : model.tensors) {
    const bool norm = isNorm(t.name);
    const double fanIn = t.shape.size() == 2 ? static_cast<double>(t.shape[1]) : 1.0;
    // A uniform draw within ±sqrt(3 / n) has variance 1 / n, so a matrix's outputs keep a similar
    // size whatever its input count. With 16 inputs the limit is about 0.65. Norm weights stay
    // between 0.7 and 1.3, and biases within about 0.52 of zero.
    const float spread =
        norm ? 0.3f
        : t.name.find("embed") != std::string::npos
            ? 1.0f
            : static_cast<float>(std::sqrt(3.0 / fanIn) * (t.shape.size() == 2 ? 1.5 : 0.3));
    std::uniform_real_distribution<float> u(-spread, spread);
    for (float &v : t.values)
      v = (norm ? 1.0f : 0.0f) + u(random);
  }
  return model;
}

// Makes a decoder whose next token is known by design. The layers keep zero weights and add
// nothing to the residual stream, token i embeds as a one at position i, and the output row of
// successor[i] reads that position, so that token alone gets a positive score.
TinyDecoder chainDecoder(const ChainDecoderOptions &options) {
  const int32_t v = options.vocabulary;
  std::vector<int32_t> successor = options.successor;
  if (successor.empty())
    for (int32_t i = 0; i < v; ++i)
      successor.push_back((i + 1) % v);
  std::vector<int32_t> sorted = successor;
  std::sort(sorted.begin(), sorted.end());
  // A sorted permutation reads 0, 1, 2 and so on, so a repeat or an out-of-range value shows up as
  // a mismatch: {1, 1, 2, 3} fails at index 0. The size is compared first so that a short list is
  // not indexed past its end.
  for (int32_t i = 0; i < v; ++i)
    if (sorted.size() != static_cast<size_t>(v) || sorted[static_cast<size_t>(i)] != i)
      throw std::invalid_argument("successor is not a permutation of the vocabulary");
  const int32_t endId = options.endId < 0 ? v - 1 : options.endId;
  if (endId >= v || v % 4 != 0)
    throw std::invalid_argument(
        "end id outside the vocabulary, or a vocabulary not divisible by 4");
  // The width equals the vocabulary to give every token its own position, and four heads of v / 4
  // have to add up to it, hence the divisibility check above.
  const Dimensions d{2, v, 4, 2, v / 4, 8, v};
  TinyDecoder model;
  model.config = configFor("llama", d, endId);
  model.config["tie_word_embeddings"] = false;
  model.generationConfig = {{"eos_token_id", endId}};
  model.tensors = layout(d, false, false);
  for (int32_t i = 0; i < v; ++i) {
    model.tensor("model.embed_tokens.weight").values[static_cast<size_t>(i * v + i)] = 1;
    model.tensor("lm_head.weight").values[static_cast<size_t>(successor[i] * v + i)] = 1;
  }
  // The final norm needs ones, as the zeros from layout would wipe out every score.
  std::fill_n(model.tensor("model.norm.weight").values.begin(), v, 1.0f);
  return model;
}

void writeSnapshot(TinyDecoder &model, const std::filesystem::path &folder,
                   const WriteOptions &options) {
  std::filesystem::create_directories(folder);
  // The copy keeps the quantization entry out of the caller's model, which may be written again
  // with another type.
  nlohmann::json config = model.config;
  if (options.type == WeightType::q4 || options.type == WeightType::q8)
    config["quantization"] = {{"group_size", options.groupSize},
                              {"bits", options.type == WeightType::q4 ? 4 : 8}};
  writeJSON(folder / "config.json", config);
  writeJSON(folder / "generation_config.json", model.generationConfig);
  const size_t shards = static_cast<size_t>(std::max(1, options.shards));
  std::vector<std::vector<RawTensor>> files(shards);
  nlohmann::json weightMap = nlohmann::json::object();
  for (size_t i = 0; i < model.tensors.size(); ++i) {
    // Gives contiguous runs of similar length: 20 tensors over 3 shards split 7, 7 and 6. The
    // shard is chosen per tensor, so the weights, scales and biases of one matrix share a file.
    const size_t shard = i * shards / model.tensors.size();
    const std::string file = shardName(shard, shards);
    for (RawTensor &raw : encode(model.tensors[i], options)) {
      weightMap[raw.name] = file;
      files[shard].push_back(std::move(raw));
    }
  }
  for (size_t shard = 0; shard < shards; ++shard)
    writeBytes(folder / shardName(shard, shards), safetensorsBytes(files[shard]));
  writeJSON(folder / "model.safetensors.index.json",
            {{"metadata", {{"total_size", 0}}}, {"weight_map", weightMap}});
}

std::vector<uint8_t> safetensorsBytes(const std::vector<RawTensor> &tensors) {
  nlohmann::json header = {{"__metadata__", {{"format", "pt"}}}};
  uint64_t offset = 0;
  for (const RawTensor &t : tensors) {
    // Offsets count from the end of the header, not from the start of the file. The JSON object
    // sorts its keys, so the offsets alone tell where a tensor lies, and the data loop below has
    // to keep this loop's order.
    header[t.name] = {{"dtype", t.dtype},
                      {"shape", t.shape},
                      {"data_offsets", {offset, offset + t.bytes.size()}}};
    offset += t.bytes.size();
  }
  std::string text = header.dump();
  // Spaces pad the header to a multiple of 8, and the stored length includes them: 61 characters
  // become 64 and the data starts at byte 72.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::vector<uint8_t> bytes;
  const uint64_t length = text.size();
  for (int i = 0; i < 8; ++i)
    bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
  bytes.insert(bytes.end(), text.begin(), text.end());
  for (const RawTensor &t : tensors)
    bytes.insert(bytes.end(), t.bytes.begin(), t.bytes.end());
  return bytes;
}

std::vector<uint8_t> readBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened ends as a parse error, since the parser meets an empty input.
nlohmann::json readJSON(const std::filesystem::path &path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

void writeJSON(const std::filesystem::path &path, const nlohmann::json &value) {
  std::ofstream out(path, std::ios::trunc);
  out << value.dump(2) << '\n';
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

} // namespace vkl::lmwriter
