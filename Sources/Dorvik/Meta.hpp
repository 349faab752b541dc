#pragma once

#include "Dorvik/Decision.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::dorvik {

// The sidecar document "dorvik_meta.json": keys matched exactly, no defaults, unknown keys
// ignored. Values are as written; the model checks them when it is built.
struct Meta {
  struct ModelInfo {
    std::string id;
    std::string architecture;
    std::int64_t dim = 0;     // width of one encoder row
    std::int64_t queries = 0; // speaker queries per window
    bool operator==(const ModelInfo &) const = default;
  };
  struct Audio {
    std::int64_t sampleRate = 0; // Hz
    bool operator==(const Audio &) const = default;
  };
  struct FrontendInfo {
    std::int64_t frameSamples = 0;
    std::int64_t shiftSamples = 0;
    std::int64_t nFFT = 0;
    std::int64_t nMels = 0;
    float preemphasis = 0;
    float scale = 0;
    float logFloor = 0;
    bool operator==(const FrontendInfo &) const = default;
  };
  struct Frames {
    double stepSeconds = 0;
    double firstCentreSeconds = 0;
    std::int64_t downsample = 0;
    bool operator==(const Frames &) const = default;
  };
  struct Graph {
    std::string compiled;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    bool operator==(const Graph &) const = default;
  };
  struct WindowInfo {
    double seconds = 0;
    std::int64_t frames = 0;
    std::int64_t low = 0;
    std::vector<std::int64_t> chunks;
    Graph encoder;
    Graph queries;
    bool operator==(const WindowInfo &) const = default;
  };
  struct EmbeddingInfo {
    std::string weights;
    std::int64_t dim = 0;
    bool operator==(const EmbeddingInfo &) const = default;
  };
  struct VoiceInfo {
    std::string compiled;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::int64_t melFrames = 0;
    std::int64_t marginMelFrames = 0;
    std::int64_t melFramesPerColumn = 0;
    std::int64_t columnsDim = 0;
    FrontendInfo frontend;
    EmbeddingInfo embedding;
    bool operator==(const VoiceInfo &) const = default;
  };
  struct JoinInfo {
    float cosine = 0;
    double minSoloSeconds = 0;
    std::optional<std::string> voiceless;
    bool operator==(const JoinInfo &) const = default;
  };
  struct DecisionInfo {
    float presenceThreshold = 0;
    float maskThreshold = 0;
    Decision::Rule rule = Decision::Rule::product;
    std::int64_t pool = 0;
    bool operator==(const DecisionInfo &) const = default;
  };

  std::int64_t schema = 0;
  ModelInfo model;
  Audio audio;
  FrontendInfo frontend;
  Frames frames;
  std::vector<WindowInfo> windows;
  std::optional<VoiceInfo> voice;
  std::optional<JoinInfo> join;
  DecisionInfo decision;

  // Decodes the document. Throws nlohmann::json::parse_error for text that is not JSON,
  // out_of_range (403) for a missing key, type_error (302) for a value of the wrong type (an
  // integer written 2.5 or true, a number written as a string) or a "rule" other than "product"
  // and "mask", and out_of_range (406) for a 32-bit float field beyond its range. Thread-safe.
  static Meta decode(std::string_view json);

  bool operator==(const Meta &) const = default;
};

} // namespace vkl::dorvik
