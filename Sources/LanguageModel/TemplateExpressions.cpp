// Evaluating a chat template's expressions: names and attributes as the sandbox gives them out,
// subscripts and slices, calls, and the operators with Python's semantics.

#include "LanguageModel/Internal/TemplateRenderer.hpp"
#include "LanguageModel/Internal/TemplateText.hpp"

#include <cmath>
#include <unordered_map>

namespace vkl::lm::detail {
namespace {

// Binds a method to its receiver by carrying over the receiver's text and map. The call node later
// evaluates to this value and callMethod() gets nothing else of the object.
Value methodOf(const Value &object, const std::string &name) {
  Value method;
  method.kind = Value::Kind::method;
  method.extraFields().name = name;
  method.text = object.text;
  method.map = object.map;
  return method;
}

// Works out the attributes from the loop's position instead of storing them. The bounds are the
// zero-based index, the item count and the place in the list where the loop's items start.
Value loopAttribute(const Value &loop, const std::string &name, int line) {
  const auto [index, length, from] = loop.bounds();
  // Range-checks against the loop's own items before adding the offset. With `from` 2 and a length
  // of 3, item 0 is list[2]; item -1 is undefined, although list[1] exists.
  const auto item = [&](std::int64_t i, const char *what) {
    if (i < 0 || i >= length)
      return Value::undefinedNamed(what);
    return (*loop.list)[static_cast<std::size_t>(from + i)];
  };
  if (name == "index")
    return Value::of(index + 1);
  if (name == "index0")
    return Value::of(index);
  if (name == "revindex")
    return Value::of(length - index);
  // For 5 items at index 1, revindex is 4 and revindex0 is 3; on the last item they are 1 and 0.
  if (name == "revindex0")
    return Value::of(length - index - 1);
  if (name == "first")
    return Value::of(index == 0);
  if (name == "last")
    return Value::of(index == length - 1);
  if (name == "length")
    return Value::of(length);
  if (name == "previtem")
    return item(index - 1, "previtem");
  if (name == "nextitem")
    return item(index + 1, "nextitem");
  // These names stop the render with an error, whereas an unknown name below only gives an
  // undefined value, which a template could pass over without notice.
  if (name == "cycle" || name == "changed" || name == "depth" || name == "depth0" ||
      (!name.empty() && name[0] == '_'))
    fail(line, "unsupported attribute '" + name + "' of the loop");
  return Value::undefinedNamed(name);
}

// Python's slice.indices(): the first index, the stop and the step for `size` items, and how
// many items they pick.
struct SliceIndices {
  std::int64_t start, stop, step, count;
};

SliceIndices sliceIndices(std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                          std::int64_t step, std::int64_t size) {
  // Going backwards, a stop of -1 means "before the first item", so the allowed bounds shift down
  // by one. For 5 items and step -1 with both bounds omitted, the result is start 4, stop -1 and
  // count 5.
  const std::int64_t lower = step > 0 ? 0 : -1, upper = step > 0 ? size : size - 1;
  const auto adjust = [&](std::optional<std::int64_t> bound, std::int64_t fallback) {
    if (!bound)
      return fallback;
    std::int64_t value = *bound;
    // Negative bounds count from the end. For 5 items, -2 becomes 3, while -9 is clamped to 0
    // going forwards or to -1 going backwards. Past the end, a bound is cut to `upper`.
    if (value < 0) {
      value = value < -size ? lower : value + size;
      return std::max(value, lower);
    }
    return std::min(value, upper);
  };
  const std::int64_t from = adjust(start, step > 0 ? lower : upper);
  const std::int64_t to = adjust(stop, step > 0 ? upper : lower);
  // Division rounded up, since a last partial step still picks an item: from 1 to 6 by 2 gives (5
  // + 1) / 2 = 3, the items 1, 3 and 5. Bounds that face away from the step leave the count at 0.
  std::int64_t count = 0;
  if (step > 0 && to > from)
    count = (to - from + step - 1) / step;
  else if (step < 0 && from > to)
    count = (from - to + (-step) - 1) / (-step);
  return {from, to, step, count};
}

[[noreturn]] void badOperands(const std::string &op, const Value &a, const Value &b, int line) {
  fail(line,
       "unsupported operand types for " + op + ": '" + typeName(a) + "' and '" + typeName(b) + "'");
}

} // namespace

// Looks a name up as `object.name` does. An undefined object is dealt with before anything else;
// after that, the kind decides whether methods, stored keys or loop fields are considered.
Value Renderer::attribute(const Value &object, const std::string &name, int line) {
  if (object.isUndefined())
    undefinedUse(object, line);
  const bool withheld = (!name.empty() && name[0] == '_') || isWithheldAttribute(object, name);
  switch (object.kind) {
  case Value::Kind::map:
    // Method names come before keys, so an entry that shares a method's name is not reached with a
    // dot. item() looks for the key first, so `d['items']` finds the entry.
    if (isMappingMethod(name))
      return methodOf(object, name);
    if (withheld)
      fail(line, "unsupported method '" + name + "' of a mapping");
    // The charge grows with the mapping, so that lookups in a large one use up the budget faster:
    // 80 entries add 10 to the charge.
    budget.step(line, object.map->size() / 8);
    if (const Value *found = findKey(*object.map, name))
      return *found;
    return Value::undefinedNamed(name);
  case Value::Kind::nameSpace:
    // A namespace offers no methods, so only the leading underscore is refused here and any other
    // name is a plain key.
    if (!name.empty() && name[0] == '_')
      fail(line, "unsupported attribute '" + name + "' of a namespace");
    budget.step(line, object.map->size() / 8);
    if (const Value *found = findKey(*object.map, name))
      return *found;
    return Value::undefinedNamed(name);
  case Value::Kind::string:
    if (isStringMethod(name))
      return methodOf(object, name);
    if (withheld)
      fail(line, "unsupported method '" + name + "' of a string");
    return Value::undefinedNamed(name);
  case Value::Kind::loop:
    return loopAttribute(object, name, line);
  default:
    if (withheld)
      fail(line, "unsupported attribute '" + name + "' of a '" + typeName(object) + "'");
    // Python has no such attribute; the template language makes that an undefined value.
    return Value::undefinedNamed(name);
  }
}

// Looks a value up as `object[key]` does: a stored key or an index first, then the attribute of
// that name. An index out of range is undefined, not an error.
Value Renderer::item(const Value &object, const Value &key, int line) {
  if (object.isUndefined())
    undefinedUse(object, line);
  if (object.isMapping() && key.kind == Value::Kind::string) {
    budget.step(line, object.map->size() / 8);
    if (const Value *found = findKey(*object.map, key.str()))
      return *found;
  }
  if (isIntegral(key)) {
    const std::int64_t index = asInteger(key);
    if (object.kind == Value::Kind::string) {
      budget.scan(line, static_cast<std::size_t>(std::min<std::int64_t>(
                            std::abs(index), static_cast<std::int64_t>(object.str().size()))));
      // String indexes count characters, not bytes, so one index may return several bytes.
      if (auto character = scalarAt(object.str(), index))
        return Value::of(std::move(*character));
      return Value::undefinedNamed("");
    }
    if (object.kind == Value::Kind::list &&
        (object.form == Value::Form::list || object.form == Value::Form::tuple ||
         object.form == Value::Form::range)) {
      const auto size = static_cast<std::int64_t>(object.list->size());
      // With 3 items, -1 becomes 2, and -4 becomes -1, which the range check rejects. The addition
      // cannot overflow, since it only joins a negative number and a size.
      const std::int64_t at = index < 0 ? index + size : index;
      if (at < 0 || at >= size)
        return Value::undefinedNamed("");
      return (*object.list)[static_cast<std::size_t>(at)];
    }
  }
  // Python's [] failed: the template language tries the attribute of that name.
  if (key.kind == Value::Kind::string && !object.isMapping())
    return attribute(object, key.str(), line);
  // The key was not found above, so what is left for a plain mapping is a method of that name, an
  // error for a withheld name, or an undefined value.
  if (key.kind == Value::Kind::string && object.kind == Value::Kind::map)
    return attribute(object, key.str(), line);
  return Value::undefinedNamed(key.kind == Value::Kind::string ? key.str() : "");
}

// Follows a dotted path one part at a time through item(), so "a.0.b" takes key a, then index 0,
// then key b. A path that is not a string is a single lookup.
Value Renderer::attributePath(const Value &object, const Value &path, int line) {
  if (path.kind != Value::Kind::string)
    return item(object, path, line);
  Value current = object;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = path.str().find('.', from);
    const std::string part = path.str().substr(from, dot == std::string::npos ? dot : dot - from);
    const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    bool overflow = false;
    // A part made only of digits is used as an integer. If parsePythonInt() yields no value, the
    // part is looked up as text.
    const auto index = digits ? parsePythonInt(part, 10, overflow) : std::nullopt;
    current = item(current, index ? Value::of(*index) : Value::of(part), line);
    // A missing last part is returned as an undefined value. A missing earlier part becomes the
    // object of the next item() call, which hands it to undefinedUse().
    if (dot == std::string::npos)
      return current;
    from = dot + 1;
  }
}

