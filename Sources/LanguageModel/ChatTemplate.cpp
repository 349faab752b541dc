// Rendering a parsed chat template: scopes, values with the template language's semantics, and
// the limits that keep an untrusted template from running away.

#include "LanguageModel/ChatTemplate.hpp"

#include "LanguageModel/Internal/TemplateSyntax.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace vkl::lm {

struct ChatTemplate::Program {
  detail::Body body;
};

namespace detail {

Value fromJSON(const nlohmann::json &value) {
  switch (value.type()) {
  case nlohmann::json::value_t::null:
    return Value::none();
  case nlohmann::json::value_t::boolean:
    return Value::of(value.get<bool>());
  case nlohmann::json::value_t::number_integer:
    return Value::of(value.get<std::int64_t>());
  case nlohmann::json::value_t::number_unsigned:
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return Value::of(value.get<double>());
    return Value::of(static_cast<std::int64_t>(value.get<std::uint64_t>()));
  case nlohmann::json::value_t::number_float:
    return Value::of(value.get<double>());
  case nlohmann::json::value_t::string:
    return Value::of(value.get<std::string>());
  case nlohmann::json::value_t::array: {
    List items;
    for (const auto &item : value)
      items.push_back(fromJSON(item));
    return Value::of(std::move(items));
  }
  case nlohmann::json::value_t::object: {
    Map entries;
    for (const auto &[key, item] : value.items())
      entries.emplace_back(key, fromJSON(item));
    return Value::of(std::move(entries));
  }
  default:
    throw ChatTemplateError("chat template context: a value has no template form");
  }
}

const Value *findKey(const Map &map, const std::string &key) {
  for (const auto &entry : map)
    if (entry.first == key)
      return &entry.second;
  return nullptr;
}

namespace {

[[noreturn]] void fail(int line, const std::string &message) {
  throw ChatTemplateError("chat template line " + std::to_string(line) + ": " + message);
}

std::string typeName(const Value &v) {
  switch (v.kind) {
  case Value::Kind::undefined:
    return "undefined";
  case Value::Kind::none:
    return "NoneType";
  case Value::Kind::boolean:
    return "bool";
  case Value::Kind::integer:
    return "int";
  case Value::Kind::number:
    return "float";
  case Value::Kind::string:
    return "str";
  case Value::Kind::list:
    return "list";
  case Value::Kind::map:
    return "dict";
  case Value::Kind::nameSpace:
    return "Namespace";
  case Value::Kind::macro:
    return "Macro";
  case Value::Kind::function:
    return "function";
  case Value::Kind::method:
    return "method";
  }
  return "value";
}

// ---- Text helpers (code points, Python's white space, case)

std::vector<char32_t> scalars(const std::string &text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end)
    out.push_back(nextScalar(p));
  return out;
}

std::string fromScalars(const std::vector<char32_t> &codes, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i)
    appendUTF8(out, codes[i]);
  return out;
}

std::size_t scalarCount(const std::string &text) {
  std::size_t count = 0;
  for (const char c : text)
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool isPythonSpace(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F);
}

enum class StripSide { both, left, right };

std::string stripText(const std::string &text, const std::optional<std::string> &chars,
                      StripSide side) {
  const auto codes = scalars(text);
  const auto set = chars ? scalars(*chars) : std::vector<char32_t>{};
  const auto strip = [&](char32_t c) {
    if (!chars)
      return isPythonSpace(c);
    return std::find(set.begin(), set.end(), c) != set.end();
  };
  std::size_t begin = 0, end = codes.size();
  if (side != StripSide::right)
    while (begin < end && strip(codes[begin]))
      ++begin;
  if (side != StripSide::left)
    while (end > begin && strip(codes[end - 1]))
      --end;
  return fromScalars(codes, begin, end);
}

std::string changeCase(const std::string &text, bool upper) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  if (upper)
    unicode.toUpper(icu::Locale::getRoot());
  else
    unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// ---- Printing as Python does

std::string pythonFloat(double d) {
  if (std::isnan(d))
    return "nan";
  if (std::isinf(d))
    return d > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  // "d.ddde±XX": the shortest digits and the exponent.
  const auto e = scientific.find('e');
  std::string mantissa = scientific.substr(0, e);
  const int exponent = std::stoi(scientific.substr(e + 1));
  const bool negative = mantissa[0] == '-';
  if (negative)
    mantissa.erase(0, 1);
  std::string digits;
  for (const char c : mantissa)
    if (c != '.')
      digits.push_back(c);
  std::string out = negative ? "-" : "";
  if (exponent >= -5 + 1 && exponent < 16) {
    const int point = exponent + 1; // digits before the point
    if (point <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
             digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1)
    out += "." + digits.substr(1);
  char exponentText[16];
  std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+',
                std::abs(exponent));
  return out + exponentText;
}

std::string pythonRepr(const Value &v);

std::string pythonStr(const Value &v) {
  switch (v.kind) {
  case Value::Kind::undefined:
    return "";
  case Value::Kind::none:
    return "None";
  case Value::Kind::boolean:
    return v.boolean ? "True" : "False";
  case Value::Kind::integer:
    return std::to_string(v.integer);
  case Value::Kind::number:
    return pythonFloat(v.number);
  case Value::Kind::string:
    return v.str();
  case Value::Kind::macro:
    return "<Macro '" + v.macro->name + "'>";
  case Value::Kind::function:
  case Value::Kind::method:
    return "<function " + v.name + ">";
  case Value::Kind::nameSpace:
    return "<Namespace>";
  default:
    return pythonRepr(v);
  }
}

