/*
 * Runs the steps that route, combine, format and convert values, each as a function from a StepRun
 * to a map of named outputs. A table pairs the type names with these functions, and the public
 * lookups read that table. Streams are matched by position, so gaps are carried along instead of
 * closed, and an output with nothing to give is mostly left out. Settings that name no known
 * choice raise a StepError listing the choices. Converting is the one step that creates files: it
 * picks a format, then hands each value to the writer, which places the result in scratch space.
 */
#include "VelkorFlows/LogicSteps.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorFlows/FolderWriter.hpp"

#include "Regex/Regex.hpp"
#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorFlows/Condition.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/Internal/NumberText.hpp"
#include "VelkorFlows/ListOp.hpp"
#include "VelkorFlows/Placeholders.hpp"
#include "VelkorRunners/Pictures.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace vkl::flows {

namespace {

using Params = std::map<std::string, Param>;
using Items = std::vector<Value::Item>;

// The text form of a setting. An absent setting gives `absent`; one without a text form (an
// array, an object, a null) gives `formless`.
std::string textSetting(const Params &params, const std::string &key, const std::string &absent,
                        const std::string &formless) {
  const auto found = params.find(key);
  if (found == params.end())
    return absent;
  return found->second.string().value_or(formless);
}

std::optional<Value> input(const StepRun &run, const std::string &port) {
  const auto found = run.inputs.find(port);
  return found == run.inputs.end() ? std::nullopt : std::optional<Value>(found->second);
}

// A collection input's items, gaps included; any other value as its only item; no value none.
std::optional<Items> listInput(const StepRun &run, const std::string &port) {
  const auto value = input(run, port);
  if (!value)
    return std::nullopt;
  if (const Items *items = value->ifItems())
    return *items;
  return Items{*value};
}

// Names the accepted choices in the house's list phrase: "a, b, or c".
template <std::size_t N> std::string choices(const std::array<std::string_view, N> &names) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    // Two names take no comma, "txt or md", while three or more take one before the "or" as well.
    if (i > 0)
      text += N > 2 ? ", " : " ";
    if (i + 1 == N && N > 1)
      text += "or ";
    text += names[i];
  }
  return text;
}

// The names of every case of an enumeration whose last case is `Last`.
template <auto Last, typename Case = decltype(Last),
          std::size_t N = static_cast<std::size_t>(Last) + 1>
std::array<std::string_view, N> namesOf() {
  // Works only for enumerations counted from 0 without holes, whose `textValue` can be found here.
  // `Last` must stay the final case, or the names after it go missing from the error texts.
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i)
    names[i] = textValue(static_cast<Case>(i));
  return names;
}

// -- if ---------------------------------------------------------------------------------------

StepOutputs runIf(const StepRun &run) {
  const std::string op = textSetting(run.params, "op", "equals", "equals");
  // The setting is checked before the input is looked at, so an unknown op fails the step even
  // when no value arrives.
  const auto condition = conditionFrom(op);
  if (!condition)
    throw StepError("op is " + choices(namesOf<Condition::empty>()) + ", not " + op + ".");
  const std::string operand = textSetting(run.params, "operand", "", "");
  const auto value = input(run, "value");
  if (!value)
    return {};
  // Without a `test` input the value is tested against itself, so a stream then has each item
  // tested on its own.
  const std::optional<Value> test = input(run, "test").value_or(*value);

  StepOutputs outputs;
  // Anything but a stream, a list included, goes whole to one side after a single test.
  if (value->which() != Value::Case::stream) {
    outputs.emplace(flows::test(*condition, test, operand) ? "yes" : "no", *value);
    return outputs;
  }
  const Items &items = *value->ifItems();
  // Set only when the test is a stream, giving one verdict per position. A single test value is
  // judged once, into `whole`, and that verdict holds for each item.
  const Items *tests = test->which() == Value::Case::stream ? test->ifItems() : nullptr;
  const bool whole = tests == nullptr && flows::test(*condition, test, operand);
  // Both sides keep the input's length and each item keeps its index. With x, y, z and tests that
  // pass, fail and are missing, yes is x, gap, gap and no is gap, y, gap.
  Items yes(items.size()), no(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An item whose test has no value at its place (its check failed or gave nothing) goes
    // neither way, so a failed check never sends it down `no`.
    if (!items[i] || (tests != nullptr && (i >= tests->size() || !(*tests)[i])))
      continue;
    const bool passes = tests == nullptr ? whole : flows::test(*condition, (*tests)[i], operand);
    (passes ? yes : no)[i] = items[i];
  }
  // When `sparse` gives no value, the output is left out instead of being sent empty.
  if (auto side = Value::sparse(std::move(yes)))
    outputs.emplace("yes", std::move(*side));
  if (auto side = Value::sparse(std::move(no)))
    outputs.emplace("no", std::move(*side));
  return outputs;
}