// Every node pays a budget step and has the stack checked before any work is done, since operands
// are evaluated by recursion.
Value Renderer::evaluate(const Expression &e) {
  budget.step(e.line);
  checkStack(e.line);
  switch (e.kind) {
  case Expression::Kind::literal:
    return e.value;
  case Expression::Kind::variable:
    return lookup(e.name);
  case Expression::Kind::attribute:
    return attribute(evaluate(*e.operands[0]), e.name, e.line);
  case Expression::Kind::subscript: {
    // The object is evaluated in a statement of its own because C++ does not fix the order in
    // which function arguments are evaluated. Filters and tests below do the same with their
    // input.
    const Value object = evaluate(*e.operands[0]);
    return item(object, evaluate(*e.operands[1]), e.line);
  }
  case Expression::Kind::slice:
    return slice(e);
  case Expression::Kind::call:
    return call(e);
  case Expression::Kind::filter: {
    const Value input = evaluate(*e.operands[0]);
    return applyFilter(e.name, input, arguments(e, 1), e.line);
  }
  case Expression::Kind::test: {
    const Value input = evaluate(*e.operands[0]);
    const bool result = applyTest(e.name, input, arguments(e, 1), e.line);
    return Value::of(e.negated ? !result : result);
  }
  case Expression::Kind::logicalNot:
    return Value::of(!truthy(evaluate(*e.operands[0])));
  case Expression::Kind::negate:
    return negate(evaluate(*e.operands[0]), e.line);
  case Expression::Kind::binary:
    return binary(e);
  case Expression::Kind::comparison:
    return comparison(e);
  case Expression::Kind::conditional:
    // The condition is operand 1 and is evaluated first; only the chosen branch runs. Without an
    // `else` the third operand is null and the result is undefined.
    if (truthy(evaluate(*e.operands[1])))
      return evaluate(*e.operands[0]);
    return e.operands[2] ? evaluate(*e.operands[2]) : Value::undefinedNamed("");
  case Expression::Kind::list:
  case Expression::Kind::tuple: {
    List items;
    items.reserve(e.operands.size());
    for (const auto &operand : e.operands)
      items.push_back(evaluate(*operand));
    return makeList(std::move(items),
                    e.kind == Expression::Kind::tuple ? Value::Form::tuple : Value::Form::list,
                    e.line);
  }
  case Expression::Kind::dict: {
    Map entries;
    // Maps each key to its position in `entries`, so a repeated key is found without scanning.
    // `{'a': 1, 'b': 2, 'a': 3}` gives a = 3, then b = 2.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i + 1 < e.operands.size(); i += 2) {
      const Value key = evaluate(*e.operands[i]);
      if (key.kind != Value::Kind::string)
        fail(e.line, "a mapping key must be a string, not '" + typeName(key) + "'");
      Value value = evaluate(*e.operands[i + 1]);
      // A key given twice keeps its first place and its last value.
      if (const auto [at, fresh] = index.emplace(key.str(), entries.size()); !fresh)
        entries[at->second].second = std::move(value);
      else
        entries.emplace_back(key.str(), std::move(value));
    }
    return makeMap(std::move(entries), Value::Kind::map, e.line);
  }
  }
  fail(e.line, "an unknown expression");
}

