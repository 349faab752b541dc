/*
 * Looks one model up in the shared catalog and prints it either as a JSON card or as aligned,
 * coloured text. The catalog says what the model is, and the runner registry says whether this
 * program can run it. The runner also answers whether the model is downloaded, so that answer
 * exists only where a runner does. The JSON path fills an Info::Card on top of ModelSummary and
 * leaves early, while the text path reads mostly from the catalog model itself.
 */
#include "VelkorCLI/Commands/Info.hpp"

#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Commands/Home.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <algorithm>

namespace vkl {
namespace {

using catalog::Model;

// Display names for the text rows only; the JSON carries catalog::textValue instead, through
// ModelSummary. The return after the switch covers a value outside the listed cases, which C++
// lets an enum hold.
std::string runtimeName(catalog::Runtime runtime) {
  switch (runtime) {
  case catalog::Runtime::coreml:
    return "Core ML";
  case catalog::Runtime::litert:
    return "LiteRT";
  case catalog::Runtime::mlx:
    return "MLX";
  case catalog::Runtime::pure:
    return "pure Swift";
  case catalog::Runtime::other:
    return "other";
  }
  return "other";
}

std::string joined(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

Info::Card card(const Model &model, const ModelRunner *runner, std::optional<bool> downloaded) {
  Info::Card card;
  // Assigns only the base part of the card, so the fields Card adds keep their defaults until the
  // lines below fill them.
  static_cast<ModelSummary &>(card) = ModelSummary::of(model);
  if (model.languages)
    card.languages = model.languages->count;
  for (const Model::Variant &variant : model.variants)
    card.variants.push_back(variant.id);
  card.weightsRepo = model.weights.repo;
  card.weightsRevision = model.weights.revision;
  card.weightsURL = model.weights.url;
  if (model.demo)
    card.demo = model.demo->page;
  // Only SDKs that are live and name a package get in, so the map can be empty while the catalog
  // lists SDKs in another state.
  for (const auto &[key, sdk] : model.sdks)
    if (sdk.status == catalog::SDKStatus::live && sdk.package)
      card.sdks[key] = *sdk.package;
  card.runnableHere = runner != nullptr;
  card.downloaded = downloaded;
  return card;
}

} // namespace

Info Info::from(const ParsedArguments &arguments) {
  return Info{arguments.value("model").value_or(""), GlobalOptions::from(arguments)};
}

void Info::run(const RunnerRegistry &registry) const {
  const std::optional<Model> found = catalog::Manifest::shared().model(model);
  if (!found)
    throw ValidationError("No model named " + model + ". Try `velkor models`.");
  const ModelRunner *runner = registry.find(found->id);
  std::optional<bool> downloaded;
  // Stays empty without a runner, which is different from false: the JSON then has no "downloaded"
  // key.
  if (runner)
    downloaded = runner->isDownloaded();

  const Output out(options);
  if (out.json) {
    out.emit(card(*found, runner, downloaded));
    return;
  }
  const Palette palette = Palette::resolve(options.noColor, options.json);
  const Color note = palette.dim();
  const auto row = [&](const std::string &label, const std::string &value) {
    std::string padded = label;
    // Pads before painting, because colour codes would count toward the width. The max keeps a
    // label longer than 11 characters whole, as resize would otherwise cut it: "runtime" gains 4
    // spaces, "languages" 2.
    padded.resize(std::max<std::size_t>(padded.size(), 11), ' ');
    out.line("  " + palette.paint(note, padded) + value);
  };

  out.line(palette.model(found->id));
  out.line(palette.paint(note, found->tagline));
  out.line("");
  for (const std::string &line : wrap(found->summary, std::min(Terminal::columns(), 80)))
    out.line(line);
  out.line("");

  row("category", found->category);
  row("lifecycle", std::string(catalog::textValue(found->lifecycle)));
  std::vector<std::string> runtimes;
  for (catalog::Runtime runtime : found->runtime)
    runtimes.push_back(runtimeName(runtime));
  row("runtime", joined(runtimes));
  if (const auto platforms = ModelSummary::of(*found).platforms; !platforms.empty())
    row("platform", joined(platforms));
  if (found->languages && found->languages->count)
    row("languages", std::to_string(*found->languages->count));
  if (!found->variants.empty()) {
    std::vector<std::string> variants;
    for (const Model::Variant &variant : found->variants)
      variants.push_back(variant.id + (variant.isDefault ? " (default)" : ""));
    row("variants", joined(variants));
  }
  if (found->weights.repo && found->weights.revision)
    row("weights", *found->weights.repo + " @ " + *found->weights.revision);
  if (found->demo && found->demo->page)
    row("demo", *found->demo->page);
  out.line("");

  // A runner wins over a recorded reason; with neither, the text depends on whether the model
  // ships at all.
  if (runner) {
    row("machine", *downloaded ? palette.paint(Color::sage, "downloaded")
                               : palette.paint(note, "not downloaded yet, fetched on first run"));
    row("run", "velkor " + found->id + " " + Home::placeholder(runner->inputKind()));
  } else if (const auto reason = registry.unavailable().find(found->id);
             reason != registry.unavailable().end()) {
    row("machine", palette.paint(note, reason->second));
  } else {
    row("machine",
        palette.paint(note, found->ships() ? "no runner on this platform"
                                           : "no SDK ships this model yet, ask us about early "
                                             "access"));
  }
  if (const Model::SDK *swift = found->sdk("swift");
      swift && swift->package && swift->status == catalog::SDKStatus::live)
    row("swift", "import " + *swift->package);
  out.line("");
}

void to_json(nlohmann::json &json, const Info::Card &card) {
  // This assignment replaces whatever json held, so it has to come before addSummary, which adds
  // keys to the object made here. Optional fields are written only when set, so a reader sees an
  // absent key rather than null.
  json = {{"variants", card.variants},
          {"sdks", nlohmann::json(card.sdks)},
          {"runnableHere", card.runnableHere}};
  addSummary(json, card);
  if (card.languages)
    json["languages"] = *card.languages;
  if (card.weightsRepo)
    json["weightsRepo"] = *card.weightsRepo;
  if (card.weightsRevision)
    json["weightsRevision"] = *card.weightsRevision;
  if (card.weightsURL)
    json["weightsURL"] = *card.weightsURL;
  if (card.demo)
    json["demo"] = *card.demo;
  if (card.downloaded)
    json["downloaded"] = *card.downloaded;
}

} // namespace vkl
