#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl::worker {

// One sentence of a transcript handed to "select"; every key is required.
struct InputSentence {
  double start = 0; // seconds
  double end = 0;   // seconds
  std::string text;

  bool operator==(const InputSentence &) const = default;
};

// What a request line asks for. Optional keys that are absent or null read as none.
struct Request {
  std::string operation; // "warmup", "transcribe", "title" or "select"
  std::optional<std::vector<InputSentence>> sentences;
  std::optional<std::int64_t> limit;
  std::optional<std::string> model;
  std::optional<std::string> source;
  std::optional<std::string> text;

  bool operator==(const Request &) const = default;
};

// One request line: the caller's id and its request.
struct Envelope {
  std::string id;
  Request request;

  bool operator==(const Envelope &) const = default;
};

// Readers for JSONDecoder: keys matched exactly, unknown keys ignored, each value's JSON type
// checked (no `true` or 1.5 as an integer, no number as a string). Throw nlohmann::json::exception
// naming the missing or mistyped key.
void from_json(const nlohmann::json &json, InputSentence &sentence);
void from_json(const nlohmann::json &json, Request &request);
void from_json(const nlohmann::json &json, Envelope &envelope);
// {"start", "end", "text"}.
void to_json(nlohmann::json &json, const InputSentence &sentence);

// The envelope of one request line: invalid UTF-8 replaced by U+FFFD first, then decoded; a NUL
// byte anywhere makes the line undecodable. Throws nlohmann::json::exception, whose description
// is the decoder's account of the problem.
Envelope decodeEnvelope(std::string_view line);

} // namespace vkl::worker