// -- merge ------------------------------------------------------------------------------------

bool isStream(const std::optional<Value> &value) {
  return value && value->which() == Value::Case::stream;
}

// A position past the end reads as a gap, which lets streams of different lengths be merged.
Value::Item itemAt(const Value &stream, std::size_t i) {
  const Items &items = *stream.ifItems();
  return i < items.size() ? items[i] : std::nullopt;
}

// Prefers `a` and falls back to `b`, per position once either is a stream. For a = 1, gap, 3 and b
// = gap, 2 the result is 1, 2, 3.
StepOutputs runMerge(const StepRun &run) {
  const auto a = input(run, "a");
  const auto b = input(run, "b");
  if (!isStream(a) && !isStream(b)) {
    if (a)
      return {{"value", *a}};
    if (b)
      return {{"value", *b}};
    return {};
  }
  // The result is as long as the longer stream; a side that is not a stream adds no length.
  std::size_t n = 0;
  for (const auto *side : {&a, &b})
    if (isStream(*side))
      n = std::max(n, (*side)->ifItems()->size());
  Items merged(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A single `a` fills each position, so a streamed `b` then gives only the length and none of
    // its items.
    if (a && !isStream(a)) {
      merged[i] = a;
      continue;
    }
    if (a)
      merged[i] = itemAt(*a, i);
    // A single `b` fills each gap that `a` leaves. If `b` is absent or has a gap here as well, the
    // gap stays.
    if (!merged[i])
      merged[i] = isStream(b) ? itemAt(*b, i) : b;
  }
  return {{"value", Value::stream(std::move(merged))}};
}

// -- list and best ----------------------------------------------------------------------------

// Where the whole list is the default: a sort without `n` sorts everything.
constexpr std::int64_t kDefaultCount = 3;

StepOutputs runList(const StepRun &run) {
  const std::string opText = textSetting(run.params, "op", "firstN", "firstN");
  const auto op = listOpFrom(opText);
  if (!op)
    throw StepError("op is " + choices(namesOf<ListOp::compact>()) + ", not " + opText + ".");
  // An absent `n` and one that is no integer both become 0, which the next step replaces with the
  // default.
  std::int64_t n = 0;
  if (const auto found = run.params.find("n"); found != run.params.end())
    n = found->second.integer().value_or(0);
  // The sorts get 0, which flows::run takes as no limit. The others get 3, so `firstN` with n = -1
  // gives three items and `item` without `n` gives the third.
  if (n <= 0)
    n = *op == ListOp::desc || *op == ListOp::asc || *op == ListOp::sort ? 0 : kDefaultCount;
  const Items items = listInput(run, "items").value_or(Items{});
  // `by` is passed on as none when it is not connected, which makes the sorts use the items
  // themselves. No result, as for `item` past the end, gives no output.
  if (auto result = flows::run(*op, items, n, listInput(run, "by")))
    return {{"result", std::move(*result)}};
  return {};
}

StepOutputs runBest(const StepRun &run) {
  const Items items = listInput(run, "items").value_or(Items{});
  const Items scores = listInput(run, "scores").value_or(Items{});
  std::optional<std::size_t> best;
  double bestScore = 0;
  // Items and scores pair up by position; a score without a present item at its place is passed
  // over.
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (i >= items.size() || !items[i])
      continue;
    // A missing score and one that is not a number both become NAN, so the single test below turns
    // them away along with real infinities.
    const double score = scores[i] ? scores[i]->asNumber().value_or(NAN) : NAN;
    if (!std::isfinite(score))
      continue;
    // Testing `best` first lets a negative score win although bestScore starts at 0. The strict
    // comparison keeps the earliest of equal scores: -2, -1, -1 picks the second item.
    if (!best || score > bestScore) {
      best = i;
      bestScore = score;
    }
  }
  if (!best)
    return {};
  return {{"best", *items[*best]}, {"score", Value::number(bestScore)}};
}

