/*
 * Turns model metadata from JSON into a Configuration and refuses values the later size and index
 * arithmetic could not carry. The work has two steps: from_json() checks only that keys exist and
 * have the right JSON type, and validate() then judges the values. The first reports through
 * nlohmann's exceptions, the second through SaylaError::invalidModel. Run validate() before
 * relying on stateSize() or jointWidth(), which do no overflow checks of their own.
 */
#include "Sayla/Configuration.hpp"

#include "Sayla/SaylaError.hpp"
#include "JSON/JSON.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>

namespace vkl::sayla {
namespace {

// A missing key throws from at(); a value that signed64 turns down becomes the library's type
// error, with the key in the message.
std::int64_t integerAt(const nlohmann::json &json, const char *key) {
  const nlohmann::json &value = json.at(key);
  const auto integer = signed64(value);
  if (!integer)
    throw nlohmann::json::type_error::create(
        302, std::string("\"") + key + "\" must be a signed 64-bit integer", &value);
  return *integer;
}

// a * b, or nothing when it leaves the signed 64-bit range (both factors >= 0).
std::optional<std::int64_t> product(std::initializer_list<std::int64_t> factors) {
  // Factors are taken left to right and the first overflow ends the work, so {2^62, 4, 0} gives
  // nothing although a zero follows. A zero met earlier simply makes the result 0.
  std::int64_t result = 1;
  for (std::int64_t factor : factors) {
    if (factor < 0 || __builtin_mul_overflow(result, factor, &result))
      return std::nullopt;
  }
  return result;
}

constexpr const char *kInvalidGeometry = "model metadata has invalid geometry";
constexpr const char *kInvalidVocabulary = "model metadata has an invalid vocabulary";
constexpr const char *kInvalidDecodeGeometry = "model metadata has invalid decode geometry";

// The decoder moves a lane by up to a duration past the scored frames; keep every such sum in
// range.
constexpr std::int64_t kLargestDuration = std::numeric_limits<std::int32_t>::max();

} // namespace

// Fields are assigned as they are read, so an exception leaves `c` partly overwritten.
void from_json(const nlohmann::json &json, Configuration &c) {
  c.sampleRate = integerAt(json, "sample_rate");
  c.hopLength = integerAt(json, "hop_length");
  c.nSamples = integerAt(json, "n_samples");
  c.nRows = integerAt(json, "n_rows");
  c.nMels = integerAt(json, "n_mels");
  c.nFFT = integerAt(json, "n_fft");
  // Any JSON number will do here, an integer included, unlike the other scalar keys.
  const nlohmann::json &preemph = json.at("preemph");
  if (!preemph.is_number())
    throw nlohmann::json::type_error::create(302, "\"preemph\" must be a number", &preemph);
  c.preemph = preemph.get<float>();
  c.nPaddedSamples = integerAt(json, "n_padded_samples");
  c.validFrames = integerAt(json, "valid_frames");
  c.encFrames = integerAt(json, "enc_frames");
  c.jointHidden = integerAt(json, "joint_hidden");
  c.predHidden = integerAt(json, "pred_hidden");
  c.predLayers = integerAt(json, "pred_layers");
  c.vocabSize = integerAt(json, "vocab_size");
  c.blankIdx = integerAt(json, "blank_idx");
  const nlohmann::json &durations = json.at("durations");
  if (!durations.is_array())
    throw nlohmann::json::type_error::create(302, "\"durations\" must be an array", &durations);
  // Reading into a Configuration that was used before must replace its durations, not append to
  // them.
  c.durations.clear();
  for (const auto &entry : durations) {
    const auto duration = signed64(entry);
    if (!duration)
      throw nlohmann::json::type_error::create(302, "\"durations\" must hold integers", &entry);
    c.durations.push_back(*duration);
  }
  c.decodeWidth = integerAt(json, "decode_width");
}

void Configuration::validate() const {
  for (std::int64_t value : {sampleRate, hopLength, nSamples, nRows, nMels, nFFT, encFrames,
                             jointHidden, predHidden, predLayers})
    if (value < 1)
      throw SaylaError::invalidModel(kInvalidGeometry);
  // The blank may equal vocabSize because there are vocabSize + 1 token classes: with 1024 text
  // tokens, index 1024 is the last of 1025 classes.
  if (vocabSize < 1 || blankIdx < 0 || blankIdx > vocabSize)
    throw SaylaError::invalidModel(kInvalidVocabulary);
  if (durations.empty())
    throw SaylaError::invalidModel(kInvalidVocabulary);
  if (decodeWidth < 1 || nPaddedSamples < nSamples)
    throw SaylaError::invalidModel(kInvalidDecodeGeometry);

  // A negative duration would run a lane backwards, out of its window.
  for (std::int64_t duration : durations)
    if (duration < 0 || duration > kLargestDuration)
      throw SaylaError::invalidModel(kInvalidDecodeGeometry);
  // With these bounds a position, a frame offset and a duration each stay near 2^31 at most, so
  // their sum is far inside 64 bits.
  if (decodeWidth > kLargestDuration || encFrames > kLargestDuration)
    throw SaylaError::invalidModel(kInvalidDecodeGeometry);

  // Encoding writes at least one mel frame and reads nFFT / 2 leading zeros from inside the row.
  if (validFrames < 1)
    throw SaylaError::invalidModel(kInvalidGeometry);
  const auto rowSamples = product({nRows, hopLength});
  // For example, nFFT 512 needs 256 samples; one row of hopLength 160 holds only 160 and is
  // refused.
  if (!rowSamples || nFFT / 2 > std::min(*rowSamples, nPaddedSamples))
    throw SaylaError::invalidModel(kInvalidGeometry);

  // Every buffer size and index the pipeline derives must stay in range, the embedding's byte
  // count included.
  std::int64_t tokenClasses = 0, classes = 0;
  // The same sum jointWidth() later forms unchecked: 1024 text tokens and 5 durations give 1025
  // token classes and 1030 classes in all.
  if (__builtin_add_overflow(vocabSize, 1, &tokenClasses) ||
      __builtin_add_overflow(tokenClasses, static_cast<std::int64_t>(durations.size()), &classes))
    throw SaylaError::invalidModel(kInvalidGeometry);
  const bool fits = product({8, hopLength, encFrames}) && product({nMels, validFrames}) &&
                    product({jointHidden, encFrames}) && product({predHidden, predLayers}) &&
                    product({2, tokenClasses, predHidden}) && product({classes, decodeWidth}) &&
                    product({jointHidden, decodeWidth});
  // The halved limit leaves room to double nPaddedSamples without overflow.
  if (!fits || nPaddedSamples > std::numeric_limits<std::int64_t>::max() / 2)
    throw SaylaError::invalidModel(kInvalidGeometry);
}

} // namespace vkl::sayla