// `first` skips the operands that are not arguments; callers pass 1 because operand 0 is the
// callee or the input. The parser refuses a positional argument after a keyword, so this order is
// also the order in the template.
Arguments Renderer::arguments(const Expression &e, std::size_t first) {
  Arguments args;
  for (std::size_t i = first; i < e.operands.size(); ++i)
    args.positional.push_back(evaluate(*e.operands[i]));
  for (const auto &[key, value] : e.keywords)
    args.keywords.emplace_back(key, evaluate(*value));
  return args;
}

Value Renderer::slice(const Expression &e) {
  const Value object = evaluate(*e.operands[0]);
  bool usable = true;
  // An omitted bound and an explicit `none` both give nullopt, so `x[none:2]` behaves as `x[:2]`.
  const auto part = [&](std::size_t i) -> std::optional<std::int64_t> {
    if (!e.operands[i])
      return std::nullopt;
    const Value v = evaluate(*e.operands[i]);
    if (v.kind == Value::Kind::none)
      return std::nullopt;
    if (!isIntegral(v))
      usable = false;
    return asInteger(v);
  };
  // All three parts are evaluated, from left to right, before the object or the step is checked,
  // so an error inside a bound is the one reported.
  const auto start = part(1), stop = part(2), stride = part(3);
  if (object.isUndefined())
    undefinedUse(object, e.line);
  // sliceIndices() would count no items for a zero step, and the mistake would pass as an empty
  // result.
  if (stride && *stride == 0)
    fail(e.line, "a slice step cannot be zero");
  const bool sequence = object.kind == Value::Kind::string ||
                        (object.kind == Value::Kind::list &&
                         (object.form == Value::Form::list || object.form == Value::Form::tuple ||
                          object.form == Value::Form::range));
  // Python raises TypeError, which the template language turns into an undefined value.
  if (!usable || !sequence || (stride && *stride == INT64_MIN))
    return Value::undefinedNamed("");
  // INT64_MIN has been turned away above because sliceIndices() negates a negative step and that
  // value has no positive counterpart.
  const std::int64_t step = stride.value_or(1);
  if (object.kind == Value::Kind::string) {
    budget.scan(e.line, object.str().size());
    // There is one offset per character plus the end of the text, hence the size less one. For
    // "aéb" the offsets are 0, 1, 3, 4, and character 1 is the two bytes from 1 to 3, so a slice
    // cannot split a character.
    const auto offsets = scalarOffsets(object.str());
    const auto picked =
        sliceIndices(start, stop, step, static_cast<std::int64_t>(offsets.size() - 1));
    std::string text;
    // Counting the picks, instead of comparing `i` with the stop, lets one loop serve both
    // directions.
    for (std::int64_t n = 0, i = picked.start; n < picked.count; ++n, i += step) {
      const auto at = static_cast<std::size_t>(i);
      text.append(object.str(), offsets[at], offsets[at + 1] - offsets[at]);
    }
    return builtText(std::move(text), e.line);
  }
  const List &items = *object.list;
  const auto picked = sliceIndices(start, stop, step, static_cast<std::int64_t>(items.size()));
  List result;
  result.reserve(static_cast<std::size_t>(picked.count));
  for (std::int64_t n = 0, i = picked.start; n < picked.count; ++n, i += step)
    result.push_back(items[static_cast<std::size_t>(i)]);
  // The form is kept, so slicing a tuple gives a tuple and slicing a range gives a range.
  Value sliced = makeList(std::move(result), object.form, e.line);
  if (object.form == Value::Form::range) {
    // A range's slice is a range, printed with the bounds Python computes.
    const auto first = object.bounds()[0], by = object.bounds()[2];
    // For range(0, 10, 2), `[1:4]` gives bounds 2, 8, 2 and `[::-1]` gives 8, -2, -2. The products
    // are formed in 128 bits, as two 64-bit factors can exceed 64 bits, and are narrowed only
    // after the check.
    __int128 from = static_cast<__int128>(first) + static_cast<__int128>(picked.start) * by;
    __int128 to = static_cast<__int128>(first) + static_cast<__int128>(picked.stop) * by;
    __int128 stepBy = static_cast<__int128>(by) * step;
    const auto fits = [](__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; };
    if (!fits(from) || !fits(to) || !fits(stepBy))
      fail(e.line, "integer overflow in a range's slice");
    sliced.extraFields().bounds = {static_cast<std::int64_t>(from), static_cast<std::int64_t>(to),
                                   static_cast<std::int64_t>(stepBy)};
  }
  return sliced;
}

