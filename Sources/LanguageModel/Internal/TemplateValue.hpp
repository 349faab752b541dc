#pragma once

// The values a chat template computes with: those of its JSON context, plus namespaces, macros
// and the few callables a template may reach. Strings and containers are shared, so copying a
// value never copies a long passage. Also what every walk over them shares: the render's budget
// of steps, bytes and levels, and Python's rules for their types, truth, printing and order.

#include "LanguageModel/ChatTemplate.hpp"
#include "LanguageModel/Internal/StackRoom.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vkl::lm::detail {

struct Value;
using List = std::vector<Value>;
// Keys in insertion order, as the template language's mappings keep them.
using Map = std::vector<std::pair<std::string, Value>>;
struct MacroDefinition;

// What only some values carry, kept apart so that the common ones stay small to copy.
struct ValueExtra {
  std::string name;                     // the undefined variable, the function or the method
  std::array<std::int64_t, 3> bounds{}; // a range's start, stop and step
  const MacroDefinition *macro = nullptr;
  // The frame a macro was defined in (or a call block was written in): what it sees.
  std::uint64_t scope = 0;
  // A generator's items already read; the copies of a generator share it, as the copies of one
  // Python object would.
  std::size_t consumed = 0;
};

struct Value {
  enum class Kind : std::uint8_t {
    undefined,
    none,
    boolean,
    integer,
    number,
    string,
    list,
    map,
    nameSpace, // a mutable mapping made by namespace()
    macro,     // a macro, or the body of a call block (`caller`)
    function,  // a global callable: `name`
    method,    // method `name` bound to the string `text` or the mapping `map`
    loop,      // a for block's `loop`: its items in `list`, the pass and the count in bounds
  };
  // The Python type a list stands for, which decides how it prints, compares and is read.
  enum class Form : std::uint8_t {
    list,
    tuple,
    range,     // with bounds
    generator, // read once
    keys,      // the views of a mapping's keys(), values() and items()
    values,
    items,
  };
  Kind kind = Kind::undefined;
  Form form = Form::list;
  bool boolean = false;
  // How many containers deep a list or mapping nests (0 for every other value).
  std::uint16_t depth = 0;
  union {
    std::int64_t integer = 0;
    double number;
  };
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const List> list;
  std::shared_ptr<Map> map;
  std::shared_ptr<ValueExtra> extra;

  static Value undefinedNamed(std::string name) {
    Value v;
    if (!name.empty())
      v.extraFields().name = std::move(name);
    return v;
  }
  static Value none() {
    Value v;
    v.kind = Kind::none;
    return v;
  }
  static Value of(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
  }
  static Value of(std::int64_t i) {
    Value v;
    v.kind = Kind::integer;
    v.integer = i;
    return v;
  }
  static Value of(double d) {
    Value v;
    v.kind = Kind::number;
    v.number = d;
    return v;
  }
  static Value of(std::string s) {
    Value v;
    v.kind = Kind::string;
    v.text = std::make_shared<const std::string>(std::move(s));
    return v;
  }
  static Value of(std::shared_ptr<const std::string> s) {
    Value v;
    v.kind = Kind::string;
    v.text = std::move(s);
    return v;
  }
  // A container's depth is one more than its deepest item's; callers check it against the
  // render's limit.
  static Value of(List items, Form form = Form::list) {
    Value v;
    v.kind = Kind::list;
    v.form = form;
    v.depth = static_cast<std::uint16_t>(1 + deepest(items));
    v.list = std::make_shared<const List>(std::move(items));
    if (form == Form::generator || form == Form::range)
      v.extraFields();
    return v;
  }
  static Value of(Map entries, Kind kind = Kind::map) {
    Value v;
    v.kind = kind;
    std::size_t deepestItem = 0;
    for (const auto &entry : entries)
      deepestItem = std::max<std::size_t>(deepestItem, entry.second.depth);
    v.depth = static_cast<std::uint16_t>(std::min<std::size_t>(1 + deepestItem, UINT16_MAX));
    v.map = std::make_shared<Map>(std::move(entries));
    return v;
  }
  static Value function(std::string name) {
    Value v;
    v.kind = Kind::function;
    v.extraFields().name = std::move(name);
    return v;
  }
  static Value loopOf(std::shared_ptr<const List> items, std::size_t from, std::int64_t index,
                      std::int64_t length) {
    Value v;
    v.kind = Kind::loop;
    v.list = std::move(items);
    v.extraFields().bounds = {index, length, static_cast<std::int64_t>(from)};
    return v;
  }
  static Value macroOf(const MacroDefinition *definition, std::uint64_t scope) {
    Value v;
    v.kind = Kind::macro;
    v.extraFields().macro = definition;
    v.extra->scope = scope;
    return v;
  }

