#pragma once

#include "VelkorClipping/Caption.hpp"
#include "VelkorClipping/Speakers.hpp"
#include "VelkorRunners/DorvikRunner.hpp"
#include "VelkorRunners/RegisteredRunner.hpp"
#include "VelkorRunners/SaylaTranscriber.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// `sayla`: transcribes one recording or video and prints the transcript for a person, as SRT,
// WebVTT, plain text or the transcript document; also writes transcript files beside the input
// or at --output, and with --speakers labels every line with its speaker through dorvik. One
// per process, from the registry: its adapter keeps the speech model once made.
class SaylaRunner final : public RegisteredRunner<> {
public:
  // The formats, in the order the format message lists them.
  enum class Kind { text, srt, vtt, txt, json };
  static std::string_view rawValue(Kind kind);

  // A timed piece of the transcript; a word never carries a speaker.
  struct Span {
    double start = 0;
    double end = 0;
    std::string text;
    std::optional<std::int64_t> speaker;
    bool operator==(const Span &) const = default;
  };

  // The transcript document, which the --transcript readers take back.
  struct Document {
    std::string input;
    std::string text;
    double durationSec = 0;
    double loadSec = 0;
    double processingSec = 0;
    std::vector<Span> words;
    std::vector<Span> sentences;
    std::vector<Caption> captions;
    std::map<std::string, std::string> files;            // kind name to the path written
    std::optional<std::vector<SpeakerSummary>> speakers; // only with --speakers
    std::optional<std::vector<SpeakerTurn>> turns;       // only with --speakers
  };

  // Seconds on a steady clock; the runner measures loadSec with it.
  using Clock = std::function<double()>;

  // The speech model and the diarization model of the default model cache.
  SaylaRunner();
  SaylaRunner(std::shared_ptr<SaylaTranscriber> transcriber,
              std::shared_ptr<DorvikRunner::Model> dorvik, Clock clock = {});

  std::string id() const override { return "sayla"; }
  // Refuses a format that names no kind before any download; the input and --output are
  // checked by `run`.
  void validate(const RunArguments &arguments) const override;
  // The speech model only; dorvik is fetched by a run that asks for speakers.
  bool isDownloaded() const override { return transcriber_->isDownloaded(); }
  // Downloads and loads the speech model, so the run that follows finds it ready.
  void download(const RunnerProgress &progress) const override { transcriber_->prepare(progress); }
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;

private:
  std::shared_ptr<SaylaTranscriber> transcriber_;
  std::shared_ptr<DorvikRunner::Model> dorvik_;
  Clock clock_;
};

void to_json(nlohmann::json &json, const SaylaRunner::Span &span);
void to_json(nlohmann::json &json, const SaylaRunner::Document &document);

} // namespace vkl
