/*
 * Prints a documentation page from the built-in table, or describes the pages as JSON. run looks
 * the name up first and throws before any output when there is no match. Both title and print work
 * on the pieces made by lines, which are views into the page text and not copies.
 */
#include "VelkorCLI/Commands/Docs.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <nlohmann/json.hpp>

namespace vkl {
namespace {

// Empty lines are kept: "a\n\nb" gives "a", "" and "b", and empty text gives one empty piece. The
// views stay valid just as long as the storage behind text.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos)
      return pieces;
    start = end + 1;
  }
}

} // namespace

const Docs::Page *Docs::find(std::string_view name) {
  for (const Page &page : table())
    if (page.name == name)
      return &page;
  return nullptr;
}

std::string Docs::title(std::string_view markdown) {
  for (std::string_view line : lines(markdown))
    if (line.starts_with("# "))
      return std::string(line.substr(2));
  return "";
}

std::string Docs::names() {
  std::string text;
  for (const Page &page : table())
    text += (text.empty() ? "" : ", ") + std::string(page.name);
  return text;
}

Docs Docs::from(const ParsedArguments &arguments) {
  return Docs{arguments.value("page"), GlobalOptions::from(arguments)};
}

void Docs::run() const {
  // find compares exactly, so lowercasing here lets "Agents" match a page named agents; names in
  // the table have to be lower case to be reachable.
  const std::string requested = page ? lowercased(*page) : "index";
  const Page *found = find(requested);
  if (!found)
    throw ValidationError("No page named " + requested + ". Pages: " + names() + ".");
  const Output out(options);
  if (out.json) {
    // Without a page, JSON gives a list of names and titles, while the text form prints the index
    // page.
    if (page) {
      out.emit(nlohmann::json{{"name", std::string(found->name)},
                              {"title", title(found->markdown)},
                              {"markdown", std::string(found->markdown)}});
    } else {
      nlohmann::json listing = nlohmann::json::array();
      for (const Page &each : table())
        listing.push_back({{"name", std::string(each.name)}, {"title", title(each.markdown)}});
      out.emit(listing);
    }
    return;
  }
  print(found->markdown, out, Palette::resolve(options.noColor, options.json));
}

void Docs::print(std::string_view markdown, const Output &out, const Palette &palette) {
  bool fenced = false;
  for (std::string_view line : lines(markdown)) {
    // Fences are tested first, so a line starting with # inside a code block prints plain and not
    // as a bold heading.
    if (line.starts_with("```")) {
      out.line(palette.paint(palette.dim(), line));
      fenced = !fenced;
    } else if (fenced || !line.starts_with("#")) {
      out.line(line);
    } else {
      out.line(palette.bold(line));
    }
  }
}

} // namespace vkl
