/*
 * Lists and searches the embedded catalog. `Models::run` takes the models from `selected`, asks
 * `tag` why each one cannot run, then prints JSON rows or wrapped text with a list of follow-up
 * commands. `Search::run` does the same with `hits`, a case-insensitive substring match over each
 * model's text. Whether a model is runnable is decided by one test throughout: the given registry
 * finds a runner for its id. Both commands settle the JSON case first and return, so headings,
 * notes and colors belong to the text form alone.
 */
#include "VelkorCLI/Commands/Models.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Invocation.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <algorithm>

namespace vkl {
namespace {

using catalog::Model;

// Column arithmetic here counts the elements of `characters`, not bytes, so multi-byte text does
// not push columns out of line.
int length(std::string_view text) { return static_cast<int>(characters(text).size()); }

// Text longer than `width` comes back unpadded. Without the clamp at 0 the negative difference
// would turn into a huge std::size_t. "pikto" at width 7 gains two spaces.
std::string padded(const std::string &text, int width) {
  return text + std::string(static_cast<std::size_t>(std::max(0, width - length(text))), ' ');
}

Color nameColor(const Palette &palette) {
  return palette.theme == Theme::dark ? Color::teal : Color::darkTeal;
}

Models::Row row(const Model &model, const RunnerRegistry &registry) {
  Models::Row row{ModelSummary::of(model)};
  row.ships = model.ships();
  row.runnableHere = registry.find(model.id) != nullptr;
  return row;
}

} // namespace

Models Models::from(const ParsedArguments &arguments) {
  Models command;
  if (auto text = arguments.value("group"))
    command.group = catalog::groupFromText(*text);
  command.all = arguments.flag("all");
  command.options = GlobalOptions::from(arguments);
  return command;
}

std::vector<Model> Models::selected(const RunnerRegistry &registry) const {
  std::vector<Model> models;
  for (const Model &model : catalog::Manifest::shared().byID()) {
    if (group && catalog::groupOf(model) != *group)
      continue;
    // Without --all a model stays only if it has a runner, so `tag` gives no reason for anything
    // in the short list.
    if (!all && !registry.find(model.id))
      continue;
    models.push_back(model);
  }
  return models;
}

// The first matching reason wins, so the order matters: a runner outranks everything, then a model
// that does not ship is a closed beta even if the registry also lists it. The registry's own texts
// for excluded and unavailable ids come next, and the last line catches ids it says nothing about.
std::optional<std::string> Models::tag(const Model &model, const RunnerRegistry &registry) {
  if (registry.find(model.id))
    return std::nullopt;
  if (!model.ships())
    return "closed beta";
  if (const auto found = registry.excluded().find(model.id); found != registry.excluded().end())
    return found->second;
  if (const auto found = registry.unavailable().find(model.id);
      found != registry.unavailable().end())
    return found->second;
  return "not in the CLI yet";
}

void Models::run(const RunnerRegistry &registry) const {
  const Output out(options);
  const std::vector<Model> models = selected(registry);
  if (out.json) {
    std::vector<Row> rows;
    for (const Model &model : models)
      rows.push_back(row(model, registry));
    out.emit(rows);
    return;
  }
  Brand::header(out);
  const Palette palette = Palette::resolve(options.noColor, options.json);
  int idWidth = 0;
  for (const Model &model : models)
    idWidth = std::max(idWidth, length(model.id));
  const int width = std::min(Terminal::columns(), 100);
  const std::string indent(static_cast<std::size_t>(idWidth + 2), ' ');
  // Summaries wrap in what remains beside the id column and its two-space gap, but never below 24.
  // With a longest id of 7, a 120-column terminal is capped at 100 and leaves 91; a 20-column one
  // would leave 11 and gets 24.
  const int wrapWidth = std::max(width - idWidth - 2, 24);
  const Color note = palette.dim();

  for (const Model &model : models) {
    const std::optional<std::string> why = tag(model, registry);
    const std::vector<std::string> summary = wrap(model.summary, wrapWidth);
    std::vector<std::string> lines;
    // Padding comes before painting, because `length` would otherwise count the color codes too
    // and the summaries would not line up.
    const std::string id = padded(model.id, idWidth);
    lines.push_back((why ? id : palette.bold(palette.paint(nameColor(palette), id))) + "  " +
                    summary.front());
    for (std::size_t i = 1; i < summary.size(); ++i)
      lines.push_back(indent + summary[i]);
    if (why)
      lines.push_back(indent + *why);
    // A model that cannot run is dimmed line by line, which is why its id was left unpainted
    // above.
    for (const std::string &line : lines)
      out.line(why ? palette.paint(note, line) : line);
  }
  out.line("");

  const std::string &inv = Invocation::name();
  std::vector<std::pair<std::string, std::string>> hints;
  if (!all)
    hints.emplace_back(inv + " models --all", "the whole catalog");
  hints.emplace_back(inv + " info <model>", "the model's card");
  hints.emplace_back(inv + " <model>", "run it");
  int commandWidth = 0;
  for (const auto &[command, does] : hints)
    commandWidth = std::max(commandWidth, length(command));
  // Leaves four spaces between the longest command and its description.
  commandWidth += 4;
  for (const auto &[command, does] : hints)
    out.line(palette.paint(note, padded(command, commandWidth) + does));
}

Search Search::from(const ParsedArguments &arguments) {
  return Search{arguments.value("query").value_or(""), GlobalOptions::from(arguments)};
}

std::vector<Model> Search::hits() const {
  const std::string needle = lowercased(query);
  std::vector<Model> hits;
  // An empty needle is found in every string, so without this return an empty query would match
  // the whole catalog.
  if (needle.empty())
    return hits;
  for (const Model &model : catalog::Manifest::shared().byID()) {
    // The fields are joined with single spaces, so a query containing a space can also match
    // across the end of one field and the start of the next.
    std::string haystack = model.id + " " + model.name + " " + model.tagline + " " + model.summary +
                           " " + model.category;
    for (const std::string &tag : model.hub.tags)
      haystack += " " + tag;
    if (lowercased(haystack).find(needle) != std::string::npos)
      hits.push_back(model);
  }
  return hits;
}

void Search::run() const {
  const Output out(options);
  const std::vector<Model> found = hits();
  if (out.json) {
    std::vector<Hit> documents;
    for (const Model &model : found)
      documents.push_back({model.id, model.name, model.tagline, model.summary});
    out.emit(documents);
    return;
  }
  const Palette palette = Palette::resolve(options.noColor, options.json);
  if (found.empty()) {
    out.line("No model matches " + palette.bold(query) + ".");
    out.note("`velkor models --all` lists the whole catalog.");
    return;
  }
  out.line("");
  for (const Model &model : found) {
    out.line(palette.bold(palette.paint(nameColor(palette), model.id)));
    out.line("  " + model.tagline);
  }
  out.note(std::to_string(found.size()) + " of " +
           std::to_string(catalog::Manifest::shared().models.size()) + " models match.");
}

void to_json(nlohmann::json &json, const Models::Row &row) {
  // This assignment replaces the whole value, so the summary fields have to be added after it.
  json = {{"ships", row.ships}, {"runnableHere", row.runnableHere}};
  addSummary(json, row);
}

void to_json(nlohmann::json &json, const Search::Hit &hit) {
  json = {{"id", hit.id}, {"name", hit.name}, {"tagline", hit.tagline}, {"summary", hit.summary}};
}

} // namespace vkl
