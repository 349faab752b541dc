#include "Worker/WorkerRequest.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "JSON/JSON.hpp"
#include "JSON/JSONFields.hpp"

namespace vkl::worker {
namespace {

// The array under `key`, or none when the key is absent or null.
const nlohmann::json *optionalArray(const nlohmann::json &object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null())
    return nullptr;
  return &json::arrayField(object, key);
}

} // namespace

void from_json(const nlohmann::json &json, InputSentence &sentence) {
  sentence.start = json::numberField(json, "start");
  sentence.end = json::numberField(json, "end");
  sentence.text = json::stringField(json, "text");
}

void from_json(const nlohmann::json &json, Request &request) {
  request.operation = json::stringField(json, "operation");
  if (const nlohmann::json *sentences = optionalArray(json, "sentences")) {
    std::vector<InputSentence> read;
    read.reserve(sentences->size());
    for (const nlohmann::json &element : *sentences)
      read.push_back(element.get<InputSentence>());
    request.sentences = std::move(read);
  } else {
    request.sentences.reset();
  }
  request.limit = json::optionalIntegerField(json, "limit");
  request.model = json::optionalStringField(json, "model");
  request.source = json::optionalStringField(json, "source");
  request.text = json::optionalStringField(json, "text");
}

void from_json(const nlohmann::json &json, Envelope &envelope) {
  envelope.id = json::stringField(json, "id");
  envelope.request = json::objectField(json, "request").get<Request>();
}

void to_json(nlohmann::json &json, const InputSentence &sentence) {
  json = nlohmann::json{{"start", sentence.start}, {"end", sentence.end}, {"text", sentence.text}};
}

Envelope decodeEnvelope(std::string_view line) {
  const std::string text = repairUTF8(line);
  // The JSON parser takes a NUL byte for the end of its input and would answer for the part
  // before it; JSON has no place for an unescaped NUL, so such a line does not decode.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos)
    throw nlohmann::json::parse_error::create(
        101, nul + 1,
        "syntax error - unexpected NUL byte; JSON has U+0000 only as \\u0000 in a string", nullptr);
  return JSONDecoder().decode<Envelope>(text);
}

} // namespace vkl::worker
