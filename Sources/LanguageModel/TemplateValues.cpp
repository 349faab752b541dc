// What a chat template's values are: their Python types and truth, how they compare, and the
// values a render makes (from its JSON context, as containers and texts), each within its
// limits.

#include "LanguageModel/Internal/TemplateValue.hpp"

#include "LanguageModel/Internal/StackRoom.hpp"
#include "LanguageModel/Internal/TemplateRenderer.hpp"
#include "LanguageModel/Internal/TemplateText.hpp"

#include <unordered_map>

namespace vkl::lm::detail {

// A linear scan that gives the first match, or null when the key is absent. The pointer leads into
// `map` itself, so it must not be kept past a change to the map or its end.
const Value *findKey(const Map &map, const std::string &key) {
  for (const auto &entry : map)
    if (entry.first == key)
      return &entry.second;
  return nullptr;
}

// Callers rely on this not returning: several non-void functions, such as Renderer::iterate, end a
// branch with it and have no return there.
[[noreturn]] void fail(int line, const std::string &message) {
  throw ChatTemplateError("chat template line " + std::to_string(line) + ": " + message);
}

std::string typeName(const Value &v) {
  switch (v.kind) {
  case Value::Kind::undefined:
    return "Undefined";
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
    // One kind stands for several Python types, and the form tells them apart. Neither switch has
    // a default, so a compiler that warns about unhandled enumerators points here when one is
    // added.
    switch (v.form) {
    case Value::Form::list:
      return "list";
    case Value::Form::tuple:
      return "tuple";
    case Value::Form::range:
      return "range";
    case Value::Form::generator:
      return "generator";
    case Value::Form::keys:
      return "dict_keys";
    case Value::Form::values:
      return "dict_values";
    case Value::Form::items:
      return "dict_items";
    }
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
    return "builtin_function_or_method";
  case Value::Kind::loop:
    return "LoopContext";
  }
  return "value";
}

// The items a list value has left: all of them, but a generator's unread ones.
std::size_t firstUnread(const Value &v) {
  // The minimum keeps the result within the list, so a caller may subtract it from the size or
  // start an index at it. A generator of five items with two consumed gives 2; other forms give 0.
  return v.form == Value::Form::generator ? std::min(v.consumed(), v.list->size()) : 0;
}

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
    // A generator is an object, true whatever it holds.
    return v.form == Value::Form::generator || !v.list->empty();
  case Value::Kind::map:
    return !v.map->empty();
  // Namespaces, macros, functions, methods and loops are true whatever they hold, so an empty
  // namespace is true while an empty mapping is not.
  default:
    return true;
  }
}

// For numbers and booleans only: any other kind falls through to the boolean field, so callers
// check the kind first. Integers beyond 2^53 may be rounded.
double asDouble(const Value &v) {
  return v.kind == Value::Kind::number    ? v.number
         : v.kind == Value::Kind::integer ? static_cast<double>(v.integer)
                                          : (v.boolean ? 1.0 : 0.0);
}

// A float would fall through to the boolean field here, so callers rule out Kind::number first, as
// remainderIs and Comparer do.
std::int64_t asInteger(const Value &v) {
  return v.kind == Value::Kind::integer ? v.integer : (v.boolean ? 1 : 0);
}

bool isIntegral(const Value &v) {
  return v.kind == Value::Kind::integer || v.kind == Value::Kind::boolean;
}

namespace {

// Walks two values side by side, charging the budget as it goes. `level` counts the containers
// entered so far and grows by one with each nesting, so that Budget::enter can check it. It keeps
// a reference to the budget and is meant to live for one comparison.
class Comparer {
public:
  Comparer(Budget &budget, int line) : budget_(budget), line_(line) {}

