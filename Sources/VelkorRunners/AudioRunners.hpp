#pragma once

#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorRunners/RegisteredRunner.hpp"

#include "Hesko/Hesko.hpp"
#include "Tonkel/Detection.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// What the tonkel runner asks of the spoken-language model; the registry gives it the real one.
class TonkelRunnerModel : public RunnerModel {
public:
  virtual tonkel::Detection identify(const std::vector<float> &samples, double sampleRate,
                                     std::int64_t windows) = 0;
};

// `tonkel`: the language spoken in one recording, with the other candidates.
class TonkelRunner final : public ModelBackedRunner<TonkelRunnerModel> {
public:
  using Model = TonkelRunnerModel;

  static constexpr std::int64_t defaultTop = RunnerDefaults::tonkelTop;
  static constexpr double keptProbability = 0.01;

  struct Candidate {
    std::string language;
    double probability = 0;
    bool operator==(const Candidate &) const = default;
  };
  struct Document {
    std::string input;
    std::optional<std::string> language;
    double confidence = 0;
    std::vector<Candidate> candidates;
    bool operator==(const Document &) const = default;
  };

  TonkelRunner();
  explicit TonkelRunner(std::shared_ptr<Model> model);
  // The real spoken-language model over the default model cache; loads on its first use.
  static std::shared_ptr<Model> realModel();
  // The recording as the model hears it: mono at 16 kHz. Throws the decoder's error, and
  // TonkelError invalidAudio "<path> decoded to no audio" for a recording without audio frames.
  static std::vector<float> samples(const std::string &path);

  std::string id() const override { return "tonkel"; }
  // Decodes at 16 kHz and identifies over 3 windows; keeps the first "top" candidates (3 when
  // missing or not a whole number; a negative one counts as 0) that reach 0.01.
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;
};

// What the hesko runner asks of the filler model.
class HeskoRunnerModel : public RunnerModel {
public:
  virtual Hesko::Result analyze(const std::vector<float> &samples, int sampleRate,
                                const std::function<void(double)> &progress) = 0;
};

// `hesko`: the filler words of one recording, each with its times, type and confidence.
class HeskoRunner final : public ModelBackedRunner<HeskoRunnerModel> {
public:
  using Model = HeskoRunnerModel;

  struct Filler {
    double start = 0;
    double end = 0;
    double durationSec = 0;
    std::optional<std::string> type;
    double confidence = 0;
    bool operator==(const Filler &) const = default;
  };
  struct Document {
    std::string input;
    double durationSec = 0;
    std::vector<Filler> fillers;
    bool operator==(const Document &) const = default;
  };

  HeskoRunner();
  explicit HeskoRunner(std::shared_ptr<Model> model);
  // The real filler model over the default model cache (automatic quality, CPU and Neural
  // Engine); loads on its first analysis.
  static std::shared_ptr<Model> realModel();

  std::string id() const override { return "hesko"; }
  // Decodes at 16 kHz and analyses with the model's default options; the first-load marker is
  // written only after the analysis succeeded.
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;
};

void to_json(nlohmann::json &json, const TonkelRunner::Candidate &candidate);
void to_json(nlohmann::json &json, const TonkelRunner::Document &document);
void to_json(nlohmann::json &json, const HeskoRunner::Filler &filler);
void to_json(nlohmann::json &json, const HeskoRunner::Document &document);

} // namespace vkl