std::string quoteString(const std::string &text) {
  const bool single = text.find('\'') == std::string::npos || text.find('"') != std::string::npos;
  const char quote = single ? '\'' : '"';
  std::string out(1, quote);
  for (const char c : text) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c == quote) {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(c));
        out += buffer;
      } else {
        out += c;
      }
    }
  }
  return out + quote;
}

std::string pythonRepr(const Value &v) {
  switch (v.kind) {
  case Value::Kind::string:
    return quoteString(v.str());
  case Value::Kind::list: {
    std::string out = "[";
    for (std::size_t i = 0; i < v.list->size(); ++i)
      out += (i ? ", " : "") + pythonRepr((*v.list)[i]);
    return out + "]";
  }
  case Value::Kind::map: {
    std::string out = "{";
    for (std::size_t i = 0; i < v.map->size(); ++i)
      out +=
          (i ? ", " : "") + quoteString((*v.map)[i].first) + ": " + pythonRepr((*v.map)[i].second);
    return out + "}";
  }
  case Value::Kind::undefined:
    return "Undefined";
  default:
    return pythonStr(v);
  }
}

// JSON as the chat-template `tojson` writes it: non-ASCII kept, keys in their order.
void writeJSONString(const std::string &text, std::string &out) {
  out += '"';
  for (const char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
        out += buffer;
      } else {
        out += c;
      }
    }
  }
  out += '"';
}

void writeJSONValue(const Value &v, const std::optional<std::int64_t> &indent, int level,
                    std::string &out, int line) {
  const auto newline = [&](int depth) {
    if (!indent)
      return;
    out += '\n';
    out.append(static_cast<std::size_t>(*indent * depth), ' ');
  };
  const char *itemSeparator = indent ? "," : ", ";
  switch (v.kind) {
  case Value::Kind::none:
    out += "null";
    return;
  case Value::Kind::boolean:
    out += v.boolean ? "true" : "false";
    return;
  case Value::Kind::integer:
    out += std::to_string(v.integer);
    return;
  case Value::Kind::number:
    out += std::isnan(v.number)   ? "NaN"
           : std::isinf(v.number) ? (v.number > 0 ? "Infinity" : "-Infinity")
                                  : pythonFloat(v.number);
    return;
  case Value::Kind::string:
    writeJSONString(v.str(), out);
    return;
  case Value::Kind::list:
    if (v.list->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < v.list->size(); ++i) {
      if (i)
        out += itemSeparator;
      newline(level + 1);
      writeJSONValue((*v.list)[i], indent, level + 1, out, line);
    }
    newline(level);
    out += ']';
    return;
  case Value::Kind::map:
    if (v.map->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    for (std::size_t i = 0; i < v.map->size(); ++i) {
      if (i)
        out += itemSeparator;
      newline(level + 1);
      writeJSONString((*v.map)[i].first, out);
      out += ": ";
      writeJSONValue((*v.map)[i].second, indent, level + 1, out, line);
    }
    newline(level);
    out += '}';
    return;
  default:
    fail(line, "tojson: a value of type '" + typeName(v) + "' has no JSON form");
  }
}

// ---- Comparing

bool truthy(const Value &v) {
  switch (v.kind) {
  case Value::Kind::undefined:
  case Value::Kind::none:
    return false;
  case Value::Kind::boolean:
    return v.boolean;
  case Value::Kind::integer:
    return v.integer != 0;
  case Value::Kind::number:
    return v.number != 0;
  case Value::Kind::string:
    return !v.str().empty();
  case Value::Kind::list:
    return !v.list->empty();
  case Value::Kind::map:
    return !v.map->empty();
  default:
    return true;
  }
}

double asDouble(const Value &v) {
  return v.kind == Value::Kind::number    ? v.number
         : v.kind == Value::Kind::integer ? static_cast<double>(v.integer)
                                          : (v.boolean ? 1.0 : 0.0);
}

std::int64_t asInteger(const Value &v) {
  return v.kind == Value::Kind::integer ? v.integer : (v.boolean ? 1 : 0);
}

bool equal(const Value &a, const Value &b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.kind != Value::Kind::number && b.kind != Value::Kind::number)
      return asInteger(a) == asInteger(b);
    return asDouble(a) == asDouble(b);
  }
  if (a.kind != b.kind)
    return false;
  switch (a.kind) {
  case Value::Kind::undefined:
  case Value::Kind::none:
    return true;
  case Value::Kind::string:
    return a.str() == b.str();
  case Value::Kind::list:
    if (a.list->size() != b.list->size())
      return false;
    for (std::size_t i = 0; i < a.list->size(); ++i)
      if (!equal((*a.list)[i], (*b.list)[i]))
        return false;
    return true;
  case Value::Kind::map:
    if (a.map->size() != b.map->size())
      return false;
    for (const auto &[key, value] : *a.map) {
      const Value *other = findKey(*b.map, key);
      if (!other || !equal(value, *other))
        return false;
    }
    return true;
  case Value::Kind::nameSpace:
    return a.map == b.map;
  case Value::Kind::macro:
    return a.macro == b.macro;
  default:
    return a.name == b.name && a.text == b.text;
  }
}

// <0, 0, >0 for values that have an order.
int order(const Value &a, const Value &b, int line) {
  if (a.isNumber() && b.isNumber()) {
    const double x = asDouble(a), y = asDouble(b);
    if (a.kind != Value::Kind::number && b.kind != Value::Kind::number)
      return asInteger(a) < asInteger(b) ? -1 : asInteger(a) > asInteger(b);
    return x < y ? -1 : x > y;
  }
  if (a.kind == Value::Kind::string && b.kind == Value::Kind::string)
    return a.str().compare(b.str()) < 0 ? -1 : a.str() == b.str() ? 0 : 1;
  if (a.kind == Value::Kind::list && b.kind == Value::Kind::list) {
    for (std::size_t i = 0; i < std::min(a.list->size(), b.list->size()); ++i)
      if (!equal((*a.list)[i], (*b.list)[i]))
        return order((*a.list)[i], (*b.list)[i], line);
    return a.list->size() < b.list->size() ? -1 : a.list->size() > b.list->size();
  }
  fail(line, "cannot compare '" + typeName(a) + "' with '" + typeName(b) + "'");
}