// The callee is evaluated first and then the arguments; only then is the callee's kind looked at.
// An error in an argument is therefore reported ahead of an undefined callee.
Value Renderer::call(const Expression &e) {
  const Value callee = evaluate(*e.operands[0]);
  const Arguments args = arguments(e, 1);
  switch (callee.kind) {
  case Value::Kind::macro:
    return callMacro(callee, args, e.line, nullptr);
  case Value::Kind::method:
    return callMethod(*this, callee, args, e.line);
  case Value::Kind::function:
    return callFunction(callee, args, e.line);
  case Value::Kind::undefined:
    fail(e.line, "'" + (callee.name().empty() ? std::string("value") : callee.name()) +
                     "' is undefined and cannot be called");
  default:
    fail(e.line, "a '" + typeName(callee) + "' cannot be called");
  }
}

Value Renderer::negate(const Value &v, int line) {
  if (v.kind == Value::Kind::number)
    return Value::of(-v.number);
  // INT64_MIN has no positive counterpart in 64 bits, so it falls through to the error below.
  if (isIntegral(v) && asInteger(v) != INT64_MIN)
    return Value::of(-asInteger(v));
  if (v.isUndefined())
    undefinedUse(v, line);
  fail(line, "cannot negate a '" + typeName(v) + "'");
}

