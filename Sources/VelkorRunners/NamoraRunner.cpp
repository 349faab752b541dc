/*
 * Turns one text into a title and a description and prints them as JSON or as plain lines. The run
 * resolves the stored model, hands its folder and the text to the describer, and prints the
 * document that comes back. The describer is the single seam to the generator, so the rest works
 * the same with a replacement.
 */
#include "VelkorRunners/NamoraRunner.hpp"

#include "ModelStore/ModelDistribution.hpp"
#include "ModelStore/ModelStore.hpp"
#include "Namora/NamoraModel.hpp"
#include "Namora/Namoras.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/FirstLoad.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"

namespace vkl {

NamoraRunner::NamoraRunner()
    : NamoraRunner([](const std::filesystem::path &snapshot, const std::string &text) {
        Namoras generator(snapshot, maxTokens);
        const Card card = generator.describe(text);
        return Document{card.title, card.description};
      }) {}

NamoraRunner::NamoraRunner(Describer describer) : describer_(std::move(describer)) {}

bool NamoraRunner::isDownloaded() const {
  return NamoraModel::shared().distribution().isAvailable();
}

void NamoraRunner::download(const RunnerProgress &progress) const {
  NamoraModel::shared().distribution().resolve(
      std::nullopt, std::nullopt,
      [&progress](const DownloadProgress &report) { progress(report.fraction()); });
}

void NamoraRunner::run(const std::string &input, const RunArguments &, const Output &out) const {
  const Palette palette = Palette::resolve(out.noColor, out.json);
  Document document;
  // A blank text gets the empty card, without the model.
  if (!runners::isBlank(input)) {
    Progress progress(palette, out.quiet);
    progress.update(std::nullopt, FirstLoad::label("namora"));
    // The same lookup as in download, but with an empty callback: no fractions are shown during a
    // run.
    const StoredModel stored =
        NamoraModel::shared().distribution().resolve(std::nullopt, std::nullopt, {});
    progress.update(std::nullopt, "writing");
    document = describer_(stored.rootPath(), input);
    progress.finish();
    // Comes after the describer on purpose: an exception there skips this line.
    FirstLoad::remember("namora");
  }
  if (out.json) {
    out.emit(document);
    return;
  }
  if (!document.title.empty())
    out.line(palette.bold(document.title));
  // Printed even when empty, so a blank input gives one empty line, while the title line is left
  // out.
  out.line(document.description);
}

void to_json(nlohmann::json &json, const NamoraRunner::Document &document) {
  json = {{"title", document.title}, {"description", document.description}};
}

} // namespace vkl