const std::unordered_map<std::string, int> &stringMethods() {
  static const std::unordered_map<std::string, int> names = {
      {"strip", 0},    {"lstrip", 0}, {"rstrip", 0}, {"startswith", 0},
      {"endswith", 0}, {"split", 0},  {"replace", 0}};
  return names;
}

struct Frame {
  std::unordered_map<std::string, Value> names;
  // A macro's frame: names below it (the caller's) are not seen, only the template's globals.
  bool barrier = false;
};

struct Arguments {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;

  // The argument at `index` or named `name`, or none.
  std::optional<Value> get(std::size_t index, const std::string &name) const {
    if (index < positional.size())
      return positional[index];
    for (const auto &[key, value] : keywords)
      if (key == name)
        return value;
    return std::nullopt;
  }
};

class Renderer {
public:
  explicit Renderer(const ChatTemplate::Limits &limits) : limits_(limits) {}

  std::string run(const Body &body, const nlohmann::json &context) {
    Frame globals;
    for (const char *name : {"raise_exception", "namespace"}) {
      Value function;
      function.kind = Value::Kind::function;
      function.name = name;
      globals.names[name] = function;
    }
    if (!context.is_object())
      throw ChatTemplateError("chat template context: not an object");
    for (const auto &[key, value] : context.items())
      globals.names[key] = fromJSON(value);
    frames_.push_back(std::move(globals));
    std::string out;
    render(body, out);
    return out;
  }

private:
  // ---- Limits

  void step(int line, std::uint64_t count = 1) {
    steps_ += count;
    if (steps_ > limits_.steps)
      fail(line, "the template ran more than " + std::to_string(limits_.steps) + " steps");
  }

  // A string the template built: bounded as the output is, and paid for by its length.
  Value built(std::string text, int line) {
    if (text.size() > limits_.outputBytes)
      fail(line, "the template built a text larger than " + std::to_string(limits_.outputBytes) +
                     " bytes");
    step(line, text.size() / 64);
    return Value::of(std::move(text));
  }

  Value builtList(List items, int line) {
    step(line, items.size());
    return Value::of(std::move(items));
  }

  void append(std::string &out, const std::string &text, int line) {
    if (out.size() + text.size() > limits_.outputBytes)
      fail(line, "the template's output passes " + std::to_string(limits_.outputBytes) + " bytes");
    out += text;
  }

  // ---- Names

