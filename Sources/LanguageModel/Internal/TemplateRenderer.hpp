#pragma once

// The renderer of a parsed chat template, and what its statements, expressions, methods, filters
// and tests share: arguments bound as Python binds them, scopes, and the items a value iterates
// over. A renderer serves one render on one thread.

#include "LanguageModel/Internal/TemplateSyntax.hpp"
#include "LanguageModel/Internal/TemplateValue.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vkl::lm::detail {

// An item the template makes costs more than a step of reading: the fresh memory it takes
// (its value, often its text) is the larger part of the time. A loop's pass allocates nothing
// but does more than one step's work.
constexpr std::uint64_t stepsPerItem = 4;
constexpr std::uint64_t stepsPerPass = 2;

// ---- Calls: arguments bound as Python binds them

struct Arguments {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;
};

// The arguments of the callable `what` bound to its parameters `names`, by position and then
// by name. Too many arguments, an unknown name, a name given twice, or a name where the
// callable takes none (most of Python's string methods) is an error.
class Parameters {
public:
  Parameters(const Arguments &args, std::initializer_list<const char *> names,
             const std::string &what, int line, bool keywords = true)
      : names_(names), values_(names.size()) {
    if (args.positional.size() > names_.size())
      fail(line, what + " takes at most " + std::to_string(names_.size()) + " argument" +
                     (names_.size() == 1 ? "" : "s"));
    for (std::size_t i = 0; i < args.positional.size(); ++i)
      values_[i] = args.positional[i];
    if (!keywords && !args.keywords.empty())
      fail(line, what + " takes no keyword arguments");
    for (const auto &[key, value] : args.keywords) {
      const auto found =
          std::find_if(names_.begin(), names_.end(), [&](const char *name) { return key == name; });
      if (found == names_.end())
        fail(line, what + " has no parameter '" + key + "'");
      auto &slot = values_[static_cast<std::size_t>(found - names_.begin())];
      if (slot)
        fail(line, what + " got '" + key + "' twice");
      slot = value;
    }
  }

  // The argument, or none when it was not given.
  const std::optional<Value> &operator[](std::size_t i) const { return values_[i]; }
  // The argument, or `fallback`; a given `none` counts as not given where Python's default is
  // None.
  Value orDefault(std::size_t i, Value fallback) const {
    return values_[i] ? *values_[i] : std::move(fallback);
  }
  bool given(std::size_t i) const { return values_[i] && values_[i]->kind != Value::Kind::none; }

private:
  std::vector<const char *> names_;
  std::vector<std::optional<Value>> values_;
};

// ---- The renderer

struct Frame {
  std::unordered_map<std::string, Value> names;
  // Where a lookup goes on: the frame below, or for a macro's frame the frame it was defined
  // in, so that a macro sees what it was written beside and not its caller's names.
  std::size_t parent = std::string::npos;
  std::uint64_t serial = 0;
};

enum class LoopControl { none, breaking, continuing };

// The items iterating over a value gives: a shared list and where reading starts, so that
// looping over a long list copies none of it.
struct Items {
  std::shared_ptr<const List> list;
  std::size_t from = 0;

  std::size_t size() const { return list->size() - from; }
  bool empty() const { return size() == 0; }
  const Value &operator[](std::size_t i) const { return (*list)[from + i]; }
  List::const_iterator begin() const { return list->begin() + static_cast<std::ptrdiff_t>(from); }
  List::const_iterator end() const { return list->end(); }
  List copy() const { return List(begin(), end()); }
};

class Renderer {
public:
  explicit Renderer(const ChatTemplate::Limits &limits) : budget(limits) {}

  std::string run(const Body &body, const nlohmann::json &context);

  // ---- What filters, tests and methods use
  Budget budget;

  // A value from the JSON context; `level` counts the containers around it.
  Value fromJSON(const nlohmann::json &value, std::size_t level);
  // New containers, checked: within the depth limit and holding no namespace.
  Value makeList(List items, Value::Form form, int line);
  Value makeMap(Map entries, Value::Kind kind, int line);
  // A text the template built: bounded as the output is, and paid for by its length.
  Value builtText(std::string text, int line);
  std::string str(const Value &v, int line);
  // The items iterating over `v` gives (a generator's unread ones, which it then has read).
  Items iterate(const Value &v, int line);
  bool equal(const Value &a, const Value &b, int line) { return valuesEqual(a, b, budget, line); }
  int order(const Value &a, const Value &b, int line) { return valueOrder(a, b, budget, line); }
  bool contains(const Value &container, const Value &item, int line);
  [[noreturn]] void undefinedUse(const Value &v, int line) const;

  // `object.name` and `object[key]` with the sandbox's rules.
  Value attribute(const Value &object, const std::string &name, int line);
  Value item(const Value &object, const Value &key, int line);
  // An attribute path of the filters' `attribute=` ("a.b.0", or an index).
  Value attributePath(const Value &object, const Value &path, int line);

  Value applyFilter(const std::string &name, const Value &input, const Arguments &args, int line);
  bool applyTest(const std::string &name, const Value &input, const Arguments &args, int line);

private:
  // ---- Names and scopes
  Value lookup(const std::string &name) const;
  void assign(const std::string &name, Value value);
  void pushFrame(std::size_t parent);
  std::size_t frameOf(std::uint64_t serial, const std::string &macro, int line) const;
  void checkStack(int line) const;
  [[noreturn]] void tooDeep(int line) const;

  // ---- Statements
  void render(const Body &body, std::string &out);
  void execute(const Statement &s, std::string &out);
  void append(std::string &out, const std::string &text, int line);
  void setValue(const Statement &s, Value value);
  void bindTargets(const Statement &s, const Value &item);
  void runLoop(const Statement &s, std::string &out);
  void callBlock(const Statement &s, std::string &out);
  Value filterChain(const std::vector<ExpressionPtr> &filters, Value value);
  Value callMacro(const Value &callee, const Arguments &args, int line, const Value *caller);

  // ---- Expressions
  Value evaluate(const Expression &e);
  Arguments arguments(const Expression &e, std::size_t first);
  Value slice(const Expression &e);
  Value call(const Expression &e);
  Value callFunction(const Value &function, const Arguments &args, int line);
  Value negate(const Value &v, int line);
  Value binary(const Expression &e);
  Value arithmetic(const std::string &op, const Value &a, const Value &b, int line);
  Value power(const Value &a, const Value &b, int line);
  Value comparison(const Expression &e);

  // A deque, so that a loop may keep the places of its names while blocks inside it push
  // frames of their own.
  std::deque<Frame> frames_;
  std::uint64_t nextSerial_ = 1;
  int calls_ = 0;
  LoopControl control_ = LoopControl::none;
};

Value callMethod(Renderer &r, const Value &method, const Arguments &args, int line);
bool isMappingMethod(const std::string &name);
bool isStringMethod(const std::string &name);
// Whether Python's type of `v` has an attribute `name` that the sandbox does not give out.
bool isWithheldAttribute(const Value &v, const std::string &name);

// ---- Shared by the methods, filters and tests

// A namespace is the one value a template can change after making it: refused inside any
// container.
void checkStorable(const Value &v, int line);
std::string textArgument(const Value &v, const std::string &what, int line);
std::int64_t integerArgument(const Value &v, const std::string &what, int line);
List splitText(Renderer &r, const std::string &text, const std::optional<std::string> &separator,
               std::int64_t limit, int line);
std::string replaceText(Renderer &r, const std::string &text, const std::string &old,
                        const std::string &with, std::int64_t count, int line);

} // namespace vkl::lm::detail
