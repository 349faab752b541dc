/*
 * Shows step values as plain text lines or writes them to files. runFor hands out the run for
 * view, table or folder; each reads its inputs and settings from the StepRun, acts on the FlowRun
 * behind run.context and returns no outputs of its own. view and table call show with a value and
 * its text, which comes from lines or align, while folder has FolderWriter write the value and
 * then records the paths. A missing value ends view and folder early, and a table with nothing
 * present only leaves a remark.
 */
#include "VelkorFlows/OutputSteps.hpp"

#include "Regex/Regex.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/FolderWriter.hpp"

#include <algorithm>

namespace vkl::flows {

namespace {

// Added after the padding, so even the widest cell of a column stays two spaces clear of the next
// one.
constexpr std::string_view kColumnGap = "  ";

bool isTrailingBlank(char c) { return c == ' ' || c == '\t'; }

// `displayWidth`, without its break iterator for ASCII: each byte is a character of width 1,
// but a carriage return and line feed together make one. A table of many rows asks this of
// every cell, and building the iterator costs more than the cell.
int cellWidth(std::string_view text) {
  // In UTF-8 a byte with its top bit set is part of a non-ASCII character, so one such byte rules
  // out counting bytes.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
    return displayWidth(text);
  int width = static_cast<int>(text.size());
  // "a\r\nb" has four bytes and one pair, so its width is 3. The search resumes two bytes on, past
  // the pair just counted.
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos;
       at = text.find("\r\n", at + 2))
    --width;
  return width;
}

} // namespace

// Lays the rows out in two passes, since no line can be padded before every row has been measured.
// `cells` is therefore called twice for each row and must give the same cells both times, or the
// stored widths no longer match the text.
void OutputSteps::align(std::size_t rows,
                        const std::function<std::span<const std::string_view>(std::size_t)> &cells,
                        const std::function<void(std::size_t, std::string_view)> &line) {
  std::vector<int> widths;
  // Every cell's width, row after row, so that no cell is measured twice.
  std::vector<int> measured;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const std::string_view> row = cells(r);
    // Rows may differ in length; a longer row adds columns, which start at width 0.
    if (row.size() > widths.size())
      widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) {
      measured.push_back(cellWidth(row[c]));
      widths[c] = std::max(widths[c], measured.back());
    }
  }
  // Moves on by one for each cell of the second pass, in the order the first pass stored the
  // widths.
  auto width = measured.begin();
  std::string laid;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const std::string_view> row = cells(r);
    laid.clear();
    for (std::size_t c = 0; c < row.size(); ++c, ++width) {
      if (c > 0)
        laid += kColumnGap;
      laid += row[c];
      // With rows {"a", "bb"} and {"ccc", "d"} the first column is 3 wide, so "a" gets 2 spaces of
      // padding and then the gap, giving "a    bb" above "ccc  d".
      if (c + 1 < row.size())
        laid.append(static_cast<std::size_t>(widths[c] - *width), ' ');
    }
    // Empty cells at the end of a row leave padding and gaps behind, and this takes them off along
    // with blanks that end the last cell itself.
    while (!laid.empty() && isTrailingBlank(laid.back()))
      laid.pop_back();
    line(r, laid);
  }
}

std::vector<std::string> OutputSteps::align(const std::vector<std::vector<std::string>> &rows) {
  std::vector<std::string_view> views;
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  align(
      rows.size(),
      [&](std::size_t r) {
        // One buffer serves all rows, so a span is good only until the next call; the layout holds
        // one row at a time.
        views.assign(rows[r].begin(), rows[r].end());
        return std::span<const std::string_view>(views);
      },
      [&](std::size_t, std::string_view line) { lines.emplace_back(line); });
  return lines;
}

} // namespace vkl::flows

