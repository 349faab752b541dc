#pragma once

#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorRunners/RegisteredRunner.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vkl {

class Blotti;

// `blotti`: replaces the personal items of one text by numbered placeholders and prints the
// redacted text, or under --json the document {redacted, items}. One per process, from the
// registry; its model loads lazily and is shared. Thread-safe.
class BlottiRunner final : public RegisteredRunner<> {
public:
  static constexpr double defaultMinimumConfidence = RunnerDefaults::blottiMinimumConfidence;

  // One replaced item of the document.
  struct Item {
    std::string label; // the label's wire name, such as "EMAIL"
    std::string original;
    std::string placeholder;
    double confidence;
    bool operator==(const Item &) const = default;
  };
  // The document under --json; every key is always written.
  struct Result {
    std::string redacted;
    std::vector<Item> items;
    bool operator==(const Result &) const = default;
  };

  // Over the default model cache.
  BlottiRunner();
  explicit BlottiRunner(std::shared_ptr<Blotti> model);

  // Whether the runner tells that the model detects less without a Neural Engine. There is none
  // here, yet our runtime computes the whole model, so the notice would be false: always false.
  static bool offNeuralEngine();

  std::string id() const override { return "blotti"; }
  bool isDownloaded() const override;
  void download(const RunnerProgress &progress) const override;
  // Redacts at the "min-confidence" value (0.6 when missing or not a number, else unchanged)
  // with the default labels. Model errors pass through; nothing is written before the model
  // has returned.
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;

private:
  std::shared_ptr<Blotti> model_;
};

void to_json(nlohmann::json &json, const BlottiRunner::Item &item);
void to_json(nlohmann::json &json, const BlottiRunner::Result &result);

} // namespace vkl
