#pragma once

// The values a chat template computes with: those of its JSON context, plus namespaces, macros
// and the few callables a template may reach. Strings and containers are shared, so copying a
// value never copies a long passage.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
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

} // namespace vkl::lm::detail