namespace vkl::flows {
namespace {

std::string replaceLineFeeds(std::string text) {
  for (char &c : text)
    if (c == '\n')
      c = ' ';
  return text;
}

// A position of a list, or a table cell: a gap empty, a path itself, a scalar on one line, a
// structure as compact JSON.
std::string oneLine(const Value::Item &item) {
  // A gap must be caught before the item is dereferenced below.
  if (!item)
    return "";
  if (const std::string *path = item->ifPath())
    return *path;
  switch (item->which()) {
  case Value::Case::text:
  case Value::Case::number:
  case Value::Case::boolean:
    return replaceLineFeeds(item->asText());
  default:
    return item->json(false);
  }
}

// Keeps empty pieces: "a\n\nb" gives "a", "" and "b", and a text without a line feed gives one
// line, even when it is empty.
std::vector<std::string> cutAtLineFeeds(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos)
      return out;
    start = end + 1;
  }
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Treats a value that is not a list as a list of one, so table can handle both alike. Gaps in a
// list stay in place.
std::vector<Value::Item> positions(const Value &value) {
  if (const auto *items = value.ifItems())
    return *items;
  return {value};
}

StepOutputs view(const StepRun &run) {
  const auto value = run.inputs.find("value");
  if (value == run.inputs.end())
    return {};
  FlowRun &flow = run.context->run();
  // Both the value shown and its lines come from what keep returns, not from the raw input.
  const Value kept = FolderWriter::keep(value->second, flow);
  flow.show(run.context->step().id, kept, OutputSteps::lines(kept));
  return {};
}

// Splits the `columns` setting at commas. "Name,,Age" gives two names, while "Name, ,Age" gives
// three, the middle one empty, which leaves the second header as it was.
std::vector<std::string> columnNames(const std::map<std::string, Param> &params) {
  std::string setting;
  if (const auto found = params.find("columns"); found != params.end())
    setting = found->second.string().value_or("");
  std::vector<std::string> names;
  std::size_t start = 0;
  // `start` ends one past the size, because the last piece has no comma after it.
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    if (comma == std::string::npos)
      comma = setting.size();
    std::string_view piece(setting.data() + start, comma - start);
    // Empty pieces are dropped before trimming, so " " keeps its place as a default name.
    if (!piece.empty()) {
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
        piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
        piece.remove_suffix(1);
      names.emplace_back(piece);
    }
    start = comma + 1;
  }
  return names;
}

StepOutputs table(const StepRun &run) {
  // Fixes the column order as a, b, c, whatever order the inputs were connected in.
  std::vector<std::pair<std::string, Value>> connected;
  for (const char *id : {"a", "b", "c"})
    if (const auto found = run.inputs.find(id); found != run.inputs.end())
      connected.emplace_back(id, found->second);
  bool anything = false;
  for (const auto &[_, value] : connected)
    anything = anything || !value.present().empty();
  if (!anything) {
    run.context->setRemark("nothing to show");
    return {};
  }
  std::vector<std::string> header;
  std::vector<std::vector<Value::Item>> rows;
  // Records become rows only when a single input is connected and each of its positions is a
  // record or a gap; otherwise each input becomes a column.
  const auto recordLayout = [&] {
    if (connected.size() != 1)
      return false;
    const std::vector<Value::Item> all = positions(connected.front().second);
    if (all.empty())
      return false;
    for (const Value::Item &item : all)
      if (item && item->which() != Value::Case::record)
        return false;
    return true;
  };
  if (recordLayout()) {
    // The gaps that recordLayout lets through are left out here, so every entry can be read as a
    // record.
    const std::vector<Value> records = connected.front().second.present();
    // Headers follow the order in which keys first appear: records with keys x, y and then y, z
    // give x, y, z.
    for (const Value &record : records)
      for (const auto &[key, _] : *record.ifRecord())
        if (std::find(header.begin(), header.end(), key) == header.end())
          header.push_back(key);
    for (const Value &record : records) {
      std::vector<Value::Item> row;
      for (const std::string &key : header)
        row.push_back(record[key]);
      rows.push_back(std::move(row));
    }
  } else {
    std::vector<std::vector<Value::Item>> columns;
    std::size_t length = 0;
    for (const auto &[id, value] : connected) {
      header.push_back(id);
      columns.push_back(positions(value));
      length = std::max(length, columns.back().size());
    }
    // Shorter columns are filled with gaps: with 3 positions in a and 1 in b there are 3 rows, and
    // b is empty in the last two.
    for (std::size_t r = 0; r < length; ++r) {
      std::vector<Value::Item> row;
      for (const auto &column : columns)
        row.push_back(r < column.size() ? column[r] : std::nullopt);
      rows.push_back(std::move(row));
    }
  }
  // Renaming waits until the rows are built, because the record layout looks cells up by their
  // original keys. Surplus names are ignored, so the header keeps its size and still matches each
  // row.
  const std::vector<std::string> names = columnNames(run.params);
  for (std::size_t i = 0; i < names.size() && i < header.size(); ++i)
    if (!names[i].empty())
      header[i] = names[i];
  std::vector<Value::Item> shown;
  std::vector<std::vector<std::string>> cells{header};
  for (const auto &row : rows) {
    std::vector<Value::Field> fields;
    std::vector<std::string> line;
    for (std::size_t c = 0; c < header.size(); ++c) {
      // A gap becomes an empty text in the record, so each record shown has a field for each
      // column.
      fields.emplace_back(header[c], row[c] ? *row[c] : Value::text(""));
      line.push_back(oneLine(row[c]));
    }
    shown.push_back(Value::record(std::move(fields)));
    cells.push_back(std::move(line));
  }
  run.context->run().show(run.context->step().id, Value::list(std::move(shown)),
                          OutputSteps::align(cells));
  return {};
}