// -- template and join ------------------------------------------------------------------------

constexpr std::array<const char *, 3> kTemplateInputs{"a", "b", "c"};

StepOutputs runTemplate(const StepRun &run) {
  const std::string pattern = textSetting(run.params, "template", "{{a}}", "");
  std::map<std::string, std::optional<Value>> given;
  // These pointers refer to values held in `given`. A std::map does not move its entries, so
  // adding later inputs leaves them valid.
  std::vector<std::pair<std::string, const Items *>> streamed;
  for (const char *name : kTemplateInputs) {
    given[name] = input(run, name);
    if (isStream(given[name]))
      streamed.emplace_back(name, given[name]->ifItems());
  }
  // The text of each input, whole or at item i of the streamed ones.
  const auto fill = [&](std::optional<std::size_t> at) {
    return Placeholders::fill(pattern, [&](const std::string &key) -> std::optional<std::string> {
      const auto found = given.find(key);
      // A key that is no input name is reported as none, while a known input without a value
      // becomes empty text.
      if (found == given.end())
        return std::nullopt;
      if (!found->second)
        return std::string();
      // Only streams are read by position; a plain list or single value gives its whole text each
      // time. The item is there because the loop below skips each position where a stream has a
      // gap.
      if (at && isStream(found->second))
        return (*found->second->ifItems())[*at]->asText();
      return found->second->asText();
    });
  };
  if (streamed.empty())
    return {{"text", Value::text(fill(std::nullopt))}};

  std::size_t n = 0;
  for (const auto &[name, items] : streamed)
    n = std::max(n, items->size());
  Items filled(n);
  for (std::size_t i = 0; i < n; ++i) {
    // One streamed input without an item is enough to leave the position empty, so no text is made
    // from half its parts. With streams of lengths 3 and 2, the third position is always a gap.
    const bool gap = std::any_of(streamed.begin(), streamed.end(), [&](const auto &entry) {
      return i >= entry.second->size() || !(*entry.second)[i];
    });
    if (!gap)
      filled[i] = Value::text(fill(i));
  }
  if (auto text = Value::sparse(std::move(filled)))
    return {{"text", std::move(*text)}};
  return {};
}

struct Separator {
  std::string_view name;
  std::string_view joiner;
};
constexpr std::array<Separator, 4> kSeparators{{
    {"newline", "\n"},
    {"space", " "},
    {"comma", ", "},
    {"paragraph", "\n\n"},
}};

StepOutputs runJoin(const StepRun &run) {
  const std::string name = textSetting(run.params, "separator", "newline", "");
  const auto separator = std::find_if(kSeparators.begin(), kSeparators.end(),
                                      [&](const Separator &row) { return row.name == name; });
  if (separator == kSeparators.end()) {
    std::array<std::string_view, kSeparators.size()> names;
    std::transform(kSeparators.begin(), kSeparators.end(), names.begin(),
                   [](const Separator &row) { return row.name; });
    throw StepError("separator is " + choices(names) + ", not " + name + ".");
  }
  std::string text;
  // An input that is not connected still gives an output, the empty text.
  if (const auto items = input(run, "items")) {
    // A flag is needed because testing for empty text would lose a separator after an empty first
    // item: "" and "b" joined by comma must give ", b".
    bool first = true;
    for (const Value &item : items->present()) {
      if (!first)
        text += separator->joiner;
      text += item.asText();
      first = false;
    }
  }
  return {{"text", Value::text(std::move(text))}};
}

// -- convert ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kGroupMessages{
    "a photo converts to jpeg, png, heic, or tiff, not ",
    "a recording converts to m4a, wav, aiff, or caf, not ",
    "text converts to txt or md, not ",
    "a table converts to csv or json, not ",
};
// The messages are indexed by group, so their order must follow the enumeration; only their number
// is checked here.
static_assert(kGroupMessages.size() == static_cast<std::size_t>(FileFormatGroup::table) + 1);

