/*
 * Redacts one text and prints it, or hands it out as a JSON document together with what was
 * replaced. The run settles the confidence limit, gets one redaction and only then branches on the
 * output form; the to_json functions at the end shape the document.
 */
#include "VelkorRunners/BlottiRunner.hpp"

#include "Blotti/Blotti.hpp"
#include "VelkorCLI/Execution/Runners.hpp"

namespace vkl {

BlottiRunner::BlottiRunner() : BlottiRunner(std::make_shared<Blotti>()) {}

BlottiRunner::BlottiRunner(std::shared_ptr<Blotti> model) : model_(std::move(model)) {}

bool BlottiRunner::offNeuralEngine() { return false; }

bool BlottiRunner::isDownloaded() const { return model_->isDownloaded(); }

void BlottiRunner::download(const RunnerProgress &progress) const { model_->download(progress); }

// Blank input never reaches the model: it comes back as it is with no items, so it sets off no
// model load.
void BlottiRunner::run(const std::string &input, const RunArguments &arguments,
                       const Output &out) const {
  const double minimumConfidence =
      arguments.decimal("min-confidence").value_or(defaultMinimumConfidence);
  // White space holds nothing to redact.
  const Blotti::Redaction redaction =
      runners::isBlank(input)
          ? Blotti::Redaction{input, {}}
          : model_->redaction(input, Blotti::Options(minimumConfidence, std::nullopt));
  // Plain output drops the items, so originals and confidences show up only in JSON.
  if (!out.json) {
    out.line(redaction.redactedText);
    return;
  }
  Result result{redaction.redactedText, {}};
  for (const Blotti::Redaction::Item &item : redaction.items)
    result.items.push_back(
        {std::string(rawValue(item.label)), item.original, item.placeholder, item.confidence});
  out.emit(result);
}

void to_json(nlohmann::json &json, const BlottiRunner::Item &item) {
  json = nlohmann::json{{"label", item.label},
                        {"original", item.original},
                        {"placeholder", item.placeholder},
                        {"confidence", item.confidence}};
}

void to_json(nlohmann::json &json, const BlottiRunner::Result &result) {
  json = nlohmann::json{{"redacted", result.redacted}, {"items", result.items}};
}

} // namespace vkl