Value Renderer::binary(const Expression &e) {
  const std::string &op = e.name;
  // `and` and `or` return one of their operands, not a boolean, and must be handled before the
  // operands below are evaluated: the right side may be skipped altogether, as in `x and x.y`.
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
  if (op == "~") {
    // Two strings share the `+` path, which checks the joined size before allocating. Other
    // operands are turned into text first, so `1 ~ 'a'` is "1a".
    if (a.kind == Value::Kind::string && b.kind == Value::Kind::string)
      return arithmetic("+", a, b, e.line);
    std::string text = str(a, e.line);
    text += str(b, e.line);
    return builtText(std::move(text), e.line);
  }
  return arithmetic(op, a, b, e.line);
}

// The cases run from the special to the general: undefined operands, joining, repeating, and then
// numbers only. What reaches the number check without being a number is reported by badOperands().
Value Renderer::arithmetic(const std::string &op, const Value &a, const Value &b, int line) {
  if (a.isUndefined())
    undefinedUse(a, line);
  if (b.isUndefined())
    undefinedUse(b, line);
  if (op == "+") {
    if (a.kind == Value::Kind::string && b.kind == Value::Kind::string) {
      budget.checkText(line, a.str().size() + b.str().size());
      std::string joined;
      joined.reserve(a.str().size() + b.str().size());
      joined += a.str();
      joined += b.str();
      return builtText(std::move(joined), line);
    }
    // The forms must match, so a list plus a tuple is an error, and so is adding two ranges.
    if (a.kind == Value::Kind::list && b.kind == Value::Kind::list && a.form == b.form &&
        (a.form == Value::Form::list || a.form == Value::Form::tuple)) {
      List items = *a.list;
      items.insert(items.end(), b.list->begin(), b.list->end());
      return makeList(std::move(items), a.form, line);
    }
  }
  // True when exactly one side is a string, so `'ab' * 3` and `3 * 'ab'` both repeat it. A
  // negative count is raised to 0 and gives an empty string.
  if (op == "*" && (a.kind == Value::Kind::string) != (b.kind == Value::Kind::string)) {
    const Value &text = a.kind == Value::Kind::string ? a : b;
    const Value &times = a.kind == Value::Kind::string ? b : a;
    if (!isIntegral(times))
      badOperands(op, a, b, line);
    const std::int64_t n = std::max<std::int64_t>(0, asInteger(times));
    // Dividing the limit avoids a product that could overflow. With a limit of 100 and n = 30 the
    // quotient is 3: a 3-byte text (90 bytes) passes, and a 4-byte one (120) is refused before
    // anything is reserved.
    if (n > 0 && text.str().size() > budget.limits.outputBytes / static_cast<std::uint64_t>(n))
      budget.checkText(line, budget.limits.outputBytes + 1);
    std::string out;
    out.reserve(text.str().size() * static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
      out += text.str();
    return builtText(std::move(out), line);
  }
  if (op == "%" && a.kind == Value::Kind::string)
    fail(line, "formatting a string with '%' is not supported");
  if (!a.isNumber() || !b.isNumber())
    badOperands(op, a, b, line);
  if (op == "**")
    return power(a, b, line);
  // Handled ahead of the integer branch because `/` gives a floating-point result even for two
  // integers: 7 / 2 is 3.5.
  if (op == "/") {
    if (asDouble(b) == 0)
      fail(line, "division by zero");
    return Value::of(asDouble(a) / asDouble(b));
  }
  // Two integers stay in exact 64-bit arithmetic, and a result that does not fit is an error. One
  // floating-point operand is enough to send both to the double path below.
  if (a.kind != Value::Kind::number && b.kind != Value::Kind::number) {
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
        fail(line, op == "%" ? "modulo by zero" : "division by zero");
      // C++ leaves this division undefined. The quotient, 2^63, does not fit, so `//` reports
      // overflow; the remainder is 0, which `r` already holds.
      if (x == INT64_MIN && y == -1) {
        overflow = op == "//";
      } else if (op == "//") {
        // C++ truncates towards zero but Python rounds down. For -7 // 2, the quotient -3 with a
        // nonzero remainder and differing signs becomes -4.
        r = x / y;
        if ((x % y != 0) && ((x < 0) != (y < 0)))
          --r;
      } else {
        // The remainder takes the divisor's sign, as in Python: -7 % 2 goes from -1 to 1, and 7 %
        // -2 from 1 to -1.
        r = x % y;
        if (r != 0 && ((r < 0) != (y < 0)))
          r += y;
      }
    }
    if (overflow)
      fail(line, "integer overflow in '" + op + "'");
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
    fail(line, op == "%" ? "modulo by zero" : "division by zero");
  const auto [quotient, remainder] = floatDivMod(x, y);
  return Value::of(op == "//" ? quotient : remainder);
}

Value Renderer::power(const Value &a, const Value &b, int line) {
  // An integer to a non-negative integer power stays exact. A negative exponent goes to the
  // floating-point part, so 2 ** -1 is 0.5.
  if (a.kind != Value::Kind::number && b.kind != Value::Kind::number && asInteger(b) >= 0) {
    std::int64_t result = 1, base = asInteger(a);
    // Repeated squaring, one exponent bit per turn. For 3 ** 5, the result becomes 3 and the base
    // 9, then the base 81, then the result 243.
    for (std::int64_t e = asInteger(b); e > 0; e >>= 1) {
      if ((e & 1) && __builtin_mul_overflow(result, base, &result))
        fail(line, "integer overflow in '**'");
      // The base is not squared after the last bit. For 2 ** 62 it ends at 2^32, and one more
      // squaring would report an overflow although the result fits.
      if (e > 1 && __builtin_mul_overflow(base, base, &base))
        fail(line, "integer overflow in '**'");
    }
    return Value::of(result);
  }
  const double x = asDouble(a), y = asDouble(b);
  if (x == 0 && y < 0)
    fail(line, "0.0 cannot be raised to a negative power");
  // std::pow() would return NaN here. An infinite exponent is let through, since it has no
  // fractional part to object to.
  if (x < 0 && std::isfinite(y) && y != std::floor(y))
    fail(line, "a negative number to a fractional power has no real value");
  const double r = std::pow(x, y);
  // Infinity counts as overflow only if both operands were finite; an infinite operand may rightly
  // give an infinite result.
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y))
    fail(line, "'**' overflows");
  return Value::of(r);
}