  bool isUndefined() const { return kind == Kind::undefined; }
  bool isNumber() const {
    return kind == Kind::integer || kind == Kind::number || kind == Kind::boolean;
  }
  bool isMapping() const { return kind == Kind::map || kind == Kind::nameSpace; }
  bool isList(Form f) const { return kind == Kind::list && form == f; }
  const std::string &str() const { return *text; }

  const std::string &name() const {
    static const std::string empty;
    return extra ? extra->name : empty;
  }
  const MacroDefinition *macro() const { return extra ? extra->macro : nullptr; }
  std::uint64_t scope() const { return extra ? extra->scope : 0; }
  const std::array<std::int64_t, 3> &bounds() const { return extra->bounds; }
  // A generator's read position (shared by its copies).
  std::size_t &consumed() const { return extra->consumed; }
  ValueExtra &extraFields() {
    if (!extra)
      extra = std::make_shared<ValueExtra>();
    return *extra;
  }

private:
  static std::size_t deepest(const List &items) {
    std::size_t depth = 0;
    for (const auto &item : items)
      depth = std::max<std::size_t>(depth, item.depth);
    return std::min<std::size_t>(depth, UINT16_MAX - 1);
  }
};

// The entry of `key`, or nullptr.
const Value *findKey(const Map &map, const std::string &key);

// Throws ChatTemplateError naming the template's line.
[[noreturn]] void fail(int line, const std::string &message);

// ---- Limits

// Work a text costs, in steps: reading it, making it (fresh memory costs more than reading),
// and work through the Unicode tables.
constexpr std::size_t bytesPerStep = 64;
constexpr std::size_t builtBytesPerStep = 16;
constexpr std::size_t unicodeBytesPerStep = 8;

// What one render may spend: steps for the work it does, bytes for any text it builds, levels
// for how deeply anything nests. Shared by every walk of the render.
class Budget {
public:
  explicit Budget(const ChatTemplate::Limits &limits) : limits(limits) {}

  void step(int line, std::uint64_t count = 1) {
    steps_ += count;
    if (steps_ > limits.steps)
      fail(line, "the template ran more than " + std::to_string(limits.steps) + " steps");
  }
  void scan(int line, std::size_t bytes) { step(line, bytes / bytesPerStep); }
  void scanUnicode(int line, std::size_t bytes) { step(line, bytes / unicodeBytesPerStep); }

  void checkText(int line, std::size_t bytes) const {
    if (bytes > limits.outputBytes)
      fail(line, "the template built a text larger than " + std::to_string(limits.outputBytes) +
                     " bytes");
  }

  // One container further into a value: the level of the container being entered.
  void enter(int line, std::size_t level) const {
    if (level > static_cast<std::size_t>(limits.depth) || stackRunsLow())
      tooDeep(line);
  }
  [[noreturn]] void tooDeep(int line) const {
    fail(line, "a value nests too deep (more than " + std::to_string(limits.depth) + " levels)");
  }

  const ChatTemplate::Limits &limits;

private:
  std::uint64_t steps_ = 0;
};

// ---- Python's types, truth and numbers

std::string typeName(const Value &v);
// The first item a list value has left: 0, but a generator's first unread one.
std::size_t firstUnread(const Value &v);
bool truthy(const Value &v);
double asDouble(const Value &v);
std::int64_t asInteger(const Value &v);
bool isIntegral(const Value &v);
std::pair<double, double> floatDivMod(double x, double y);
double roundDecimal(double x, std::int64_t digits);
std::optional<std::int64_t> parsePythonInt(std::string_view text, std::int64_t base,
                                           bool &overflow);
std::optional<double> parsePythonFloat(std::string_view text);

// ---- Printing and comparing, within the render's budget

std::string pythonFloat(double d);
// Appends str(v) to `out`.
void printValue(const Value &v, Budget &budget, int line, std::string &out);
// Appends `v` as JSON (none: on one line) to `out`; a value with no JSON form is an error.
void writeJSON(const Value &v, Budget &budget, int line, std::optional<std::int64_t> indent,
               std::string &out);
// Python's == and <: the order is <0, 0 or >0, and an error for values that have none.
bool valuesEqual(const Value &a, const Value &b, Budget &budget, int line);
int valueOrder(const Value &a, const Value &b, Budget &budget, int line);

} // namespace vkl::lm::detail