  bool equal(const Value &a, const Value &b, std::size_t level = 0) {
    budget_.step(line_);
    // Numbers are handled before the kinds are compared, since 1 and 1.0 differ in kind but are
    // equal.
    if (a.isNumber() && b.isNumber()) {
      // Compared as integers because doubles would merge neighbours: 2^53 and 2^53 + 1 are the
      // same double.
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
      // Charged before the bytes are compared; the shorter length bounds how many can be looked
      // at.
      budget_.scan(line_, std::min(a.str().size(), b.str().size()));
      return a.str() == b.str();
    case Value::Kind::list:
      // A list and a tuple with the same items are unequal, as in Python.
      if (a.form != b.form)
        return false;
      // A generator equals only itself, and comparing it reads none of its items.
      if (a.form == Value::Form::generator)
        return a.extra == b.extra;
      return sequencesEqual(*a.list, *b.list, level + 1);
    case Value::Kind::map:
      return mapsEqual(*a.map, *b.map, level + 1);
    case Value::Kind::nameSpace:
      // Pointers are compared, not entries: two namespaces with the same contents are different.
      return a.map == b.map;
    case Value::Kind::macro:
      // The same macro bound to another scope is a different value, so both have to match.
      return a.macro() == b.macro() && a.scope() == b.scope();
    case Value::Kind::loop:
      return a.extra == b.extra;
    default:
      return a.name() == b.name() && a.text == b.text && a.map == b.map;
    }
  }

  // <0, 0, >0 for values that have an order; an error for others, as Python's `<`.
  int order(const Value &a, const Value &b, std::size_t level = 0) {
    budget_.step(line_);
    if (a.isNumber() && b.isNumber()) {
      // The second comparison's bool serves as the result: 1 for greater, 0 for equal.
      if (a.kind != Value::Kind::number && b.kind != Value::Kind::number)
        return asInteger(a) < asInteger(b) ? -1 : asInteger(a) > asInteger(b);
      const double x = asDouble(a), y = asDouble(b);
      return x < y ? -1 : x > y;
    }
    if (a.kind == Value::Kind::string && b.kind == Value::Kind::string) {
      budget_.scan(line_, std::min(a.str().size(), b.str().size()));
      // UTF-8 bytes sort as code points do.
      const int c = a.str().compare(b.str());
      return c < 0 ? -1 : c > 0;
    }
    // Only two lists or two tuples have an order; mixed forms, ranges, generators and mapping
    // views end in the error below.
    if (a.kind == Value::Kind::list && b.kind == Value::Kind::list && a.form == b.form &&
        (a.form == Value::Form::list || a.form == Value::Form::tuple)) {
      budget_.enter(line_, level + 1);
      const List &x = *a.list, &y = *b.list;
      // The first unequal pair decides and lengths count only when there is none: [1, 5, 0] sorts
      // before [1, 7] because 5 < 7, and [1] before [1, 2] because it is shorter. That pair must
      // itself have an order, so [1, 'a'] against [1, 2] is an error.
      for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        if (!equal(x[i], y[i], level + 1))
          return order(x[i], y[i], level + 1);
      return x.size() < y.size() ? -1 : x.size() > y.size();
    }
    fail(line_, "'<' is not supported between '" + typeName(a) + "' and '" + typeName(b) + "'");
  }

private:
  // `level` already includes this container, so the items are compared at the same number.
  bool sequencesEqual(const List &a, const List &b, std::size_t level) {
    budget_.enter(line_, level);
    if (a.size() != b.size())
      return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal(a[i], b[i], level))
        return false;
    return true;
  }

  bool mapsEqual(const Map &a, const Map &b, std::size_t level) {
    budget_.enter(line_, level);
    if (a.size() != b.size())
      return false;
    // Indexing one side keeps the comparison linear, where findKey for each key would be
    // quadratic. The index holds views and pointers into `b`, so nothing is copied.
    std::unordered_map<std::string_view, const Value *> index;
    for (const auto &[key, value] : b)
      index.emplace(key, &value);
    budget_.step(line_, b.size());
    // Entry order plays no part: {a: 1, b: 2} equals {b: 2, a: 1}. As the sizes match and keys are
    // distinct, finding each key of `a` in `b` is enough.
    for (const auto &[key, value] : a) {
      const auto found = index.find(key);
      if (found == index.end() || !equal(value, *found->second, level))
        return false;
    }
    return true;
  }

  Budget &budget_;
  int line_;
};

// One character as a value; the ASCII ones are made once and shared.
Value character(std::string_view text) {
  // Built on the first call, which C++ makes thread-safe for a local static. The strings are
  // const, so values can share them, and walking ASCII text allocates no string per character.
  static const auto ascii = [] {
    std::vector<std::shared_ptr<const std::string>> table;
    for (int c = 0; c < 128; ++c)
      table.push_back(std::make_shared<const std::string>(1, static_cast<char>(c)));
    return table;
  }();
  // The cast matters where char is signed: a byte from 128 up would be negative, pass the
  // comparison and index before the table.
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 128)
    return Value::of(ascii[static_cast<unsigned char>(text[0])]);
  return Value::of(std::string(text));
}