  Value lookup(const std::string &name) const {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      if (const auto found = frame->names.find(name); found != frame->names.end())
        return found->second;
      if (frame->barrier) {
        const auto &globals = frames_.front().names;
        if (const auto found = globals.find(name); found != globals.end())
          return found->second;
        break;
      }
    }
    return Value::undefinedNamed(name);
  }

  void assign(const std::string &name, Value value) {
    frames_.back().names[name] = std::move(value);
  }

  // ---- Statements

  void render(const Body &body, std::string &out) {
    for (const auto &statement : body)
      execute(*statement, out);
  }

  void execute(const Statement &s, std::string &out) {
    step(s.line);
    switch (s.kind) {
    case Statement::Kind::text:
      append(out, s.text, s.line);
      return;
    case Statement::Kind::output:
      append(out, pythonStr(evaluate(*s.expression)), s.line);
      return;
    case Statement::Kind::ifBlock:
      for (const auto &[condition, body] : s.branches)
        if (truthy(evaluate(*condition))) {
          render(body, out);
          return;
        }
      render(s.otherwise, out);
      return;
    case Statement::Kind::forBlock:
      runLoop(s, out);
      return;
    case Statement::Kind::set:
      setValue(s, evaluate(*s.expression));
      return;
    case Statement::Kind::setBlock: {
      std::string text;
      render(s.body, text);
      assign(s.targets[0], built(std::move(text), s.line));
      return;
    }
    case Statement::Kind::macro: {
      Value macro;
      macro.kind = Value::Kind::macro;
      macro.macro = s.macro.get();
      assign(s.macro->name, macro);
      return;
    }
    }
  }

  void setValue(const Statement &s, Value value) {
    if (s.attribute.empty()) {
      assign(s.targets[0], std::move(value));
      return;
    }
    const Value target = lookup(s.targets[0]);
    if (target.kind != Value::Kind::nameSpace)
      fail(s.line, "cannot set an attribute of '" + s.targets[0] + "', which is no namespace");
    for (auto &entry : *target.map)
      if (entry.first == s.attribute) {
        entry.second = std::move(value);
        return;
      }
    target.map->emplace_back(s.attribute, std::move(value));
  }

  List iterate(const Value &v, int line) {
    switch (v.kind) {
    case Value::Kind::undefined:
      return {};
    case Value::Kind::list:
      return *v.list;
    case Value::Kind::map: {
      List keys;
      for (const auto &entry : *v.map)
        keys.push_back(Value::of(entry.first));
      return keys;
    }
    case Value::Kind::string: {
      List characters;
      const auto codes = scalars(v.str());
      for (std::size_t i = 0; i < codes.size(); ++i)
        characters.push_back(Value::of(fromScalars(codes, i, i + 1)));
      return characters;
    }
    default:
      fail(line, "'" + typeName(v) + "' is not iterable");
    }
  }

  void bindTargets(const Statement &s, const Value &item) {
    if (s.targets.size() == 1) {
      assign(s.targets[0], item);
      return;
    }
    if (item.kind != Value::Kind::list || item.list->size() != s.targets.size())
      fail(s.line, "cannot unpack a '" + typeName(item) + "' into " +
                       std::to_string(s.targets.size()) + " names");
    for (std::size_t i = 0; i < s.targets.size(); ++i)
      assign(s.targets[i], (*item.list)[i]);
  }

  void runLoop(const Statement &s, std::string &out) {
    List items = iterate(evaluate(*s.expression), s.line);
    frames_.push_back({});
    if (s.condition) {
      List kept;
      for (const auto &item : items) {
        step(s.line);
        bindTargets(s, item);
        if (truthy(evaluate(*s.condition)))
          kept.push_back(item);
      }
      items = std::move(kept);
    }
    const auto length = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < length; ++i) {
      step(s.line);
      const auto &item = items[static_cast<std::size_t>(i)];
      bindTargets(s, item);
      Map loop = {
          {"index", Value::of(i + 1)},
          {"index0", Value::of(i)},
          {"revindex", Value::of(length - i)},
          {"revindex0", Value::of(length - i - 1)},
          {"first", Value::of(i == 0)},
          {"last", Value::of(i == length - 1)},
          {"length", Value::of(length)},
          {"previtem",
           i > 0 ? items[static_cast<std::size_t>(i - 1)] : Value::undefinedNamed("previtem")},
          {"nextitem", i + 1 < length ? items[static_cast<std::size_t>(i + 1)]
                                      : Value::undefinedNamed("nextitem")},
      };
      assign("loop", Value::of(std::move(loop)));
      render(s.body, out);
    }
    frames_.pop_back();
    if (length == 0)
      render(s.otherwise, out);
  }

  // ---- Expressions

  Value evaluate(const Expression &e) {
    step(e.line);
    switch (e.kind) {
    case Expression::Kind::literal:
      return e.value;
    case Expression::Kind::variable:
      return lookup(e.name);
    case Expression::Kind::attribute:
      return attribute(evaluate(*e.operands[0]), e.name, e.line);
    case Expression::Kind::subscript:
      return subscript(evaluate(*e.operands[0]), evaluate(*e.operands[1]), e.line);
    case Expression::Kind::slice:
      return slice(e);
    case Expression::Kind::call:
      return call(e);
    case Expression::Kind::filter:
      return filter(e);
    case Expression::Kind::test: {
      const bool result = test(e);
      return Value::of(e.negated ? !result : result);
    }
    case Expression::Kind::logicalNot:
      return Value::of(!truthy(evaluate(*e.operands[0])));
    case Expression::Kind::negate: {
      const Value v = evaluate(*e.operands[0]);
      if (v.kind == Value::Kind::number)
        return Value::of(-v.number);
      if (v.isNumber() && asInteger(v) != INT64_MIN)
        return Value::of(-asInteger(v));
      fail(e.line, "cannot negate a '" + typeName(v) + "'");
    }
    case Expression::Kind::binary:
      return binary(e);
    case Expression::Kind::comparison:
      return comparison(e);
    case Expression::Kind::conditional:
      if (truthy(evaluate(*e.operands[1])))
        return evaluate(*e.operands[0]);
      return e.operands[2] ? evaluate(*e.operands[2]) : Value::undefinedNamed("");
    case Expression::Kind::list:
    case Expression::Kind::tuple: {
      List items;
      for (const auto &operand : e.operands)
        items.push_back(evaluate(*operand));
      return builtList(std::move(items), e.line);
    }
    case Expression::Kind::dict: {
      Map entries;
      for (std::size_t i = 0; i + 1 < e.operands.size(); i += 2) {
        const Value key = evaluate(*e.operands[i]);
        if (key.kind != Value::Kind::string)
          fail(e.line, "a mapping key must be a string, not '" + typeName(key) + "'");
        Value value = evaluate(*e.operands[i + 1]);
        bool replaced = false;
        for (auto &entry : entries)
          if (entry.first == key.str()) {
            entry.second = value;
            replaced = true;
          }
        if (!replaced)
          entries.emplace_back(key.str(), std::move(value));
      }
      step(e.line, entries.size());
      return Value::of(std::move(entries));
    }
    }
    fail(e.line, "an unknown expression");
  }

  [[noreturn]] void undefinedUse(const Value &v, int line) {
    fail(line, "'" + (v.name.empty() ? std::string("value") : v.name) + "' is undefined");
  }

  Value attribute(const Value &object, const std::string &name, int line) {
    switch (object.kind) {
    case Value::Kind::undefined:
      undefinedUse(object, line);
    case Value::Kind::map:
    case Value::Kind::nameSpace:
      if (const Value *found = findKey(*object.map, name))
        return *found;
      return Value::undefinedNamed(name);
    case Value::Kind::string:
      if (stringMethods().count(name)) {
        Value method;
        method.kind = Value::Kind::method;
        method.name = name;
        method.text = object.text;
        return method;
      }
      fail(line, "unsupported method '" + name + "' of a string");
    default:
      fail(line, "unsupported attribute '" + name + "' of a '" + typeName(object) + "'");
    }
  }

  Value subscript(const Value &object, const Value &key, int line) {
    switch (object.kind) {
    case Value::Kind::undefined:
      undefinedUse(object, line);
    case Value::Kind::map:
    case Value::Kind::nameSpace:
      if (key.kind == Value::Kind::string)
        if (const Value *found = findKey(*object.map, key.str()))
          return *found;
      return Value::undefinedNamed(key.kind == Value::Kind::string ? key.str() : "");
    case Value::Kind::list:
    case Value::Kind::string: {
      if (key.kind != Value::Kind::integer)
        fail(line, "an index must be an integer, not '" + typeName(key) + "'");
      if (object.kind == Value::Kind::list) {
        const auto size = static_cast<std::int64_t>(object.list->size());
        const std::int64_t index = key.integer < 0 ? key.integer + size : key.integer;
        if (index < 0 || index >= size)
          return Value::undefinedNamed("");
        return (*object.list)[static_cast<std::size_t>(index)];
      }
      const auto codes = scalars(object.str());
      const auto size = static_cast<std::int64_t>(codes.size());
      const std::int64_t index = key.integer < 0 ? key.integer + size : key.integer;
      if (index < 0 || index >= size)
        return Value::undefinedNamed("");
      return Value::of(
          fromScalars(codes, static_cast<std::size_t>(index), static_cast<std::size_t>(index) + 1));
    }
    default:
      fail(line, "cannot index a '" + typeName(object) + "'");
    }
  }

  Value slice(const Expression &e) {
    const Value object = evaluate(*e.operands[0]);
    const auto part = [&](int i) -> std::optional<std::int64_t> {
      if (!e.operands[static_cast<std::size_t>(i)])
        return std::nullopt;
      const Value v = evaluate(*e.operands[static_cast<std::size_t>(i)]);
      if (v.kind == Value::Kind::none)
        return std::nullopt;
      if (v.kind != Value::Kind::integer)
        fail(e.line, "a slice bound must be an integer, not '" + typeName(v) + "'");
      return v.integer;
    };
    const auto start = part(1), stop = part(2), stepBy = part(3);
    const std::int64_t stride = stepBy.value_or(1);
    if (stride == 0)
      fail(e.line, "a slice step cannot be zero");
    if (object.kind == Value::Kind::undefined)
      undefinedUse(object, e.line);
    std::vector<char32_t> codes;
    std::int64_t size = 0;
    if (object.kind == Value::Kind::list)
      size = static_cast<std::int64_t>(object.list->size());
    else if (object.kind == Value::Kind::string)
      size = static_cast<std::int64_t>((codes = scalars(object.str())).size());
    else
      fail(e.line, "cannot slice a '" + typeName(object) + "'");
    // Python's bounds: negative from the end, clamped to the sequence.
    const auto clamp = [&](std::optional<std::int64_t> bound, std::int64_t fallback) {
      if (!bound)
        return fallback;
      std::int64_t value = *bound < 0 ? *bound + size : *bound;
      if (stride > 0)
        return std::clamp<std::int64_t>(value, 0, size);
      return std::clamp<std::int64_t>(value, -1, size - 1);
    };
    const std::int64_t from = clamp(start, stride > 0 ? 0 : size - 1);
    const std::int64_t to = clamp(stop, stride > 0 ? size : -1);
    std::vector<std::size_t> picked;
    for (std::int64_t i = from; stride > 0 ? i < to : i > to; i += stride)
      picked.push_back(static_cast<std::size_t>(i));
    step(e.line, picked.size());
    if (object.kind == Value::Kind::list) {
      List items;
      for (const auto i : picked)
        items.push_back((*object.list)[i]);
      return Value::of(std::move(items));
    }
    std::string text;
    for (const auto i : picked)
      appendUTF8(text, codes[i]);
    return Value::of(std::move(text));
  }

  Arguments arguments(const Expression &e, std::size_t first) {
    Arguments args;
    for (std::size_t i = first; i < e.operands.size(); ++i)
      args.positional.push_back(evaluate(*e.operands[i]));
    for (const auto &[key, value] : e.keywords)
      args.keywords.emplace_back(key, evaluate(*value));
    return args;
  }

  std::string textArgument(const Value &v, const char *what, int line) {
    if (v.kind != Value::Kind::string)
      fail(line, std::string(what) + " must be a string, not '" + typeName(v) + "'");
    return v.str();
  }

  Value call(const Expression &e) {
    const Value callee = evaluate(*e.operands[0]);
    Arguments args = arguments(e, 1);
    switch (callee.kind) {
    case Value::Kind::macro:
      return callMacro(*callee.macro, args, e.line);
    case Value::Kind::method:
      return callMethod(callee, args, e.line);
    case Value::Kind::function:
      if (callee.name == "raise_exception") {
        const auto message = args.get(0, "message");
        throw ChatTemplateError(message ? pythonStr(*message) : std::string("raise_exception"));
      }
      if (callee.name == "namespace") {
        Map entries;
        if (!args.positional.empty()) {
          if (args.positional.size() > 1 || args.positional[0].kind != Value::Kind::map)
            fail(e.line, "namespace() takes one mapping and keyword arguments");
          entries = *args.positional[0].map;
        }
        for (auto &[key, value] : args.keywords)
          entries.emplace_back(key, std::move(value));
        return Value::of(std::move(entries), Value::Kind::nameSpace);
      }
      break;
    case Value::Kind::undefined:
      fail(e.line, "'" + (callee.name.empty() ? std::string("value") : callee.name) +
                       "' is undefined and cannot be called");
    default:
      break;
    }
    fail(e.line, "a '" + typeName(callee) + "' cannot be called");
  }

  Value callMacro(const MacroDefinition &macro, const Arguments &args, int line) {
    if (args.positional.size() > macro.parameters.size())
      fail(line, "macro '" + macro.name + "' takes " + std::to_string(macro.parameters.size()) +
                     " arguments");
    for (const auto &[key, value] : args.keywords) {
      bool known = false;
      for (const auto &parameter : macro.parameters)
        known = known || parameter.first == key;
      if (!known)
        fail(line, "macro '" + macro.name + "' has no parameter '" + key + "'");
    }
    if (++depth_ > limits_.depth) {
      --depth_;
      fail(line, "the template nests deeper than " + std::to_string(limits_.depth) + " levels");
    }
    Frame frame;
    frame.barrier = true;
    frames_.push_back(std::move(frame));
    for (std::size_t i = 0; i < macro.parameters.size(); ++i) {
      const auto &[name, fallback] = macro.parameters[i];
      if (auto given = args.get(i, name))
        assign(name, std::move(*given));
      else
        assign(name, fallback ? evaluate(*fallback) : Value::undefinedNamed(name));
    }
    std::string text;
    try {
      render(macro.body, text);
    } catch (...) {
      frames_.pop_back();
      --depth_;
      throw;
    }
    frames_.pop_back();
    --depth_;
    return built(std::move(text), line);
  }

  Value callMethod(const Value &method, const Arguments &args, int line) {
    const std::string &text = method.str();
    const std::string &name = method.name;
    const auto optionalText = [&](std::size_t index,
                                  const char *key) -> std::optional<std::string> {
      const auto v = args.get(index, key);
      if (!v || v->kind == Value::Kind::none)
        return std::nullopt;
      return textArgument(*v, key, line);
    };
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
      const StripSide side = name == "strip"    ? StripSide::both
                             : name == "lstrip" ? StripSide::left
                                                : StripSide::right;
      return built(stripText(text, optionalText(0, "chars"), side), line);
    }
    if (name == "startswith" || name == "endswith") {
      const auto affix = args.get(0, name == "startswith" ? "prefix" : "suffix");
      if (!affix)
        fail(line, name + "() needs an argument");
      List choices;
      if (affix->kind == Value::Kind::list)
        choices = *affix->list;
      else
        choices.push_back(*affix);
      for (const auto &choice : choices) {
        const std::string part = textArgument(choice, name.c_str(), line);
        const bool found = name == "startswith" ? text.compare(0, part.size(), part) == 0
                                                : text.size() >= part.size() &&
                                                      text.compare(text.size() - part.size(),
                                                                   part.size(), part) == 0;
        if (found)
          return Value::of(true);
      }
      return Value::of(false);
    }
    if (name == "split") {
      const auto separator = optionalText(0, "sep");
      std::int64_t limit = -1;
      if (const auto max = args.get(1, "maxsplit")) {
        if (max->kind != Value::Kind::integer)
          fail(line, "split(): maxsplit must be an integer");
        limit = max->integer;
      }
      return builtList(split(text, separator, limit, line), line);
    }
    if (name == "replace") {
      const auto from = args.get(0, "old"), to = args.get(1, "new");
      if (!from || !to)
        fail(line, "replace() needs two arguments");
      const std::string old = textArgument(*from, "replace()", line);
      const std::string replacement = textArgument(*to, "replace()", line);
      std::int64_t count = -1;
      if (const auto c = args.get(2, "count")) {
        if (c->kind != Value::Kind::integer)
          fail(line, "replace(): count must be an integer");
        count = c->integer;
      }
      return built(replace(text, old, replacement, count, line), line);
    }
    fail(line, "unsupported method '" + name + "' of a string");
  }

  List split(const std::string &text, const std::optional<std::string> &separator,
             std::int64_t limit, int line) {
    List parts;
    if (separator) {
      if (separator->empty())
        fail(line, "split(): empty separator");
      std::size_t from = 0;
      for (;;) {
        const std::size_t at = limit < 0 || static_cast<std::int64_t>(parts.size()) < limit
                                   ? text.find(*separator, from)
                                   : std::string::npos;
        if (at == std::string::npos) {
          parts.push_back(Value::of(text.substr(from)));
          return parts;
        }
        parts.push_back(Value::of(text.substr(from, at - from)));
        from = at + separator->size();
      }
    }
    // Runs of white space, none empty.
    const auto codes = scalars(text);
    std::size_t i = 0;
    while (i < codes.size()) {
      while (i < codes.size() && isPythonSpace(codes[i]))
        ++i;
      if (i >= codes.size())
        break;
      std::size_t j = i;
      if (limit >= 0 && static_cast<std::int64_t>(parts.size()) >= limit) {
        std::size_t end = codes.size();
        while (end > i && isPythonSpace(codes[end - 1]))
          --end;
        parts.push_back(Value::of(fromScalars(codes, i, end)));
        break;
      }
      while (j < codes.size() && !isPythonSpace(codes[j]))
        ++j;
      parts.push_back(Value::of(fromScalars(codes, i, j)));
      i = j;
    }
    return parts;
  }

  std::string replace(const std::string &text, const std::string &old, const std::string &with,
                      std::int64_t count, int line) {
    std::string out;
    if (old.empty()) {
      // Python puts the replacement between every character and at both ends.
      const auto codes = scalars(text);
      std::int64_t done = 0;
      for (std::size_t i = 0; i <= codes.size(); ++i) {
        if (count < 0 || done < count) {
          out += with;
          ++done;
        }
        if (i < codes.size())
          appendUTF8(out, codes[i]);
        if (out.size() > limits_.outputBytes)
          fail(line, "the template built a text larger than " +
                         std::to_string(limits_.outputBytes) + " bytes");
      }
      return out;
    }
    std::size_t from = 0;
    std::int64_t done = 0;
    for (std::size_t at = text.find(old); at != std::string::npos && (count < 0 || done < count);
         at = text.find(old, from)) {
      out.append(text, from, at - from);
      out += with;
      from = at + old.size();
      ++done;
      if (out.size() > limits_.outputBytes)
        fail(line, "the template built a text larger than " + std::to_string(limits_.outputBytes) +
                       " bytes");
    }
    out.append(text, from);
    return out;
  }

  Value filter(const Expression &e) {
    const Value value = evaluate(*e.operands[0]);
    Arguments args = arguments(e, 1);
    const std::string &name = e.name;
    if (name == "trim") {
      const auto chars = args.get(0, "chars");
      return built(stripText(pythonStr(value),
                             chars && chars->kind != Value::Kind::none
                                 ? std::optional<std::string>(textArgument(*chars, "trim", e.line))
                                 : std::nullopt,
                             StripSide::both),
                   e.line);
    }
    if (name == "length" || name == "count") {
      switch (value.kind) {
      case Value::Kind::undefined:
        return Value::of(std::int64_t{0});
      case Value::Kind::string:
        return Value::of(static_cast<std::int64_t>(scalarCount(value.str())));
      case Value::Kind::list:
        return Value::of(static_cast<std::int64_t>(value.list->size()));
      case Value::Kind::map:
        return Value::of(static_cast<std::int64_t>(value.map->size()));
      default:
        fail(e.line, "a '" + typeName(value) + "' has no length");
      }
    }
    if (name == "upper" || name == "lower")
      return built(changeCase(pythonStr(value), name == "upper"), e.line);
    if (name == "tojson") {
      std::optional<std::int64_t> indent;
      if (const auto given = args.get(0, "indent"); given && given->kind != Value::Kind::none) {
        if (given->kind != Value::Kind::integer || given->integer < 0 || given->integer > 16)
          fail(e.line, "tojson: indent must be a small integer");
        indent = given->integer;
      }
      std::string out;
      writeJSONValue(value, indent, 0, out, e.line);
      return built(std::move(out), e.line);
    }
    if (name == "join") {
      std::string separator;
      if (const auto given = args.get(0, "d"))
        separator = pythonStr(*given);
      std::string out;
      const List items = iterate(value, e.line);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
          out += separator;
        out += pythonStr(items[i]);
        if (out.size() > limits_.outputBytes)
          fail(e.line, "the template built a text larger than " +
                           std::to_string(limits_.outputBytes) + " bytes");
      }
      return built(std::move(out), e.line);
    }
    if (name == "default" || name == "d") {
      const auto fallback = args.get(0, "default_value");
      const auto boolean = args.get(1, "boolean");
      const bool useFallback =
          value.isUndefined() || (boolean && truthy(*boolean) && !truthy(value));
      if (useFallback)
        return fallback ? *fallback : Value::of(std::string());
      return value;
    }
    if (name == "first" || name == "last") {
      if (value.kind == Value::Kind::undefined)
        undefinedUse(value, e.line);
      const List items = iterate(value, e.line);
      if (items.empty())
        return Value::undefinedNamed(name);
      return name == "first" ? items.front() : items.back();
    }
    fail(e.line, "unsupported filter '" + name + "'");
  }

  bool test(const Expression &e) {
    const Value value = evaluate(*e.operands[0]);
    Arguments args = arguments(e, 1);
    const std::string &name = e.name;
    const auto argument = [&]() {
      if (args.positional.empty())
        fail(e.line, "the test '" + name + "' needs an argument");
      return args.positional[0];
    };
    if (name == "defined")
      return !value.isUndefined();
    if (name == "undefined")
      return value.isUndefined();
    if (name == "none")
      return value.kind == Value::Kind::none;
    if (name == "boolean")
      return value.kind == Value::Kind::boolean;
    if (name == "true")
      return value.kind == Value::Kind::boolean && value.boolean;
    if (name == "false")
      return value.kind == Value::Kind::boolean && !value.boolean;
    if (name == "integer")
      return value.kind == Value::Kind::integer;
    if (name == "float")
      return value.kind == Value::Kind::number;
    if (name == "number")
      return value.isNumber();
    if (name == "string")
      return value.kind == Value::Kind::string;
    if (name == "mapping")
      return value.kind == Value::Kind::map;
    if (name == "iterable" || name == "sequence")
      return value.kind == Value::Kind::string || value.kind == Value::Kind::list ||
             value.kind == Value::Kind::map;
    if (name == "callable")
      return value.kind == Value::Kind::macro || value.kind == Value::Kind::function ||
             value.kind == Value::Kind::method;
    if (name == "even" || name == "odd" || name == "divisibleby") {
      if (value.kind != Value::Kind::integer)
        fail(e.line, "the test '" + name + "' needs an integer");
      if (name == "even")
        return value.integer % 2 == 0;
      if (name == "odd")
        return value.integer % 2 != 0;
      const Value by = argument();
      if (by.kind != Value::Kind::integer || by.integer == 0)
        fail(e.line, "divisibleby needs a non-zero integer");
      return value.integer % by.integer == 0;
    }
    if (name == "eq" || name == "equalto")
      return equal(value, argument());
    if (name == "ne")
      return !equal(value, argument());
    if (name == "in")
      return contains(argument(), value, e.line);
    if (name == "lower" || name == "upper") {
      if (value.kind != Value::Kind::string)
        return false;
      return changeCase(value.str(), name == "upper") == value.str();
    }
    fail(e.line, "unsupported test '" + name + "'");
  }

  bool contains(const Value &container, const Value &item, int line) {
    switch (container.kind) {
    case Value::Kind::string:
      if (item.kind != Value::Kind::string)
        fail(line, "'in <string>' needs a string on the left, not '" + typeName(item) + "'");
      return container.str().find(item.str()) != std::string::npos;
    case Value::Kind::list:
      for (const auto &element : *container.list)
        if (equal(element, item))
          return true;
      return false;
    case Value::Kind::map:
    case Value::Kind::nameSpace:
      return item.kind == Value::Kind::string && findKey(*container.map, item.str());
    case Value::Kind::undefined:
      undefinedUse(container, line);
    default:
      fail(line, "'in' needs a container, not '" + typeName(container) + "'");
    }
  }

  Value comparison(const Expression &e) {
    Value left = evaluate(*e.operands[0]);
    for (std::size_t i = 0; i < e.ops.size(); ++i) {
      Value right = evaluate(*e.operands[i + 1]);
      const std::string &op = e.ops[i];
      bool result;
      if (op == "==")
        result = equal(left, right);
      else if (op == "!=")
        result = !equal(left, right);
      else if (op == "in")
        result = contains(right, left, e.line);
      else if (op == "notin")
        result = !contains(right, left, e.line);
      else {
        const int o = order(left, right, e.line);
        result = op == "<" ? o < 0 : op == ">" ? o > 0 : op == "<=" ? o <= 0 : o >= 0;
      }
      if (!result)
        return Value::of(false);
      left = std::move(right);
    }
    return Value::of(true);
  }

  [[noreturn]] void badOperands(const std::string &op, const Value &a, const Value &b, int line) {
    fail(line, "unsupported operand types for " + op + ": '" + typeName(a) + "' and '" +
                   typeName(b) + "'");
  }

  Value binary(const Expression &e) {
    const std::string &op = e.name;
    if (op == "and") {
      Value left = evaluate(*e.operands[0]);
      return truthy(left) ? evaluate(*e.operands[1]) : left;
    }
    if (op == "or") {
      Value left = evaluate(*e.operands[0]);
      return truthy(left) ? left : evaluate(*e.operands[1]);
    }
    const Value a = evaluate(*e.operands[0]);
    const Value b = evaluate(*e.operands[1]);
    if (op == "~")
      return built(pythonStr(a) + pythonStr(b), e.line);
    if (op == "+") {
      if (a.kind == Value::Kind::string && b.kind == Value::Kind::string)
        return built(a.str() + b.str(), e.line);
      if (a.kind == Value::Kind::list && b.kind == Value::Kind::list) {
        List items = *a.list;
        items.insert(items.end(), b.list->begin(), b.list->end());
        return builtList(std::move(items), e.line);
      }
    }
    if (op == "*" && (a.kind == Value::Kind::string) != (b.kind == Value::Kind::string)) {
      const Value &text = a.kind == Value::Kind::string ? a : b;
      const Value &times = a.kind == Value::Kind::string ? b : a;
      if (times.kind != Value::Kind::integer && times.kind != Value::Kind::boolean)
        badOperands(op, a, b, e.line);
      const std::int64_t n = asInteger(times);
      if (n > 0 && text.str().size() * static_cast<std::uint64_t>(n) > limits_.outputBytes)
        fail(e.line, "the template built a text larger than " +
                         std::to_string(limits_.outputBytes) + " bytes");
      std::string out;
      for (std::int64_t i = 0; i < n; ++i)
        out += text.str();
      return built(std::move(out), e.line);
    }
    if (!a.isNumber() || !b.isNumber())
      badOperands(op, a, b, e.line);
    const bool integers = a.kind != Value::Kind::number && b.kind != Value::Kind::number;
    if (op == "/") {
      if (asDouble(b) == 0)
        fail(e.line, "division by zero");
      return Value::of(asDouble(a) / asDouble(b));
    }
    if (integers) {
      const std::int64_t x = asInteger(a), y = asInteger(b);
      std::int64_t r = 0;
      bool overflow = false;
      if (op == "+")
        overflow = __builtin_add_overflow(x, y, &r);
      else if (op == "-")
        overflow = __builtin_sub_overflow(x, y, &r);
      else if (op == "*")
        overflow = __builtin_mul_overflow(x, y, &r);
      else {
        if (y == 0)
          fail(e.line, op == "%" ? "modulo by zero" : "division by zero");
        if (x == INT64_MIN && y == -1)
          overflow = true;
        else if (op == "//") {
          r = x / y;
          if ((x % y != 0) && ((x < 0) != (y < 0)))
            --r;
        } else {
          r = x % y;
          if (r != 0 && ((r < 0) != (y < 0)))
            r += y;
        }
      }
      if (overflow)
        fail(e.line, "integer overflow in '" + op + "'");
      return Value::of(r);
    }
    const double x = asDouble(a), y = asDouble(b);
    if (op == "+")
      return Value::of(x + y);
    if (op == "-")
      return Value::of(x - y);
    if (op == "*")
      return Value::of(x * y);
    if (y == 0)
      fail(e.line, op == "%" ? "modulo by zero" : "division by zero");
    if (op == "//")
      return Value::of(std::floor(x / y));
    double r = std::fmod(x, y);
    if (r != 0 && ((r < 0) != (y < 0)))
      r += y;
    return Value::of(r);
  }

  const ChatTemplate::Limits &limits_;
  std::uint64_t steps_ = 0;
  int depth_ = 0;
  std::vector<Frame> frames_;
};

} // namespace
} // namespace detail

ChatTemplate::ChatTemplate(const std::string &source, Limits limits) : limits_(limits) {
  if (source.size() > limits.templateBytes)
    throw ChatTemplateError("the chat template is larger than " +
                            std::to_string(limits.templateBytes) + " bytes");
  if (!isValidUTF8(source))
    throw ChatTemplateError("the chat template is not valid UTF-8");
  program_ = std::make_unique<Program>();
  program_->body = detail::parseTemplate(source, limits.depth);
}

ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate &&) noexcept = default;
ChatTemplate &ChatTemplate::operator=(ChatTemplate &&) noexcept = default;

std::string ChatTemplate::render(const nlohmann::json &context) const {
  return detail::Renderer(limits_).run(program_->body, context);
}

} // namespace vkl::lm
