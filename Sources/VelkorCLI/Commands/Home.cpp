/*
 * Prints the start page: model verbs grouped by the input they take, then flows, a chaining
 * example, help and the version. verbs builds the entries from the command tree and the registry,
 * so a verb shows up when the tree has the command and the registry has a runner of that name. The
 * left column's width is settled before the first row, because the sections share it. With JSON,
 * the entries alone are emitted.
 */
#include "VelkorCLI/Commands/Home.hpp"

#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Catalog/UpdateCheck.hpp"
#include "VelkorCLI/Catalog/Version.hpp"
#include "VelkorCLI/Commands/CommandTree.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Invocation.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vkl {
namespace {

struct Section {
  const char *heading;
  std::vector<RunInputKind> kinds;
};

// A kind that has its own placeholder has to be listed here too, or its verbs would appear in the
// JSON but not on the text page.
const std::array<Section, 3> kSections = {{
    {"Text", {RunInputKind::text}},
    {"Recordings", {RunInputKind::file}},
    {"Photos and video", {RunInputKind::image, RunInputKind::visual}},
}};

// The second command is written out again in run, where it sets the smallest column width, so
// change both together.
const std::array<std::pair<const char *, const char *>, 2> kFlowRows = {{
    {"flow templates", "ready-made flows to run or copy"},
    {"flow run <template> <files>", "several models on your files in one command"},
}};

const std::array<std::pair<const char *, const char *>, 4> kHelpRows = {{
    {"models", "the models on this machine, --all for the catalog"},
    {"info <model>", "a model's card"},
    {"docs", "the docs, offline; docs pipelines for how commands fit"},
    {"--help", "every command and flag"},
}};

Color headingGrey(const Palette &palette) {
  return Color::hex(palette.theme == Theme::dark ? "#6E7975" : "#9AA1A5");
}

// Returned as int because the width sums subtract and may fall below zero, where an unsigned type
// would wrap around to a huge number.
int length(std::string_view text) { return static_cast<int>(characters(text).size()); }

// The page's two-column rows: the left text padded on its plain form to `width`, then the
// description wrapped at `wrapWidth`, further lines under the description column.
class Rows {
public:
  Rows(const Output &out, int width, int wrapWidth)
      : out_(out), width_(width), wrapWidth_(wrapWidth) {}

  // Padding is measured on plain, since styled may hold colour codes that take up no columns. Both
  // have to show the same text, or the descriptions will not line up.
  template <class Paint>
  void row(const std::string &plain, const std::string &styled, const std::string &does,
           const Paint &paint) const {
    const std::vector<std::string> lines = wrap(does, wrapWidth_);
    // A left text wider than the column gets no padding; a negative count cast to size_t would ask
    // for an enormous string.
    const std::string padding(static_cast<std::size_t>(std::max(0, width_ - length(plain))), ' ');
    // front() relies on wrap returning at least one line, even for an empty description.
    out_.line("  " + paint(styled + padding + "  " + lines.front()));
    const std::string under(static_cast<std::size_t>(width_ + 2), ' ');
    for (std::size_t i = 1; i < lines.size(); ++i)
      out_.line("  " + paint(under + lines[i]));
  }

private:
  // Kept as a reference, so the Output has to outlive this object.
  const Output &out_;
  int width_;
  int wrapWidth_;
};

} // namespace

std::string Home::placeholder(RunInputKind kind) {
  switch (kind) {
  case RunInputKind::text:
    return "\"<text>\"";
  case RunInputKind::file:
    return "<file>";
  case RunInputKind::image:
    return "<image>";
  case RunInputKind::visual:
    return "<photo or video>";
  }
  return "<file>";
}

std::vector<Home::Entry> Home::verbs(const RunnerRegistry &registry) {
  std::vector<Entry> entries;
  for (const CommandDefinition &command : velkorCommand().subcommands) {
    if (command.name.empty())
      continue;
    const ModelRunner *runner = registry.find(command.name);
    if (!runner)
      continue;
    entries.push_back({command.name, placeholder(runner->inputKind()), command.abstract});
  }
  return entries;
}

void Home::run(const RunnerRegistry &registry) const {
  const Output out(options);
  const std::vector<Entry> entries = verbs(registry);
  if (out.json) {
    out.emit(entries);
    return;
  }
  Brand::header(out);
  const Palette palette = Palette::resolve(options.noColor, options.json);
  const std::string &inv = Invocation::name();
  const Color heading = headingGrey(palette);
  const Color note = palette.dim();

  // Starts from the longest flow row, and the loops raise it for the model and help rows. With the
  // name "velkor" this text is 34 characters, so if nothing is longer, width becomes 36.
  int widest = length(inv + " flow run <template> <files>");
  for (const Entry &entry : entries)
    widest = std::max(widest, length(inv + " " + entry.command + " " + entry.input));
  for (const auto &[command, does] : kHelpRows)
    widest = std::max(widest, length(inv + " " + command));
  const int width = widest + 2;
  const int columns = std::min(Terminal::columns(), 110);
  // Subtracts the indent of 2, the left column and the gap of 2. With a width of 36, 80 columns
  // leave 40 for the description, and 200 columns are first capped at 110 and leave 70. It does
  // not go below 24, so on a very narrow terminal rows can run past the edge.
  const Rows rows(out, width, std::max(columns - 2 - width - 2, 24));
  const auto plain = [](const std::string &text) { return text; };
  const auto noted = [&](const std::string &text) { return palette.paint(note, text); };

  for (const Section &section : kSections) {
    // These point into entries, which is const and outlives the loop. Rows follow the order of
    // entries, so image and visual verbs can be mixed within their section.
    std::vector<const Entry *> matching;
    for (const Entry &entry : entries)
      for (RunInputKind kind : section.kinds)
        if (entry.input == placeholder(kind))
          matching.push_back(&entry);
    if (matching.empty())
      continue;
    out.line(palette.paint(heading, section.heading));
    for (const Entry *entry : matching)
      rows.row(inv + " " + entry->command + " " + entry->input,
               inv + " " + palette.model(entry->command) + " " +
                   palette.paint(heading, entry->input),
               entry->does, plain);
    out.line("");
  }

  out.line(palette.paint(heading, "Flows"));
  for (const auto &[command, does] : kFlowRows)
    rows.row(inv + " " + command, inv + " " + command, does, noted);
  out.line("");

  out.line(palette.paint(heading, "Chain"));
  out.line("  " + inv + " " + palette.model("sayla") + " talk.mp4 --json | " + inv + " " +
           palette.model("snippa") + " talk.mp4 --transcript -");
  out.line("  " + palette.paint(note, "transcribe once, then cut"));
  out.line("");

  out.line(palette.paint(heading, "Help"));
  for (const auto &[command, does] : kHelpRows)
    rows.row(inv + " " + command, inv + " " + command, does, noted);
  out.line("");

  out.line(palette.paint(heading, inv + " " + catalog::Version::current() + ", velkor-core " +
                                      catalog::Manifest::shared().sdkVersion));
  // The JSON branch has returned by now, so the update notice is asked for on the text page alone.
  if (const auto notice = catalog::UpdateCheck::notice(palette.enabled))
    out.line(palette.paint(heading, *notice));
  out.line("");
}

void to_json(nlohmann::json &json, const Home::Entry &entry) {
  json = {{"command", entry.command}, {"does", entry.does}, {"input", entry.input}};
}

} // namespace vkl