// Follows Python, where dict_keys and dict_items are unhashable like list and dict, but
// dict_values, ranges and generators are hashable.
bool isHashable(const Value &v) {
  return !(
      v.kind == Value::Kind::map || v.kind == Value::Kind::nameSpace ||
      (v.kind == Value::Kind::list && (v.form == Value::Form::list || v.form == Value::Form::keys ||
                                       v.form == Value::Form::items)));
}

} // namespace

bool valuesEqual(const Value &a, const Value &b, Budget &budget, int line) {
  return Comparer(budget, line).equal(a, b);
}

int valueOrder(const Value &a, const Value &b, Budget &budget, int line) {
  return Comparer(budget, line).order(a, b);
}

// Converts depth first, with `level` the number of containers around `value`. Errors are thrown
// directly and not through fail, because the context belongs to no template line.
Value Renderer::fromJSON(const nlohmann::json &value, std::size_t level) {
  const auto checkedText = [](const std::string &text) {
    if (!isWellFormedUTF8(text))
      throw ChatTemplateError("chat template context: a text is not valid UTF-8");
    return text;
  };
  const auto enter = [&] {
    // Only arrays and objects call this, before they recurse. With a depth limit of 3, containers
    // at levels 0 to 2 pass and one at level 3 is refused, while plain values inside the third are
    // still fine. The stack check can refuse earlier, when little room is left.
    if (level + 1 > static_cast<std::size_t>(budget.limits.depth) || stackRunsLow())
      throw ChatTemplateError("chat template context: a value nests too deep (more than " +
                              std::to_string(budget.limits.depth) + " levels)");
  };
  switch (value.type()) {
  case nlohmann::json::value_t::null:
    return Value::none();
  case nlohmann::json::value_t::boolean:
    return Value::of(value.get<bool>());
  case nlohmann::json::value_t::number_integer:
    return Value::of(value.get<std::int64_t>());
  case nlohmann::json::value_t::number_unsigned:
    // Non-negative integers parsed from JSON arrive as unsigned, so 7 comes this way too. One
    // above INT64_MAX, such as 9223372036854775808, becomes a float; after this check the cast
    // below cannot overflow.
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return Value::of(value.get<double>());
    return Value::of(static_cast<std::int64_t>(value.get<std::uint64_t>()));
  case nlohmann::json::value_t::number_float:
    return Value::of(value.get<double>());
  case nlohmann::json::value_t::string:
    return Value::of(checkedText(value.get_ref<const std::string &>()));
  case nlohmann::json::value_t::array: {
    enter();
    List items;
    items.reserve(value.size());
    for (const auto &item : value)
      items.push_back(fromJSON(item, level + 1));
    return Value::of(std::move(items));
  }
  case nlohmann::json::value_t::object: {
    enter();
    Map entries;
    entries.reserve(value.size());
    // Keys are checked like texts, since they become strings as soon as a template iterates over
    // the mapping.
    for (const auto &[key, item] : value.items())
      entries.emplace_back(checkedText(key), fromJSON(item, level + 1));
    return Value::of(std::move(entries));
  }
  // The library's binary and discarded values end up here.
  default:
    throw ChatTemplateError("chat template context: a value has no template form");
  }
}

// A namespace is the one value a template can change after making it. Kept out of every
// container, no value can come to hold itself or grow deeper than its depth says.
void checkStorable(const Value &v, int line) {
  if (v.kind == Value::Kind::nameSpace)
    fail(line, "a namespace cannot be put inside a list, a mapping or another namespace");
}

Value Renderer::makeList(List items, Value::Form form, int line) {
  // Charged before the items are walked, and before the move below empties `items`.
  budget.step(line, items.size() * stepsPerItem);
  for (const auto &item : items)
    checkStorable(item, line);
  Value v = Value::of(std::move(items), form);
  // The depth is read from the finished value, so containers nested through repeated template
  // operations meet the same limit as those from the context.
  if (v.depth > budget.limits.depth)
    budget.tooDeep(line);
  return v;
}

Value Renderer::makeMap(Map entries, Value::Kind kind, int line) {
  budget.step(line, entries.size() * stepsPerItem);
  // Applies to namespaces as well as mappings, since `kind` can ask for either; this keeps one
  // namespace from being stored in another.
  for (const auto &entry : entries)
    checkStorable(entry.second, line);
  Value v = Value::of(std::move(entries), kind);
  if (v.depth > budget.limits.depth)
    budget.tooDeep(line);
  return v;
}

