/*
 * Turns the sidecar's JSON text into a Meta value, one small reader per nested block. `decode`
 * parses the whole text first and then hands each object to its reader, so the first missing or
 * mistyped field ends the decoding with an exception and no partial result. Only the form of the
 * values is checked here; whether they make sense together is left to the Model constructor.
 */
#include "Dorvik/Meta.hpp"

#include "JSON/JSONFields.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace vkl::dorvik {
namespace {

using nlohmann::json;
using vkl::json::arrayField;
using vkl::json::integerArrayField;
using vkl::json::integerField;
using vkl::json::numberField;
using vkl::json::objectField;
using vkl::json::optionalStringField;
using vkl::json::stringArrayField;
using vkl::json::stringField;

// A 32-bit float field: a number whose value fits the type.
float floatField(const json &object, std::string_view key) {
  // The range is tested while the value is still a double, because converting an out-of-range
  // double to float is undefined. 1e39 is refused, as the largest float is about 3.4e38.
  const double value = numberField(object, key);
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
    throw json::out_of_range::create(
        406, "\"" + std::string(key) + "\" does not fit a 32-bit float", &object);
  return static_cast<float>(value);
}

// An optional object member: absent when missing or null.
const json *optionalObject(const json &object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null())
    return nullptr;
  // Goes through `objectField` again so that a present value of another type, such as a number, is
  // an error and not taken as absent.
  return &objectField(object, key);
}

Meta::FrontendInfo frontendInfo(const json &o) {
  // The values fill the struct by position, so their order must follow the declaration in
  // FrontendInfo; two swapped integers would still compile.
  return {integerField(o, "frame_samples"), integerField(o, "shift_samples"),
          integerField(o, "n_fft"),         integerField(o, "n_mels"),
          floatField(o, "preemphasis"),     floatField(o, "scale"),
          floatField(o, "log_floor")};
}

Meta::Graph graph(const json &o) {
  return {stringField(o, "compiled"), stringArrayField(o, "inputs"),
          stringArrayField(o, "outputs")};
}

Meta::WindowInfo windowInfo(const json &o) {
  return {numberField(o, "seconds"),        integerField(o, "frames"),
          integerField(o, "low"),           integerArrayField(o, "chunks"),
          graph(objectField(o, "encoder")), graph(objectField(o, "queries"))};
}

Meta::VoiceInfo voiceInfo(const json &o) {
  // The embedding's two fields sit in an object of their own and become the nested last member of
  // VoiceInfo.
  const json &embedding = objectField(o, "embedding");
  return {stringField(o, "compiled"),
          stringArrayField(o, "inputs"),
          stringArrayField(o, "outputs"),
          integerField(o, "mel_frames"),
          integerField(o, "margin_mel_frames"),
          integerField(o, "mel_frames_per_column"),
          integerField(o, "columns_dim"),
          frontendInfo(objectField(o, "frontend")),
          {stringField(embedding, "weights"), integerField(embedding, "dim")}};
}

Meta::JoinInfo joinInfo(const json &o) {
  return {floatField(o, "cosine"), numberField(o, "min_solo_s"),
          optionalStringField(o, "voiceless")};
}

Meta::DecisionInfo decisionInfo(const json &o) {
  const std::string ruleText = stringField(o, "rule");
  // The text is kept beside the parsed rule so that the error can quote what the sidecar said.
  const std::optional<Decision::Rule> rule = ruleFromText(ruleText);
  if (!rule)
    throw json::type_error::create(
        302, "\"rule\" must be \"product\" or \"mask\", not \"" + ruleText + "\"", &o);
  return {floatField(o, "presence_threshold"), floatField(o, "mask_threshold"), *rule,
          integerField(o, "pool")};
}

} // namespace

Meta Meta::decode(std::string_view text) {
  // The references taken below point into this value, so it must live until the last field is
  // copied out.
  const json document = json::parse(text);
  Meta meta;
  meta.schema = integerField(document, "schema");
  const json &model = objectField(document, "model");
  meta.model = {stringField(model, "id"), stringField(model, "architecture"),
                integerField(model, "dim"), integerField(model, "queries")};
  meta.audio = {integerField(objectField(document, "audio"), "sample_rate")};
  meta.frontend = frontendInfo(objectField(document, "frontend"));
  const json &frames = objectField(document, "frames");
  meta.frames = {numberField(frames, "step_s"), numberField(frames, "first_centre_s"),
                 integerField(frames, "downsample")};
  const json &windows = arrayField(document, "windows");
  // Windows keep the order of the sidecar, and an empty array gives an empty list; the Model
  // constructor sorts them and refuses none at all.
  for (const json &window : windows)
    meta.windows.push_back(windowInfo(window));
  // "voice" and "join" are read independently here; that a voice needs a join is enforced by
  // `Model::buildVoice`.
  if (const json *voice = optionalObject(document, "voice"))
    meta.voice = voiceInfo(*voice);
  if (const json *join = optionalObject(document, "join"))
    meta.join = joinInfo(*join);
  meta.decision = decisionInfo(objectField(document, "decision"));
  return meta;
}

} // namespace vkl::dorvik