// Walks the chain pairwise and stops at the first false pair, so `1 < 0 < x` never evaluates x.
// The result is a boolean, unlike that of `and`.
Value Renderer::comparison(const Expression &e) {
  Value left = evaluate(*e.operands[0]);
  for (std::size_t i = 0; i < e.ops.size(); ++i) {
    Value right = evaluate(*e.operands[i + 1]);
    const std::string &op = e.ops[i];
    bool result;
    if (op == "==")
      result = equal(left, right, e.line);
    else if (op == "!=")
      result = !equal(left, right, e.line);
    else if (op == "in")
      result = contains(right, left, e.line);
    else if (op == "notin")
      result = !contains(right, left, e.line);
    else {
      // Only the ordering operators reject undefined operands here; equality and membership pass
      // them on to equal() and contains().
      if (left.isUndefined())
        undefinedUse(left, e.line);
      if (right.isUndefined())
        undefinedUse(right, e.line);
      const int o = order(left, right, e.line);
      // order() is read by its sign: negative when left comes first, zero when equal. The last
      // case is `>=`, the only op left.
      result = op == "<" ? o < 0 : op == ">" ? o > 0 : op == "<=" ? o <= 0 : o >= 0;
    }
    if (!result)
      return Value::of(false);
    // The right operand becomes the left of the next pair, so a middle operand is evaluated once.
    left = std::move(right);
  }
  return Value::of(true);
}

} // namespace vkl::lm::detail