Value Renderer::builtText(std::string text, int line) {
  budget.checkText(line, text.size());
  // Whole steps only: a text shorter than builtBytesPerStep adds none. The size has to be read
  // before the move.
  budget.step(line, text.size() / builtBytesPerStep);
  return Value::of(std::move(text));
}

std::string Renderer::str(const Value &v, int line) {
  std::string out;
  printValue(v, budget, line, out);
  return out;
}

Items Renderer::iterate(const Value &v, int line) {
  switch (v.kind) {
  case Value::Kind::undefined:
    // An undefined value iterates as an empty list, so a loop over it runs zero times without an
    // error.
    return {std::make_shared<const List>(), 0};
  case Value::Kind::list: {
    // Taken before the generator is marked as read, or the caller would get nothing. With five
    // items and two consumed, `from` is 2, three steps are charged and consumed becomes 5, so a
    // second loop finds none left.
    const std::size_t from = firstUnread(v);
    budget.step(line, v.list->size() - from);
    if (v.form == Value::Form::generator)
      v.consumed() = v.list->size();
    // The list is shared, not copied; the start index alone hides the items already read.
    return {v.list, from};
  }
  case Value::Kind::map: {
    budget.step(line, v.map->size() * stepsPerItem);
    // Iterating a mapping gives its keys, in stored order, as a new list.
    List keys;
    keys.reserve(v.map->size());
    for (const auto &entry : *v.map)
      keys.push_back(Value::of(entry.first));
    return {std::make_shared<const List>(std::move(keys)), 0};
  }
  case Value::Kind::string: {
    // Paid for before the characters are made.
    const std::string_view text = v.str();
    budget.step(line, scalarCount(text) * stepsPerItem);
    List characters;
    characters.reserve(scalarCount(text));
    for (std::size_t i = 0; i < text.size();) {
      std::size_t end = i + 1;
      // Continuation bytes stay with their lead byte: in "é!", bytes C3 A9 21, the first character
      // is bytes 0 to 1 and the second is byte 2.
      while (end < text.size() && isContinuation(text[end]))
        ++end;
      characters.push_back(character(text.substr(i, end - i)));
      i = end;
    }
    return {std::make_shared<const List>(std::move(characters)), 0};
  }
  default:
    fail(line, "'" + typeName(v) + "' object is not iterable");
  }
}

bool Renderer::contains(const Value &container, const Value &item, int line) {
  switch (container.kind) {
  case Value::Kind::string:
    if (item.kind != Value::Kind::string)
      fail(line, "'in <string>' needs a string on the left, not '" + typeName(item) + "'");
    budget.scan(line, container.str().size());
    // Searching bytes is enough, as a well-formed UTF-8 pattern cannot match from the middle of a
    // character. An empty text is found in any text.
    return findBytes(container.str(), item.str()) != std::string::npos;
  case Value::Kind::list: {
    const List &items = *container.list;
    for (std::size_t i = firstUnread(container); i < items.size(); ++i)
      if (equal(items[i], item, line)) {
        // As in Python, the search uses up the generator through the match: finding 2 in 1, 2, 3
        // leaves only 3 for the next reader. Without a match, all of it is used up.
        if (container.form == Value::Form::generator)
          container.consumed() = i + 1;
        return true;
      }
    if (container.form == Value::Form::generator)
      container.consumed() = items.size();
    return false;
  }
  case Value::Kind::map:
    // Python hashes the item before looking it up, so a list on the left is an error even when the
    // mapping is empty.
    if (!isHashable(item))
      fail(line, "unhashable type: '" + typeName(item) + "'");
    budget.step(line, container.map->size() / 8);
    // Keys are texts, so a hashable item of another kind, such as 1, is simply not found.
    return item.kind == Value::Kind::string && findKey(*container.map, item.str());
  case Value::Kind::undefined:
    return false;
  default:
    fail(line, "argument of type '" + typeName(container) + "' is not iterable");
  }
}

void Renderer::undefinedUse(const Value &v, int line) const {
  // A value that carries no name is reported as 'value', so the message never shows empty quotes.
  fail(line, "'" + (v.name().empty() ? std::string("value") : v.name()) + "' is undefined");
}

} // namespace vkl::lm::detail
