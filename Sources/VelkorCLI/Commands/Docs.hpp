#pragma once

#include "VelkorCLI/GlobalOptions.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

class ParsedArguments;
struct Output;
struct Palette;

// `velkor docs [page]`: the documentation pages compiled into the program.
struct Docs {
  struct Page {
    std::string_view name;
    std::string_view markdown;
  };

  std::optional<std::string> page;
  GlobalOptions options;

  // The 13 pages in their fixed order, each without a final newline.
  static const std::vector<Page> &table();
  // The page named exactly `name`, or null.
  static const Page *find(std::string_view name);
  // The rest of the first line that begins with "# ", or "".
  static std::string title(std::string_view markdown);
  // "index, agents, …, codex": the page names in table order.
  static std::string names();

  // The terminal form of a page: fence lines in the note grey, headings bold, each line through
  // `out.line`, so runs of empty lines shrink to one and none shows at either end.
  static void print(std::string_view markdown, const Output &out, const Palette &palette);

  static Docs from(const ParsedArguments &arguments);
  // An unknown page is a ValidationError "No page named <name>. Pages: <names>."
  void run() const;
};

} // namespace vkl
