#pragma once

// The values a chat template computes with: those of its JSON context, plus namespaces, macros
// and the few callables a template may reach. Strings and containers are shared, so copying a
// value never copies a long passage.

#include <nlohmann/json.hpp>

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

struct Value {
  enum class Kind {
    undefined,
    none,
    boolean,
    integer,
    number,
    string,
    list,
    map,
    nameSpace, // a mutable mapping made by namespace()
    macro,
    function, // a global callable: `name`
    method,   // a string method `name` bound to `text`
  };
  Kind kind = Kind::undefined;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const List> list;
  std::shared_ptr<Map> map;
  const MacroDefinition *macro = nullptr;
  std::string name; // the undefined variable, the function or the method

  static Value undefinedNamed(std::string name) {
    Value v;
    v.name = std::move(name);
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
  static Value of(List items) {
    Value v;
    v.kind = Kind::list;
    v.list = std::make_shared<const List>(std::move(items));
    return v;
  }
  static Value of(Map entries, Kind kind = Kind::map) {
    Value v;
    v.kind = kind;
    v.map = std::make_shared<Map>(std::move(entries));
    return v;
  }

  bool isUndefined() const { return kind == Kind::undefined; }
  bool isNumber() const {
    return kind == Kind::integer || kind == Kind::number || kind == Kind::boolean;
  }
  bool isMapping() const { return kind == Kind::map || kind == Kind::nameSpace; }
  const std::string &str() const { return *text; }
};

Value fromJSON(const nlohmann::json &value);

// The entry of `key`, or nullptr.
const Value *findKey(const Map &map, const std::string &key);

} // namespace vkl::lm::detail