// Off for false, 0, or a text other than true, yes or 1 in any letter case; on otherwise.
bool switchedOn(const std::map<std::string, Param> &params) {
  const auto found = params.find("auto");
  if (found == params.end())
    return true;
  const Param &setting = found->second;
  // Param::boolean reads a text and Param::number a number without ever coming back empty here, so
  // the dereference below holds. Null, lists and objects leave the step on.
  switch (setting.which()) {
  case Param::Case::boolean:
  case Param::Case::string:
    return setting.boolean().value_or(true);
  case Param::Case::number:
    return *setting.number() != 0;
  default:
    return true;
  }
}

StepOutputs folder(const StepRun &run) {
  if (!switchedOn(run.params))
    return {};
  const auto value = run.inputs.find("value");
  if (value == run.inputs.end())
    return {};
  std::string name = "result";
  if (const auto found = run.params.find("name"); found != run.params.end())
    name = found->second.string().value_or("result");
  const auto a = run.inputs.find("a");
  // Matches a placeholder for `a` with or without blanks inside the braces. When the name needs
  // `a` and that input is absent, nothing is written.
  static const Pattern usesA(R"(\{\{\s*a\s*\}\})");
  if (a == run.inputs.end() && usesA.contains(name))
    return {};
  // Only the first present value of `a` goes into the file name; it stays empty when `a` is absent
  // or has no present value.
  std::optional<Value> first;
  if (a != run.inputs.end())
    if (const std::vector<Value> present = a->second.present(); !present.empty())
      first = present.front();
  FlowRun &flow = run.context->run();
  std::string setting;
  if (const auto found = run.params.find("folder"); found != run.params.end())
    setting = found->second.string().value_or("");
  const std::string target = FolderWriter::resolve(setting, flow.outputRoot());
  const std::vector<std::string> written = FolderWriter::write(
      value->second, target, FolderWriter::fileName(name, first, flow.firstInput()),
      flow.options().force, flow.inputs());
  // Paths are recorded only after write has returned, so the flow lists none if it throws.
  for (const std::string &path : written)
    flow.recordWritten(path);
  return {};
}

} // namespace

std::vector<std::string> OutputSteps::lines(const Value &value) {
  if (value.ifPath() != nullptr)
    return {*value.ifPath()};
  // Each position gives exactly one line, gaps included, so line numbers follow list positions.
  if (const auto *items = value.ifItems()) {
    std::vector<std::string> out;
    for (const Value::Item &item : *items)
      out.push_back(oneLine(item));
    return out;
  }
  if (value.which() == Value::Case::record)
    return cutAtLineFeeds(value.json(true));
  std::string_view text;
  // `text` is a view into this string, which must therefore outlive the cutting below.
  const std::string whole = value.asText();
  text = whole;
  // Only line breaks at the two ends go: "\na\n\nb\n" gives "a", "" and "b", with the inner empty
  // line kept.
  while (!text.empty() && isLineBreak(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isLineBreak(text.back()))
    text.remove_suffix(1);
  return cutAtLineFeeds(text);
}

// The names must match exactly, letter case included, so a caller has to test the result before
// calling it.
StepFunction OutputSteps::runFor(std::string_view type) {
  if (type == "view")
    return view;
  if (type == "table")
    return table;
  if (type == "folder")
    return folder;
  return {};
}

} // namespace vkl::flows
