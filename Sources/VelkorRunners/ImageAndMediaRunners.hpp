#pragma once

#include "VelkorRunners/RegisteredRunner.hpp"

#include "Guardel/ImagePixels.hpp"
#include "Guardel/Moderation.hpp"
#include "Sonvel/Options.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vkl {

// What the guardel runner asks of the moderation model.
class GuardelRunnerModel : public RunnerModel {
public:
  virtual guardel::Moderation analyze(const guardel::ImagePixels &pixels,
                                      const guardel::Options &options) = 0;
};

// `guardel`: one image scored for nudity under a policy and a quality, flagged at a threshold.
class GuardelRunner final : public ModelBackedRunner<GuardelRunnerModel> {
public:
  using Model = GuardelRunnerModel;

  struct Settings {
    guardel::Options options;
    std::string policy;
    std::string quality;
  };

  GuardelRunner();
  explicit GuardelRunner(std::shared_ptr<Model> model);
  // The real moderation model over the default model cache; loads on its first analysis.
  static std::shared_ptr<Model> realModel();

  // The options from the arguments, in order: threshold (0.5 when missing or not a number; 0 to
  // 1), policy, quality. Throws RunError with the first refusal.
  static Settings settings(const RunArguments &arguments);
  // The image at `path` as RGBA pixels upright; RunError "could not read <path> as an image."
  static guardel::ImagePixels pixels(const std::string &path);

  std::string id() const override { return "guardel"; }
  void validate(const RunArguments &arguments) const override { settings(arguments); }
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;
};

// What the sonvel runner asks of the enhancement model.
class SonvelRunnerModel : public RunnerModel {
public:
  // Writes the enhanced recording to `output`, in the format its extension names.
  virtual sonvel::Result enhance(const std::string &input, const std::string &output,
                                 const std::function<void(const sonvel::Progress &)> &progress) = 0;
};

// `sonvel`: one recording denoised, dereverberated and levelled into a new file beside it (or at
// --output), never over the input and, without --force, never over another file.
class SonvelRunner final : public ModelBackedRunner<SonvelRunnerModel> {
public:
  using Model = SonvelRunnerModel;

  struct Result {
    std::string input;
    std::string output;
    double durationSec = 0;
    double processingSec = 0;
    bool operator==(const Result &) const = default;
  };

  SonvelRunner();
  explicit SonvelRunner(std::shared_ptr<Model> model);

  std::string id() const override { return "sonvel"; }
  // The model writes into a temporary file beside the destination, which then moves into place:
  // over an existing file only under --force, else to the next free name when one appeared
  // meanwhile. A failed run leaves every file as it was.
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;
};

void to_json(nlohmann::json &json, const SonvelRunner::Result &result);

} // namespace vkl
