/*
 * Writes results, notes and hints to standard output, as text or as JSON. A JSON document is
 * either printed at once or, when a batch is set, collected there. Text goes through the
 * process-wide Spacing, which puts a blank line between blocks of different kinds, so callers open
 * a block before writing to it. Notes and hints appear only on a terminal, and neither in JSON nor
 * in quiet mode.
 */
#include "VelkorCLI/Output/Output.hpp"

#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Invocation.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "JSON/JSON.hpp"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace vkl {

namespace {

constexpr const char *kEncodingFailure = "could not encode the result";
constexpr int kNoteMaxColumns = 100;
constexpr int kHintMaxColumns = 110;
constexpr int kHintMinDescription = 24;

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int characterCount(std::string_view text) { return static_cast<int>(characters(text).size()); }

nlohmann::json encoded(const AnyEncodable &document) {
  try {
    return document.encodeInto();
  } catch (const nlohmann::json::exception &) {
    throw RunError(kEncodingFailure);
  }
}

} // namespace

std::string emittedText(const nlohmann::json &document) {
  try {
    return writeJSON(document, JSONWriteOptions{.pretty = true, .escapeSlashes = false});
  } catch (const JSONEncodingError &) {
    throw RunError(kEncodingFailure);
  }
}

void Batch::append(AnyEncodable document) {
  // Checked now, so a document that cannot be written fails its own input, not the array.
  const nlohmann::json json = encoded(document);
  // The text is thrown away; the call is made for the error it raises on a document that cannot be
  // written.
  emittedText(json);
  std::lock_guard guard(lock_);
  items_.push_back(AnyEncodable::of(json));
}

std::vector<AnyEncodable> Batch::items() const {
  std::lock_guard guard(lock_);
  return items_;
}

Spacing &Spacing::shared() {
  static Spacing spacing;
  return spacing;
}

// Prints the blank line before a block, never after one, so output does not start or end with a
// stray gap. Result, result, note gives one blank line, before the note. A requested gap also
// separates two blocks of the same kind, and several requests in a row still give one line.
void Spacing::open(Block block) {
  std::lock_guard guard(lock_);
  if (last_ && (pending_ || *last_ != block))
    writeOut("\n");
  last_ = block;
  pending_ = false;
}

void Spacing::requestGap() {
  std::lock_guard guard(lock_);
  pending_ = true;
}

void Spacing::reset() {
  std::lock_guard guard(lock_);
  last_.reset();
  pending_ = false;
}

void Output::emitEncodable(const AnyEncodable &document) const {
  if (batch) {
    batch->append(document);
    return;
  }
  const std::string text = emittedText(encoded(document)) + "\n";
  writeOut(text);
}

void Output::emitJSONText(const std::function<std::string()> &write) const {
  std::string text;
  try {
    text = write();
  } catch (const JSONEncodingError &) {
    throw RunError(kEncodingFailure);
  }
  // The finished text is parsed back, because a batch holds documents, not text.
  if (batch) {
    batch->append(AnyEncodable::of(nlohmann::json::parse(text)));
    return;
  }
  text += '\n';
  writeOut(text);
}

void Output::line(std::string_view text) const {
  if (json)
    return;
  // An empty line only requests a gap, so it prints nothing unless another block follows.
  if (text.empty()) {
    Spacing::shared().requestGap();
    return;
  }
  Spacing::shared().open(Spacing::Block::result);
  writeOut(indent + std::string(text) + "\n");
}

void Output::text(std::string_view text) const {
  if (text.empty())
    return;
  Spacing::shared().open(Spacing::Block::result);
  // Written as given, not copied: a block can be many megabytes.
  writeOut(text);
  if (text.back() != '\n')
    writeOut("\n");
}

void Output::note(std::string_view text) const {
  if (json || quiet || !stdoutIsTerminal())
    return;
  // Trimmed before the block is opened, so a note of line breaks alone leaves no gap behind.
  text = trimLineBreaks(text);
  if (text.empty())
    return;
  Spacing::shared().open(Spacing::Block::note);
  const Palette palette = Palette::resolve(noColor, json);
  const int width = std::min(Terminal::columns(), kNoteMaxColumns) - characterCount(indent);
  std::string printed;
  for (const std::string &row : wrap(text, width))
    printed += indent + palette.paint(palette.dim(), row) + "\n";
  writeOut(printed);
}

void Output::hints(const std::vector<Hint> &rows) const {
  if (json || quiet || !stdoutIsTerminal() || rows.empty())
    return;
  const Palette palette = Palette::resolve(noColor, json);
  const bool dark = palette.theme == Theme::dark;
  const Color commandColor = Color::hex(dark ? "#9AA5A1" : "#57606A");
  const Color describeColor = Color::hex(dark ? "#6E7975" : "#9AA1A5");

  std::vector<std::string> commands;
  int widest = 0;
  for (const Hint &row : rows) {
    commands.push_back(Invocation::name() + " " + row.command);
    widest = std::max(widest, displayWidth(commands.back()));
  }
  // The 4 covers the two spaces before and after the command column. With 80 columns, no indent
  // and a widest command of 30, descriptions get 46 columns; at 70 only 6 would remain, so the
  // minimum of 24 applies and the row may run past the edge.
  const int describeWidth =
      std::max(kHintMinDescription, std::min(Terminal::columns(), kHintMaxColumns) -
                                        characterCount(indent) - widest - 4);
  Spacing::shared().open(Spacing::Block::hints);
  std::string printed;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto lines = wrap(rows[i].does, describeWidth);
    for (size_t k = 0; k < lines.size(); ++k) {
      // Only the first wrapped row shows the command; later rows get blanks of equal width, so the
      // description stays in its column. Padding goes in before painting, so color codes do not
      // count toward the width.
      const std::string cell =
          k == 0 ? commands[i] + std::string(widest - displayWidth(commands[i]), ' ')
                 : std::string(widest, ' ');
      printed += indent + "  " + palette.paint(commandColor, cell) + "  " +
                 palette.paint(describeColor, lines[k]) + "\n";
    }
  }
  writeOut(printed);
}

void Brand::header(const Output &out) {
  const Palette palette = Palette::resolve(out.noColor, out.json);
  if (!palette.enabled || out.quiet)
    return;
  const Color name = palette.theme == Theme::light ? Color::ink : Color::cream;
  // Asks for a gap, which vanishes when nothing has been printed yet.
  out.line("");
  out.line(palette.mark("\u2731") + " " + palette.bold(palette.paint(name, "Velkor Labs")) + "  " +
           palette.paint(palette.dim(), slogan));
  out.line("");
}

} // namespace vkl