FileFormatGroup groupOrFail(const Value &value) {
  if (const auto found = formatGroup(value))
    return *found;
  throw StepError("convert takes photos, audio, text, or a table, and got " +
                  std::string(value.kind()) + ".");
}

StepOutputs runConvert(const StepRun &run) {
  const auto value = input(run, "value");
  if (!value)
    return {};
  // An absent `to` and one without a text form both come out empty and select the first format of
  // the value's group.
  const std::string to = textSetting(run.params, "to", "", "");
  FileFormat format = FileFormat::jpeg;
  FileFormatGroup group = FileFormatGroup::photo;
  if (!to.empty()) {
    std::string name = lowercased(to);
    if (name == "jpg")
      name = "jpeg";
    // The name is checked before the value's kind, so an unknown format is what gets reported when
    // both are wrong.
    const auto named = fileFormatFrom(name);
    if (!named) {
      throw StepError("to is " + choices(namesOf<FileFormat::json>()) + ", not " + to + ".");
    }
    format = *named;
    group = groupOrFail(*value);
    // A known format must also belong to the value's group: a photo with `to` set to wav is
    // refused here, before anything is written.
    if (flows::group(format) != group)
      throw StepError(std::string(kGroupMessages[static_cast<std::size_t>(group)]) +
                      std::string(textValue(format)) + ".");
  } else {
    group = groupOrFail(*value);
    format = formatsOf(group).front();
  }

  const StepContext &context = *run.context;
  const Items *items = value->ifItems();
  // A table is one file however many rows it has. Other collections get one file per present item,
  // and gaps stay in place in the resulting list.
  if (group == FileFormatGroup::table || items == nullptr)
    return {{"file", LogicSteps::write(*value, format, context)}};
  Items written;
  for (const Value::Item &item : *items)
    written.push_back(item ? std::optional(LogicSteps::write(*item, format, context))
                           : std::nullopt);
  return {{"file", Value::list(std::move(written))}};
}

// -- writing ----------------------------------------------------------------------------------

void writeNewFile(const std::string &path, const std::string &content) {
  // O_EXCL makes the call fail if the path exists, so no earlier file is overwritten, and from
  // here on the file is ours to delete. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    throw StepError("could not write " + path + ": " + std::strerror(errno) + ".");
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted by
  // a signal is simply repeated.
  while (done < content.size()) {
    const ssize_t count = ::write(fd, content.data() + done, content.size() - done);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0) {
      // The error is saved before close and unlink, which may change errno. A count of 0 sets no
      // errno, so EIO stands in for it.
      const int error = count < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      throw StepError("could not write " + path + ": " + std::strerror(error) + ".");
    }
    done += static_cast<std::size_t>(count);
  }
  // Some file systems report a failed write only on close, so the file counts as written only
  // after this succeeds.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw StepError("could not write " + path + ": " + std::strerror(error) + ".");
  }
}

// The file name of a path value with the new extension.
std::string renamed(const std::string &path, FileFormat format) {
  // Only the last extension is replaced: "a/talk.old.mp3" written as wav becomes "talk.old.wav",
  // and the folder is dropped.
  return std::filesystem::path(path).stem().string() + "." + std::string(extension(format));
}

// Where the first line of a text ends: at any of these line breaks.
constexpr std::array<std::string_view, 7> kLineBreaks{
    "\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

// The length of the line break that starts at `at`; 0 when none does.
std::size_t lineBreakAt(std::string_view text, std::size_t at) {
  // "\r\n" matches as two breaks with an empty line between them, which firstLine skips anyway.
  for (std::string_view lineBreak : kLineBreaks)
    if (text.substr(at, lineBreak.size()) == lineBreak)
      return lineBreak.size();
  return 0;
}

// The first line of the text that holds at least one character; one pass over the text.
std::string_view firstLine(std::string_view text) {
  // `start` is where the current line begins. For "\n\nHi\nyou" the two leading breaks move it to
  // 2, and the break at 4 ends the line "Hi".
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = lineBreakAt(text, at);
    if (length == 0) {
      // Going byte by byte is enough: in valid UTF-8 none of the line breaks can match from the
      // middle of another character.
      ++at;
      continue;
    }
    if (at > start)
      return text.substr(start, at - start);
    at += length;
    start = at;
  }
  // Reached when the last line has no break after it; a text made only of breaks gives an empty
  // view.
  return text.substr(start);
}

