#pragma once

#include "VelkorCLI/Execution/ModelRunner.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorClipping/Speakers.hpp"

#include "Dorvik/Diarization.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// `dorvik`: who spoke when in one recording, as a summary, one JSON document or one speaker
// file (RTTM, and with a transcript SRT, WebVTT or text), optionally also written to a file.
class DorvikRunner final : public ModelRunner {
public:
  // What the runner asks of the diarization model; the registry gives it the real one.
  class Model {
  public:
    virtual ~Model() = default;
    virtual bool isDownloaded() = 0;
    virtual void download(const RunnerProgress &progress) = 0;
    virtual dorvik::Diarization diarize(const std::vector<float> &samples, double sampleRate) = 0;
  };

  // The formats, in the order the format message lists them.
  enum class Kind { text, json, rttm, srt, vtt, txt };
  static std::string_view rawValue(Kind kind);

  struct Document {
    std::string input;
    double durationSec = 0;
    double loadSec = 0;
    double processingSec = 0;
    std::int64_t speakerCount = 0;
    std::vector<SpeakerSummary> speakers;
    std::vector<SpeakerTurn> turns;
    std::optional<std::vector<SpokenLine>> lines; // only with a transcript
    std::map<std::string, std::string> files;     // kind name to the path written
  };

  // The diarization model in the default model cache (fp16, CPU and Neural Engine); nothing
  // loads until it is used.
  static std::shared_ptr<Model> storedModel();

  DorvikRunner();
  explicit DorvikRunner(std::shared_ptr<Model> model);

  std::string id() const override { return "dorvik"; }
  RunInputKind inputKind() const override { return RunInputKind::file; }
  std::vector<RunOption> options() const override;
  std::optional<std::string> emits() const override { return "speakers"; }
  std::vector<Intake> accepts() const override;
  // Refuses a bad min-share, join, format or output before any download.
  void validate(const RunArguments &arguments) const override;
  bool isDownloaded() const override { return model_->isDownloaded(); }
  void download(const RunnerProgress &progress) const override { model_->download(progress); }
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;

private:
  std::shared_ptr<Model> model_;
};

// The diarization of a recording decoded at 16 kHz. Throws RunError "could not read the audio
// in <path>." when it cannot be decoded and "could not label the speakers in <path>: <message>"
// for a failure of the model.
dorvik::Diarization labels(DorvikRunner::Model &model, const std::string &path);

void to_json(nlohmann::json &json, const DorvikRunner::Document &document);

} // namespace vkl
