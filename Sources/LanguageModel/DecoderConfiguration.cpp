/*
 * Turns the parsed config.json and generation_config.json into one checked DecoderConfiguration,
 * or throws DecoderLoadError with the setting at fault. The work runs in a fixed order because
 * later checks lean on earlier results: the head count bounds the key-value heads and gives the
 * default head dimension, and the vocabulary size bounds the end ids. Small helpers read one value
 * each and check its range, and the JSON library's own exceptions are turned into malformed errors
 * on the way out. No state is kept between calls.
 */
#include "LanguageModel/DecoderConfiguration.hpp"

#include "LanguageModel/DecoderLoadError.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace vkl::lm {
namespace {

using Kind = DecoderLoadError::Kind;

// Bounds that keep every product of two dimensions far inside 64 bits.
constexpr int64_t kMaxDimension = int64_t{1} << 20;
// Also keeps each token id within int32_t, so the narrowing in appendEndIds loses nothing.
constexpr int64_t kMaxVocabulary = int64_t{1} << 24;
constexpr int64_t kMaxLayers = 1024;

// A type added here takes the attention_bias branch in read unless it gets a branch of its own, as
// qwen2 has.
constexpr std::array<std::string_view, 3> kModelTypes = {"llama", "mistral", "qwen2"};

[[noreturn]] void fail(Kind kind, const std::string &message) {
  throw DecoderLoadError(kind, message);
}

// A key every configuration has: refused by name (and the file it belongs to) when missing.
void requireKey(const nlohmann::json &object, std::string_view key, std::string_view where) {
  // A value that is not an object passes, which leaves the complaint about its type to the field
  // reader called next.
  if (object.is_object() && !object.contains(key))
    fail(Kind::malformed, std::string(where) + ": the key '" + std::string(key) + "' is missing");
}

// The field readers' own text without the JSON library's "[json.exception…] " in front.
std::string withoutLibraryPrefix(const char *what) {
  // For example "[json.exception.type_error.302] type must be number" becomes "type must be
  // number". Text without that opening is returned unchanged.
  const std::string text = what;
  const auto close = text.find("] ");
  return text.rfind("[json.exception.", 0) == 0 && close != std::string::npos
             ? text.substr(close + 2)
             : text;
}

// Without a fallback the key is required. With one it may be absent, and the fallback then goes
// through the same range check as a stored value.
int64_t dimension(const nlohmann::json &config, std::string_view key, int64_t limit,
                  std::optional<int64_t> fallback = std::nullopt) {
  if (!fallback)
    requireKey(config, key, "config.json");
  const std::optional<int64_t> value =
      fallback ? json::optionalIntegerField(config, key) : json::integerField(config, key);
  const int64_t n = value.value_or(fallback.value_or(0));
  if (n <= 0 || n > limit)
    fail(Kind::malformed, "config.json: " + std::string(key) + " is " + std::to_string(n) +
                              ", expected 1 to " + std::to_string(limit));
  return n;
}

// Same contract as dimension, for real numbers: no fallback means the key must exist.
double positiveNumber(const nlohmann::json &object, std::string_view key, std::string_view where,
                      std::optional<double> fallback = std::nullopt) {
  if (!fallback)
    requireKey(object, key, where);
  const double value = fallback ? json::optionalNumberField(object, key).value_or(*fallback)
                                : json::numberField(object, key);
  // The finiteness test is needed besides the comparison, because NaN <= 0 is false and NaN would
  // otherwise pass.
  if (!std::isfinite(value) || value <= 0)
    fail(Kind::malformed,
         std::string(where) + ": " + std::string(key) + " must be a positive number");
  return value;
}

RopeScaling readRopeScaling(const nlohmann::json &config) {
  RopeScaling scaling;
  const auto found = config.find("rope_scaling");
  // An absent or null entry leaves the defaults, type none and factor 1.
  if (found == config.end() || found->is_null())
    return scaling;
  const nlohmann::json &s = *found;
  // When both spellings are present, rope_type wins and type is not looked at.
  std::optional<std::string> type = json::optionalStringField(s, "rope_type");
  if (!type)
    type = json::optionalStringField(s, "type");
  const std::string where = "config.json rope_scaling";
  // An empty optional equals none of these names, so a scaling object without a type falls through
  // to the refusal at the end.
  if (type == "default")
    return scaling;
  if (type == "linear") {
    scaling.type = RopeScaling::Type::linear;
    scaling.factor = positiveNumber(s, "factor", where);
    return scaling;
  }
  if (type == "llama3") {
    scaling.type = RopeScaling::Type::llama3;
    scaling.factor = positiveNumber(s, "factor", where);
    scaling.lowFrequencyFactor = positiveNumber(s, "low_freq_factor", where, 1.0);
    scaling.highFrequencyFactor = positiveNumber(s, "high_freq_factor", where, 4.0);
    scaling.originalContext = static_cast<double>(
        json::optionalIntegerField(s, "original_max_position_embeddings").value_or(8192));
    // The context length is read without a range check, so it is checked here. The two factors
    // must leave a band of positive width: 1 and 4 pass, 4 and 4 are refused.
    if (scaling.originalContext <= 0 || scaling.highFrequencyFactor <= scaling.lowFrequencyFactor)
      fail(Kind::malformed, where + ": the llama3 frequency band is empty");
    return scaling;
  }
  fail(Kind::unsupported, where + ": '" + type.value_or("(no type)") + "' is not supported");
}

std::optional<Quantization> readQuantization(const nlohmann::json &config) {
  const auto found = config.find("quantization");
  if (found == config.end() || found->is_null())
    return std::nullopt;
  const nlohmann::json &q = json::objectField(config, "quantization");
  // An unknown key is refused rather than skipped, since it could change how the codes have to be
  // read. The key mode passes only with the value "affine".
  for (const auto &[key, value] : q.items())
    if (key != "group_size" && key != "bits" && !(key == "mode" && value == "affine"))
      fail(Kind::unsupported, "config.json quantization: '" + key + "' is not supported");
  Quantization quantization;
  requireKey(q, "bits", "config.json quantization");
  requireKey(q, "group_size", "config.json quantization");
  const int64_t bits = json::integerField(q, "bits");
  const int64_t groupSize = json::integerField(q, "group_size");
  if (bits != 4 && bits != 8)
    fail(Kind::unsupported,
         "config.json quantization: " + std::to_string(bits) + " bits is not supported (4 or 8)");
  // The codes of a group must fill whole 32-bit words: 64 codes of 4 bits make 256 bits, or 8
  // words, while 4 codes of 4 bits make 16 bits and are refused. The size limit is tested before
  // the multiplication.
  if (groupSize <= 0 || groupSize > kMaxDimension || (groupSize * bits) % 32 != 0)
    fail(Kind::unsupported,
         "config.json quantization: group size " + std::to_string(groupSize) + " is not supported");
  quantization.bits = static_cast<int>(bits);
  quantization.groupSize = static_cast<int>(groupSize);
  return quantization;
}

// Adds to the ids already collected, so the first file read decides the order. With 2 in
// config.json and [2, 7] in generation_config.json the list ends as 2, 7. A missing or null entry
// adds nothing.
void appendEndIds(const nlohmann::json &file, std::string_view fileName, int64_t vocabulary,
                  std::vector<int32_t> &ids) {
  const auto found = file.find("eos_token_id");
  if (found == file.end() || found->is_null())
    return;
  // The entry may be a single integer or an array, and both are brought to one list.
  const std::vector<int64_t> values = found->is_array()
                                          ? json::integerArrayField(file, "eos_token_id")
                                          : std::vector{json::integerField(file, "eos_token_id")};
  for (int64_t id : values) {
    if (id < 0 || id >= vocabulary)
      fail(Kind::malformed, std::string(fileName) + ": end id " + std::to_string(id) +
                                " lies outside the vocabulary of " + std::to_string(vocabulary));
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(static_cast<int32_t>(id));
  }
}

// Both roots must be objects before anything is looked up in them. The JSON exceptions of the
// field readers pass through here to the caller, except those of the generation file.
DecoderConfiguration read(const nlohmann::json &config, const nlohmann::json &generation) {
  if (!config.is_object())
    fail(Kind::malformed, "config.json is not a JSON object");
  if (!generation.is_object())
    fail(Kind::malformed, "generation_config.json is not a JSON object");
  DecoderConfiguration c;
  requireKey(config, "model_type", "config.json");
  c.modelType = json::stringField(config, "model_type");
  if (std::find(kModelTypes.begin(), kModelTypes.end(), c.modelType) == kModelTypes.end())
    fail(Kind::unsupported, "unknown model configuration '" + c.modelType + "'");
  c.hiddenSize = dimension(config, "hidden_size", kMaxDimension);
  c.intermediateSize = dimension(config, "intermediate_size", kMaxDimension);
  c.layerCount = dimension(config, "num_hidden_layers", kMaxLayers);
  c.headCount = dimension(config, "num_attention_heads", kMaxDimension);
  // Defaults to one key-value head per attention head, and may not exceed that. Each key-value
  // head then serves an equal group: 32 heads over 8 make groups of 4, while 12 over 8 are refused
  // below.
  c.keyValueHeadCount = dimension(config, "num_key_value_heads", c.headCount, c.headCount);
  if (c.headCount % c.keyValueHeadCount != 0)
    fail(Kind::malformed, "config.json: " + std::to_string(c.headCount) +
                              " attention heads do not divide into " +
                              std::to_string(c.keyValueHeadCount) + " key-value heads");
  // Looked up ahead of its range check because the hidden size has to divide evenly only when the
  // head dimension is derived from it, as in 4096 / 32 = 128.
  const auto headDim = json::optionalIntegerField(config, "head_dim");
  if (!headDim && c.hiddenSize % c.headCount != 0)
    fail(Kind::malformed, "config.json: hidden_size is not a multiple of num_attention_heads");
  c.headDimension = dimension(config, "head_dim", kMaxDimension, c.hiddenSize / c.headCount);
  // Rotary positions turn values in pairs, hence the even dimension. Both factors are at most
  // 2^20, so their product cannot overflow before it is compared.
  if (c.headDimension % 2 != 0 || c.headDimension * c.headCount > kMaxDimension)
    fail(Kind::malformed, "config.json: head dimension " + std::to_string(c.headDimension) +
                              " must be even and fit the heads");
  c.vocabularySize = dimension(config, "vocab_size", kMaxVocabulary);
  c.normEpsilon = positiveNumber(config, "rms_norm_eps", "config.json", 1e-6);
  c.ropeTheta = positiveNumber(config, "rope_theta", "config.json", 10000.0);
  c.ropeScaling = readRopeScaling(config);
  if (const auto act = json::optionalStringField(config, "hidden_act"); act && *act != "silu")
    fail(Kind::unsupported, "config.json: activation '" + *act + "' is not supported");
  if (json::optionalBooleanField(config, "mlp_bias").value_or(false))
    fail(Kind::unsupported, "config.json: mlp_bias is not supported");
  // For qwen2 the query, key and value biases are fixed and the output has none. For the other
  // types attention_bias switches all four together.
  if (c.modelType == "qwen2") {
    c.queryKeyValueBias = true;
    if (json::optionalBooleanField(config, "use_sliding_window").value_or(false))
      fail(Kind::unsupported, "config.json: use_sliding_window is not supported");
  } else {
    c.queryKeyValueBias = c.outputBias =
        json::optionalBooleanField(config, "attention_bias").value_or(false);
  }
  // Only mistral takes a window from the file. The fallback of 1 just selects the optional read in
  // dimension; the condition has already found a value.
  if (c.modelType == "mistral" && json::optionalIntegerField(config, "sliding_window"))
    c.slidingWindow = dimension(config, "sliding_window", std::numeric_limits<int64_t>::max(), 1);
  c.tiedEmbeddings = json::optionalBooleanField(config, "tie_word_embeddings");
  c.quantization = readQuantization(config);
  appendEndIds(config, "config.json", c.vocabularySize, c.endTokenIds);
  try {
    // Has its own handler so that the message names this file. The DecoderLoadError thrown for an
    // id out of range is not a JSON exception and passes through unchanged.
    appendEndIds(generation, "generation_config.json", c.vocabularySize, c.endTokenIds);
  } catch (const nlohmann::json::exception &e) {
    fail(Kind::malformed, "generation_config.json: " + withoutLibraryPrefix(e.what()));
  }
  return c;
}

} // namespace

// Errors that read has already phrased keep their kind and text, since only the library's
// exceptions are caught here.
DecoderConfiguration readDecoderConfiguration(const nlohmann::json &config,
                                              const nlohmann::json &generationConfig) {
  try {
    return read(config, generationConfig);
  } catch (const nlohmann::json::exception &e) {
    // Every field but the end ids of generation_config.json is read from config.json.
    fail(Kind::malformed, "config.json: " + withoutLibraryPrefix(e.what()));
  }
}

} // namespace vkl::lm
