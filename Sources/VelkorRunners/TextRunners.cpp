/*
 * Runs three text models, for emoji, topics and language, behind the common runner interface. The
 * emoji and topic runners reach their model through an abstract class, and the language runner
 * through a plain function, so each can be built over a substitute. Each run follows the same
 * path: read and bound the count option, ask the model, then either emit a JSON document and
 * return, or print lines for a person. The JSON conversions at the end serve the emit calls.
 */
#include "VelkorRunners/TextRunners.hpp"

#include "Pikto/Pikto.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorRunners/RunnerFormat.hpp"

#include <cstdio>

namespace vkl {
namespace {

using runners::twoDecimals;

// Adapts the real emoji model to the interface the runner asks for, with the default skin tone
// fixed.
class StoredPikto final : public PiktoRunner::Model {
public:
  bool isDownloaded() override { return pikto_.isDownloaded(); }
  void download(const RunnerProgress &progress) override { pikto_.download(progress); }
  std::vector<PiktoSuggestion> suggestions(std::string_view text, std::int64_t limit) override {
    return pikto_.suggestions(text, limit, EmojiSkinTone::default_);
  }

private:
  Pikto pikto_;
};

// Adapts the real topic model in the same way, with the multilingual variant fixed.
class StoredTagora final : public TagoraRunner::Model {
public:
  bool isDownloaded() override { return tagora_.isDownloaded(); }
  void download(const RunnerProgress &progress) override { tagora_.download(progress); }
  std::vector<Topic> classify(std::string_view text, int topK) override {
    return tagora_.classify(text, topK);
  }

private:
  Tagora tagora_{TagoraVariant::multilingual, std::nullopt};
};

} // namespace

PiktoRunner::PiktoRunner() : PiktoRunner(realModel()) {}
PiktoRunner::PiktoRunner(std::shared_ptr<Model> model) : ModelBackedRunner(std::move(model)) {}

std::shared_ptr<PiktoRunner::Model> PiktoRunner::realModel() {
  return std::make_shared<StoredPikto>();
}

void PiktoRunner::run(const std::string &input, const RunArguments &arguments,
                      const Output &out) const {
  const std::int64_t limit = arguments.integer("limit").value_or(defaultLimit);
  // Blank text never reaches the model, so it does not make it load. The result is then an empty
  // list under JSON and an empty line otherwise.
  const std::vector<PiktoSuggestion> found =
      runners::isBlank(input) ? std::vector<PiktoSuggestion>{} : model().suggestions(input, limit);
  if (out.json) {
    std::vector<Suggestion> document;
    for (const PiktoSuggestion &suggestion : found)
      document.push_back({suggestion.emoji, suggestion.confidence});
    out.emit(document);
    return;
  }
  std::string line;
  // The separator goes before each emoji but the first, so the line has no trailing space.
  for (const PiktoSuggestion &suggestion : found)
    line += (line.empty() ? "" : " ") + suggestion.emoji;
  out.line(line);
}

TagoraRunner::TagoraRunner() : TagoraRunner(realModel()) {}
TagoraRunner::TagoraRunner(std::shared_ptr<Model> model) : ModelBackedRunner(std::move(model)) {}

std::shared_ptr<TagoraRunner::Model> TagoraRunner::realModel() {
  return std::make_shared<StoredTagora>();
}

void TagoraRunner::run(const std::string &input, const RunArguments &arguments,
                       const Output &out) const {
  const std::int64_t given = arguments.integer("top").value_or(defaultTop);
  // The model takes a count of 0 or more; a negative one asks for nothing.
  const int top = static_cast<int>(std::clamp<std::int64_t>(given, 0, 1 << 20));
  const std::vector<Topic> topics =
      runners::isBlank(input) ? std::vector<Topic>{} : model().classify(input, top);
  if (out.json) {
    // Created as an array because a default JSON value is null; no topics must still give an empty
    // list.
    nlohmann::json document = nlohmann::json::array();
    for (const Topic &topic : topics)
      document.push_back({{"slug", topic.slug}, {"name", topic.name}, {"score", topic.score}});
    out.emit(document);
    return;
  }
  const Palette palette = Palette::resolve(out.noColor, out.json);
  for (const Topic &topic : topics)
    out.line(topic.name + "  " + palette.paint(palette.dim(), twoDecimals(topic.score)));
}

GloskRunner::GloskRunner() : GloskRunner(realDetector()) {}
GloskRunner::GloskRunner(Detector detector) : detector_(std::move(detector)) {}

GloskRunner::Detector GloskRunner::realDetector() {
  // The model is fetched inside the lambda, so building the runner loads nothing and a load error
  // appears only when a run detects.
  return [](std::string_view text, std::int64_t topK) {
    return glosk::Glosk::fromBundle().detect(text, topK);
  };
}

void GloskRunner::run(const std::string &input, const RunArguments &arguments,
                      const Output &out) const {
  // A count of 0 or -2 becomes 1, so the best candidate is always asked for.
  const std::int64_t topK =
      std::max<std::int64_t>(arguments.integer("top").value_or(defaultTop), 1);
  // Blank text is passed on too, unlike in the other two runners. Detection comes before any
  // output, so an error leaves nothing half written.
  const glosk::Detection detection = detector_(input, topK);
  // Both output forms read from this document, so they cannot disagree.
  Document document;
  document.language = detection.language();
  document.reliability = std::string(glosk::textValue(detection.reliability));
  document.tooCloseToCall = detection.isTooCloseToCall;
  for (const glosk::Prediction &prediction : detection.candidates)
    document.candidates.push_back({prediction.language, prediction.probability});
  if (out.json) {
    out.emit(document);
    return;
  }
  const Palette palette = Palette::resolve(out.noColor, out.json);
  const Color muted = palette.dim();
  // Must come before front() below, which needs at least one candidate.
  if (document.candidates.empty()) {
    out.line(palette.paint(muted, "nothing to read"));
    return;
  }
  // The first candidate is taken as the best one, so this relies on the detector's order.
  const Candidate &best = document.candidates.front();
  out.line(palette.bold(best.language) + "  " +
           palette.paint(muted, twoDecimals(best.probability)) + "  " +
           palette.paint(muted, document.reliability));
  for (std::size_t i = 1; i < document.candidates.size(); ++i)
    out.line(palette.paint(muted, document.candidates[i].language + "  " +
                                      twoDecimals(document.candidates[i].probability)));
  // The note names two languages, so a run with "top" 1 leaves it out even when the flag is set;
  // the JSON document still carries the flag.
  if (document.tooCloseToCall && document.candidates.size() >= 2)
    out.note("Too close to call between " + document.candidates[0].language + " and " +
             document.candidates[1].language + ".");
}

// These conversions must stay in the namespace of their types, where the JSON library finds them
// by argument-dependent lookup.
void to_json(nlohmann::json &json, const PiktoRunner::Suggestion &suggestion) {
  json = {{"emoji", suggestion.emoji}, {"confidence", suggestion.confidence}};
}

void to_json(nlohmann::json &json, const GloskRunner::Candidate &candidate) {
  json = {{"language", candidate.language}, {"probability", candidate.probability}};
}

void to_json(nlohmann::json &json, const GloskRunner::Document &document) {
  json = {{"reliability", document.reliability},
          {"tooCloseToCall", document.tooCloseToCall},
          {"candidates", document.candidates}};
  // An undetermined language leaves the key out instead of writing null.
  if (document.language)
    json["language"] = *document.language;
}

} // namespace vkl
