#pragma once

#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorRunners/RegisteredRunner.hpp"

#include "Glosk/Glosk.hpp"
#include "Pikto/PiktoSuggestion.hpp"
#include "Tagora/Tagora.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// What the pikto runner asks of the emoji model; the registry gives it the real one.
class PiktoRunnerModel : public RunnerModel {
public:
  virtual std::vector<PiktoSuggestion> suggestions(std::string_view text, std::int64_t limit) = 0;
};

// `pikto`: the emoji that suit one text, on one line, or under --json {emoji, confidence} each.
class PiktoRunner final : public ModelBackedRunner<PiktoRunnerModel> {
public:
  using Model = PiktoRunnerModel;

  static constexpr std::int64_t defaultLimit = RunnerDefaults::piktoLimit;

  struct Suggestion {
    std::string emoji;
    double confidence = 0;
    bool operator==(const Suggestion &) const = default;
  };

  // Over the emoji model in the default cache.
  PiktoRunner();
  explicit PiktoRunner(std::shared_ptr<Model> model);
  // The real emoji model over the default model cache; loads on its first suggestions.
  static std::shared_ptr<Model> realModel();

  std::string id() const override { return "pikto"; }
  // "limit" (3 when missing or not a whole number), no skin tone. Model errors pass through.
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;
};

// What the tagora runner asks of the topic model.
class TagoraRunnerModel : public RunnerModel {
public:
  // The best `topK` topics (0 or more) at the model's own threshold.
  virtual std::vector<Topic> classify(std::string_view text, int topK) = 0;
};

// `tagora`: the topics of one text as "name  0.83" lines, or under --json {slug, name, score}.
class TagoraRunner final : public ModelBackedRunner<TagoraRunnerModel> {
public:
  using Model = TagoraRunnerModel;

  static constexpr int defaultTop = RunnerDefaults::tagoraTop;

  // Over the multilingual topic model in the default cache.
  TagoraRunner();
  explicit TagoraRunner(std::shared_ptr<Model> model);
  // The real multilingual topic model over the default model cache; loads on its first use.
  static std::shared_ptr<Model> realModel();

  std::string id() const override { return "tagora"; }
  // "top" (3 when missing or not a whole number; a negative one counts as 0).
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;
};

// `glosk`: the language of one short text with its reliability and the other candidates. The
// model ships beside the program, so nothing downloads; it loads afresh on each run.
class GloskRunner final : public RegisteredRunner<> {
public:
  static constexpr std::int64_t defaultTop = RunnerDefaults::gloskTop;

  // Loads the model and detects; the registry gives the bundle beside the program.
  using Detector = std::function<glosk::Detection(std::string_view text, std::int64_t topK)>;

  struct Candidate {
    std::string language;
    double probability = 0;
    bool operator==(const Candidate &) const = default;
  };
  struct Document {
    std::optional<std::string> language;
    std::string reliability;
    bool tooCloseToCall = false;
    std::vector<Candidate> candidates;
    bool operator==(const Document &) const = default;
  };

  GloskRunner();
  explicit GloskRunner(Detector detector);
  // The real detector: a new model from the bundle beside the program on every call, so a
  // bundle fixed meanwhile is read again.
  static Detector realDetector();

  std::string id() const override { return "glosk"; }
  bool isDownloaded() const override { return true; }
  void download(const RunnerProgress &progress) const override { progress(1.0); }
  // "top" (3 when missing or not a whole number; below 1 counts as 1). A bundle that is missing
  // or malformed ends the run with the model's error before anything is written.
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;

private:
  Detector detector_;
};

void to_json(nlohmann::json &json, const PiktoRunner::Suggestion &suggestion);
void to_json(nlohmann::json &json, const GloskRunner::Candidate &candidate);
void to_json(nlohmann::json &json, const GloskRunner::Document &document);

} // namespace vkl
