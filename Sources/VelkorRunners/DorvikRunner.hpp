#pragma once

#include "VelkorClipping/Speakers.hpp"
#include "VelkorRunners/RegisteredRunner.hpp"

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

// What the dorvik runner (and sayla's --speakers) asks of the diarization model; the registry
// gives it the real one.
class DorvikRunnerModel : public RunnerModel {
public:
  virtual dorvik::Diarization diarize(const std::vector<float> &samples, double sampleRate) = 0;
};

// `dorvik`: who spoke when in one recording, as a summary, one JSON document or one speaker
// file (RTTM, and with a transcript SRT, WebVTT or text), optionally also written to a file.
class DorvikRunner final : public ModelBackedRunner<DorvikRunnerModel> {
public:
  using Model = DorvikRunnerModel;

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
  // Refuses a bad min-share, join, format or output before any download.
  void validate(const RunArguments &arguments) const override;
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;
};

// The speakers of a diarization as the runners show them: its turns rounded to milliseconds,
// those turns joined across gaps of up to `gapSec`, and one summary per speaker under `names`.
struct SpeakerLabels {
  std::vector<SpeakerTurn> turns;
  std::vector<SpeakerTurn> joined;
  std::vector<SpeakerSummary> summaries;
};
SpeakerLabels speakerLabels(const dorvik::Diarization &diarization, double gapSec,
                            const std::vector<std::string> &names);

// The diarization of a recording decoded at 16 kHz. Throws RunError "could not read the audio
// in <path>." when it cannot be decoded and "could not label the speakers in <path>: <message>"
// for a failure of the model.
dorvik::Diarization labels(DorvikRunner::Model &model, const std::string &path);

void to_json(nlohmann::json &json, const DorvikRunner::Document &document);

} // namespace vkl