constexpr std::size_t kNameCharacters = 40;

// The lookup is not checked, so each type in kLogicRuns must have a record in Steps.
const StepDef &registered(std::string_view type) { return *Steps::find(type); }

struct LogicRun {
  std::string_view type;
  StepOutputs (*run)(const StepRun &);
};
// The one list of logic types: `all` gives the records in this order and `runFor` searches it. A
// new type needs its row here and a record in Steps.
constexpr std::array<LogicRun, 7> kLogicRuns{{
    {"if", runIf},
    {"merge", runMerge},
    {"list", runList},
    {"best", runBest},
    {"template", runTemplate},
    {"join", runJoin},
    {"convert", runConvert},
}};

} // namespace

std::vector<const StepDef *> LogicSteps::all() {
  std::vector<const StepDef *> all;
  for (const LogicRun &logic : kLogicRuns)
    all.push_back(&registered(logic.type));
  return all;
}

const StepDef &LogicSteps::ifElse() { return registered("if"); }

StepFunction LogicSteps::runFor(std::string_view type) {
  for (const LogicRun &logic : kLogicRuns)
    if (logic.type == type)
      return logic.run;
  return {};
}

std::string LogicSteps::textName(std::string_view content) {
  // The cut counts the pieces `characters` yields, not bytes. It comes before the filter, so
  // removed characters use up the limit too: forty symbols followed by a word leave "text".
  const std::vector<std::string_view> characters = vkl::characters(firstLine(content));
  std::string cut;
  for (std::size_t i = 0; i < characters.size() && i < kNameCharacters; ++i)
    cut += characters[i];
  static const Pattern unwanted = builtInPattern(R"([^\w -]+)");
  std::string kept;
  // Copies the stretches between the matches, so "Q3: sales/costs" becomes "Q3 salescosts".
  // Slashes go as well, so the name cannot point into another folder.
  std::size_t from = 0;
  for (const Match &match : unwanted.matches(cut)) {
    kept += cut.substr(from, match.range().start - from);
    from = match.range().end;
  }
  kept += cut.substr(from);
  // The view points into `kept`, so it has to be copied into a string before returning.
  const std::string_view name = internal::trimBlanks(kept);
  return name.empty() ? std::string("text") : std::string(name);
}

Value LogicSteps::write(const Value &value, FileFormat format, const StepContext &context) {
  const std::string ext(extension(format));
  switch (value.which()) {
  case Value::Case::record:
  case Value::Case::list:
  case Value::Case::stream: {
    std::string content;
    if (format == FileFormat::csv) {
      // Each present item becomes a row; when there are none, the value itself is the only row.
      std::vector<Value> rows = value.present();
      if (rows.empty())
        rows.push_back(value);
      content = CSV::text(rows);
    } else {
      // Any format other than CSV ends up here as JSON.
      content = value.json(true) + "\n";
    }
    const std::string path = context.scratch("table." + ext);
    writeNewFile(path, content);
    return Value::file(path);
  }
  // A video takes the same way as a recording and comes out as an audio value.
  case Value::Case::audio:
  case Value::Case::video: {
    const std::string path = context.scratch(renamed(*value.ifPath(), format));
    // The target format is passed on only through the extension of the new path.
    Media::convertAudio(*value.ifPath(), path);
    return Value::audio(path);
  }
  case Value::Case::image: {
    const std::string path = context.scratch(renamed(*value.ifPath(), format));
    Pictures::write(Pictures::pixels(*value.ifPath()), std::nullopt, path);
    return Value::image(path);
  }
  // The remaining kinds are saved as text, which also supplies the file name.
  default: {
    const std::string content = value.asText();
    const std::string path = context.scratch(textName(content) + "." + ext);
    writeNewFile(path, content);
    return Value::file(path);
  }
  }
}

} // namespace vkl::flows
