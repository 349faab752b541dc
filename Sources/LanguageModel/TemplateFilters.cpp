// The filters chat templates use (`value | name(arguments)`), as a table of rows.

#include "LanguageModel/Internal/TemplateRenderer.hpp"
#include "LanguageModel/Internal/TemplateText.hpp"

#include <cmath>
#include <unordered_set>

namespace vkl::lm::detail {
namespace {

// Turns a filter name and an input value into a result value. Renderer::applyFilter looks the name
// up in the table at the end and calls that row's function with the renderer, the input, the
// arguments and the template line for errors. A filter usually binds its arguments through
// Parameters, checks the kind of the input, charges r.budget for the work and passes its result
// through makeList or builtText. map comes back through applyFilter for its items, while select
// and its relatives call applyTest. Generators carry a read position that first advances, so one
// read of them can change what the next one sees.
constexpr std::int64_t maxJSONIndent = 1024;

using FilterFunction = Value (*)(Renderer &r, const Value &input, const Arguments &args, int line);

// The text of `v` as the template language's filters take it.
std::string textOf(Renderer &r, const Value &v, int line) { return r.str(v, line); }

Value filterAbs(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "abs", line);
  if (v.kind == Value::Kind::number)
    return Value::of(std::fabs(v.number));
  // INT64_MIN is kept out because its magnitude is one more than the largest int64, and std::abs
  // on it is undefined. It goes on to the error at the end instead.
  if (isIntegral(v) && asInteger(v) != INT64_MIN)
    return Value::of(std::abs(asInteger(v)));
  if (v.isUndefined())
    r.undefinedUse(v, line);
  fail(line, "abs: a '" + typeName(v) + "' has no absolute value");
}

Value filterBatch(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"linecount", "fill_with"}, "batch", line);
  if (!p[0])
    fail(line, "batch needs a line count");
  const std::int64_t size = integerArgument(*p[0], "batch: the line count", line);
  const Items items = r.iterate(v, line);
  List groups, group;
  for (const auto &item : items) {
    // A full group is emitted only when the next item arrives, so the last group, full or not, is
    // left for the code after the loop. With a size of 3, seven items give two groups here and a
    // rest of 1 there.
    if (static_cast<std::int64_t>(group.size()) == size) {
      groups.push_back(r.makeList(std::move(group), Value::Form::list, line));
      group.clear();
    }
    group.push_back(item);
  }
  if (!group.empty()) {
    if (p.given(1) && static_cast<std::int64_t>(group.size()) < size) {
      // The padding is paid for before the resize, so that a huge line count meets the budget
      // before it asks for memory. With a size of 3 and 1 item left, the charge is 2 and two fill
      // values are added.
      r.budget.step(line, static_cast<std::uint64_t>(size) - group.size());
      group.resize(static_cast<std::size_t>(size), *p[1]);
    }
    groups.push_back(r.makeList(std::move(group), Value::Form::list, line));
  }
  return r.makeList(std::move(groups), Value::Form::generator, line);
}

Value filterCapitalize(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "capitalize", line);
  const std::string text = textOf(r, v, line);
  r.budget.step(line, text.size());
  return r.builtText(pythonCapitalize(text), line);
}

Value filterDefault(Renderer &, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"default_value", "boolean"}, "default", line);
  // An undefined input takes the fallback whatever `boolean` says; a defined but falsy one takes
  // it only when `boolean` is truthy. So 0 | default(5) stays 0, while 0 | default(5, true) gives
  // 5.
  const bool useFallback = v.isUndefined() || (p[1] && truthy(*p[1]) && !truthy(v));
  return useFallback ? p.orDefault(0, Value::of(std::string())) : v;
}

// The sort key of `v` with `case_sensitive` false: strings lower-cased.
Value caseFolded(Renderer &r, const Value &v, bool caseSensitive, int line) {
  // Other kinds are their own keys. Strings inside a list or tuple keep their case, since the
  // folding does not go into them.
  if (caseSensitive || v.kind != Value::Kind::string)
    return v;
  r.budget.scanUnicode(line, v.str().size());
  return Value::of(changeCase(v.str(), false));
}

// Python's sorted(): stable, `reverse` keeping equal items in their order. A merge sort of our
// own, since a comparison may fail (mixed types) and must not leave the standard sorts in an
// undefined state.
void sortByKeys(Renderer &r, List &items, const List &keys, bool reverse, int line) {
  // Only indices move while comparing, so a comparison that throws leaves `items` as it was.
  // keys[i] must belong to items[i]: both are looked up by the original index, and `keys` itself
  // is not reordered.
  std::vector<std::size_t> order(items.size()), scratch(items.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  const auto less = [&](std::size_t a, std::size_t b) {
    // `reverse` swaps the operands instead of negating the result, so equal keys still answer
    // false both ways. Keys 1, 2, 2 reversed give the indices 1, 2, 0, with the equal items in
    // their first order.
    return reverse ? r.order(keys[b], keys[a], line) < 0 : r.order(keys[a], keys[b], line) < 0;
  };
  // Runs of length 1, 2, 4 and so on are merged in pairs until one run covers the list. Five items
  // take passes of width 1, 2 and 4; a list of none or one skips the loop.
  for (std::size_t width = 1; width < order.size(); width *= 2) {
    for (std::size_t low = 0; low < order.size(); low += 2 * width) {
      // Both ends are cut to the size, so a last run without a partner has `middle` equal to
      // `high` and is simply copied. The copy is needed, because the swap after the pass makes
      // `scratch` the new order.
      const std::size_t middle = std::min(low + width, order.size());
      const std::size_t high = std::min(low + 2 * width, order.size());
      std::size_t i = low, j = middle, k = low;
      // The right item goes first only when it is strictly less. A tie takes the left one, which
      // is what makes the sort stable.
      while (i < middle && j < high)
        scratch[k++] = less(order[j], order[i]) ? order[j++] : order[i++];
      while (i < middle)
        scratch[k++] = order[i++];
      while (j < high)
        scratch[k++] = order[j++];
    }
    std::swap(order, scratch);
  }
  List sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : order)
    sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

Value filterDictsort(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"case_sensitive", "by", "reverse"}, "dictsort", line);
  if (v.isUndefined())
    r.undefinedUse(v, line);
  if (v.kind != Value::Kind::map)
    fail(line, "dictsort needs a mapping, not '" + typeName(v) + "'");
  const bool caseSensitive = p[0] && truthy(*p[0]);
  const std::string by = p[1] ? textArgument(*p[1], "dictsort: by", line) : "key";
  if (by != "key" && by != "value")
    fail(line, "dictsort can only sort by \"key\" or \"value\"");
  // `pairs` and `keys` grow together, one entry each per mapping entry, as sortByKeys needs.
  // Folding touches only the sort key; the pair keeps the original spelling.
  List pairs, keys;
  for (const auto &[key, value] : *v.map) {
    pairs.push_back(Value::of(List{Value::of(key), value}, Value::Form::tuple));
    keys.push_back(caseFolded(r, by == "key" ? Value::of(key) : value, caseSensitive, line));
  }
  sortByKeys(r, pairs, keys, p[2] && truthy(*p[2]), line);
  return r.makeList(std::move(pairs), Value::Form::list, line);
}

Value filterFirst(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "first", line);
  const Value empty = Value::undefinedNamed("first");
  switch (v.kind) {
  case Value::Kind::undefined:
    return empty;
  case Value::Kind::list: {
    // A generator may have been read in part already, so this starts at the first unread item.
    // With nothing left the result is undefined, as for an empty list.
    const std::size_t at = firstUnread(v);
    if (at >= v.list->size())
      return empty;
    // Taking an item from a generator uses it up: with `at` 0, consumed() becomes 1 and the next
    // read starts at the second item. Other forms are left unchanged.
    if (v.form == Value::Form::generator)
      v.consumed() = at + 1;
    return (*v.list)[at];
  }
  case Value::Kind::string:
    if (auto character = scalarAt(v.str(), 0))
      return Value::of(std::move(*character));
    return empty;
  case Value::Kind::map:
    return v.map->empty() ? empty : Value::of(v.map->front().first);
  default:
    r.iterate(v, line);
    return empty;
  }
}

Value filterLast(Renderer &, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "last", line);
  const Value empty = Value::undefinedNamed("last");
  switch (v.kind) {
  case Value::Kind::undefined:
    return empty;
  case Value::Kind::list:
    if (v.form == Value::Form::generator)
      fail(line, "last: a generator cannot be read backwards; pass it through '| list' first");
    return v.list->empty() ? empty : v.list->back();
  case Value::Kind::string:
    if (auto character = scalarAt(v.str(), -1))
      return Value::of(std::move(*character));
    return empty;
  case Value::Kind::map:
    return v.map->empty() ? empty : Value::of(v.map->back().first);
  default:
    fail(line, "last: '" + typeName(v) + "' object is not reversible");
  }
}

Value filterFloat(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"default"}, "float", line);
  // Serves text that does not parse as well as kinds without a number, such as none and lists.
  // Neither is an error here, unlike in abs and round.
  const Value fallback = p.orDefault(0, Value::of(0.0));
  switch (v.kind) {
  case Value::Kind::undefined:
    r.undefinedUse(v, line);
  case Value::Kind::boolean:
  case Value::Kind::integer:
  case Value::Kind::number:
    return Value::of(asDouble(v));
  case Value::Kind::string:
    if (const auto parsed = parsePythonFloat(v.str()))
      return Value::of(*parsed);
    return fallback;
  default:
    return fallback;
  }
}

Value filterIndent(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"width", "first", "blank"}, "indent", line);
  if (v.isUndefined())
    r.undefinedUse(v, line);
  if (v.kind != Value::Kind::string)
    fail(line, "indent needs a string, not '" + typeName(v) + "'");
  std::string indentation = "    ";
  // A string is used as the indentation itself. A number is clamped between 0 and the output limit
  // before it becomes spaces, so a negative width gives none and a huge one cannot ask for memory
  // beyond that limit.
  if (p[0]) {
    if (p[0]->kind == Value::Kind::string)
      indentation = p[0]->str();
    else
      indentation.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(
                             integerArgument(*p[0], "indent: the width", line), 0,
                             static_cast<std::int64_t>(r.budget.limits.outputBytes))),
                         ' ');
  }
  const bool first = p[1] && truthy(*p[1]);
  const bool blank = p[2] && truthy(*p[2]);
  r.budget.scanUnicode(line, v.str().size());
  const std::vector<std::string> lines = splitLines(v.str() + "\n");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The first line is skipped here; `first` adds its indentation after the loop. Empty lines
    // stay empty unless `blank` is set, so they gain no trailing spaces.
    if (i > 0) {
      out += '\n';
      if (blank || !lines[i].empty())
        out += indentation;
    }
    out += lines[i];
    // Checked for each line, so that a wide indentation over many lines stops while the text is
    // growing, not once it is complete.
    r.budget.checkText(line, out.size());
  }
  if (first)
    out = indentation + out;
  return r.builtText(std::move(out), line);
}

Value filterInt(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"default", "base"}, "int", line);
  const Value fallback = p.orDefault(0, Value::of(std::int64_t{0}));
  const auto fromFloat = [&](double d) {
    // NaN has to be caught first: both range comparisons below are false for it, and converting it
    // to an integer is undefined.
    if (std::isnan(d))
      return fallback;
    if (std::isinf(d))
      fail(line, "int: cannot convert an infinite number to an integer");
    const double truncated = std::trunc(d);
    // The upper bound is exclusive because 9223372036854775807 has no exact double; the nearest is
    // 2^63, already too large. The lower bound, -2^63, is exact and allowed. Truncation goes
    // towards zero, so -42.9 gives -42.
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0)
      fail(line, "int: the number passes 64 bits");
    return Value::of(static_cast<std::int64_t>(truncated));
  };
  switch (v.kind) {
  case Value::Kind::undefined:
    r.undefinedUse(v, line);
  case Value::Kind::boolean:
  case Value::Kind::integer:
    return Value::of(asInteger(v));
  case Value::Kind::number:
    return fromFloat(v.number);
  case Value::Kind::string: {
    const std::int64_t base = p[1] ? (isIntegral(*p[1]) ? asInteger(*p[1]) : -1) : std::int64_t{10};
    bool overflow = false;
    if (const auto parsed = parsePythonInt(v.str(), base, overflow))
      return Value::of(*parsed);
    // This must come before the text is read as a float. In base 16, "123456789012345678" passes
    // 64 bits, yet read as a decimal float it would fit and give a different number.
    if (overflow)
      fail(line, "int: the number passes 64 bits");
    // "42.23" | int is 42: the text is read as a number first.
    if (const auto number = parsePythonFloat(v.str()))
      return fromFloat(*number);
    return fallback;
  }
  default:
    return fallback;
  }
}

// Collects the pairs at once, in mapping order. The generator form only limits how the result may
// be used: length and last refuse it.
Value generatorOfPairs(Renderer &r, const Map &map, int line) {
  List pairs;
  pairs.reserve(map.size());
  for (const auto &[key, value] : map)
    pairs.push_back(Value::of(List{Value::of(key), value}, Value::Form::tuple));
  return r.makeList(std::move(pairs), Value::Form::generator, line);
}

Value filterItems(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "items", line);
  // An undefined input gives no pairs instead of an error, so a loop over the items of a missing
  // mapping does nothing.
  if (v.isUndefined())
    return r.makeList({}, Value::Form::generator, line);
  if (v.kind != Value::Kind::map)
    fail(line, "items: can only get item pairs from a mapping");
  return generatorOfPairs(r, *v.map, line);
}

Value filterJoin(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"d", "attribute"}, "join", line);
  const std::string separator = p[0] ? textOf(r, *p[0], line) : std::string();
  std::string out;
  const Items items = r.iterate(v, line);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first: 1, 2, 3 joined with "-" give 1-2-3, and a
    // single item gets none.
    if (i)
      out += separator;
    out += textOf(r, p.given(1) ? r.attributePath(items[i], *p[1], line) : items[i], line);
    r.budget.checkText(line, out.size());
  }
  return r.builtText(std::move(out), line);
}

Value filterLength(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "length", line);
  switch (v.kind) {
  case Value::Kind::undefined:
    return Value::of(std::int64_t{0});
  case Value::Kind::string:
    // Counting characters walks the whole text, so its bytes are charged first. Lists and mappings
    // know their size and are not charged.
    r.budget.scan(line, v.str().size());
    return Value::of(static_cast<std::int64_t>(scalarCount(v.str())));
  case Value::Kind::list:
    if (v.form == Value::Form::generator)
      fail(line, "length: a generator has no length; pass it through '| list' first");
    return Value::of(static_cast<std::int64_t>(v.list->size()));
  case Value::Kind::map:
    return Value::of(static_cast<std::int64_t>(v.map->size()));
  default:
    fail(line, "length: a '" + typeName(v) + "' has no length");
  }
}

Value filterList(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "list", line);
  // Copying the items into a plain list is what lets a generator go on to length or last.
  return r.makeList(r.iterate(v, line).copy(), Value::Form::list, line);
}

Value filterLower(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "lower", line);
  const std::string text = textOf(r, v, line);
  r.budget.scanUnicode(line, text.size());
  return r.builtText(changeCase(text, false), line);
}

Value filterUpper(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "upper", line);
  const std::string text = textOf(r, v, line);
  r.budget.scanUnicode(line, text.size());
  return r.builtText(changeCase(text, true), line);
}

// map('filter', arguments…) or map(attribute='path', default=value).
Value filterMap(Renderer &r, const Value &v, const Arguments &args, int line) {
  List results;
  // One positional argument is enough to choose the filter form. There the keywords go to the
  // named filter, even `attribute` and `default`, which only the other form reads itself.
  if (args.positional.empty()) {
    const Parameters p(args, {"attribute", "default"}, "map", line);
    if (!p[0])
      fail(line, "map needs a filter name or attribute=");
    for (const auto &item : r.iterate(v, line)) {
      Value found = r.attributePath(item, *p[0], line);
      // The default replaces an undefined attribute only; one that is none or 0 is kept.
      if (found.isUndefined() && p.given(1))
        found = *p[1];
      results.push_back(std::move(found));
    }
  } else {
    const std::string name = textArgument(args.positional[0], "map: the filter name", line);
    // The named filter must not see its own name: map('replace', 'a', 'b') passes on just 'a' and
    // 'b'.
    Arguments rest;
    rest.positional.assign(args.positional.begin() + 1, args.positional.end());
    rest.keywords = args.keywords;
    // The name is looked up again for each item, so an unknown filter fails at the first item and
    // goes unnoticed when the input is empty. The results are computed here, not when the
    // generator is read.
    for (const auto &item : r.iterate(v, line))
      results.push_back(r.applyFilter(name, item, rest, line));
  }
  return r.makeList(std::move(results), Value::Form::generator, line);
}

// select/reject and selectattr/rejectattr: `attributes` takes the path first.
Value selectOrReject(Renderer &r, const Value &v, const Arguments &args, int line, bool keep,
                     bool attributes) {
  // `next` walks the positional arguments: first the path if `attributes` is set, then the test
  // name, and the remainder belongs to the test. selectattr('role', 'eq', 'user') gives the path
  // 'role', the test 'eq' and `rest` with 'user'.
  std::size_t next = 0;
  std::optional<Value> path;
  if (attributes) {
    if (args.positional.empty())
      fail(line, std::string(keep ? "selectattr" : "rejectattr") + " needs an attribute name");
    path = args.positional[next++];
  }
  std::optional<std::string> test;
  if (next < args.positional.size())
    test = textArgument(args.positional[next++], "the test name", line);
  Arguments rest;
  rest.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(next),
                         args.positional.end());
  rest.keywords = args.keywords;
  List kept;
  for (const auto &item : r.iterate(v, line)) {
    // The attribute is only what gets tested; the whole item is kept. Without a test name the
    // subject's own truth decides.
    const Value subject = path ? r.attributePath(item, *path, line) : item;
    const bool passes = test ? r.applyTest(*test, subject, rest, line) : truthy(subject);
    if (passes == keep)
      kept.push_back(item);
  }
  return r.makeList(std::move(kept), Value::Form::generator, line);
}

Value filterSelect(Renderer &r, const Value &v, const Arguments &args, int line) {
  return selectOrReject(r, v, args, line, true, false);
}
Value filterReject(Renderer &r, const Value &v, const Arguments &args, int line) {
  return selectOrReject(r, v, args, line, false, false);
}
Value filterSelectattr(Renderer &r, const Value &v, const Arguments &args, int line) {
  return selectOrReject(r, v, args, line, true, true);
}
Value filterRejectattr(Renderer &r, const Value &v, const Arguments &args, int line) {
  return selectOrReject(r, v, args, line, false, true);
}

Value filterReplace(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"old", "new", "count"}, "replace", line);
  if (!p[0] || !p[1])
    fail(line, "replace needs the old and the new text");
  const std::int64_t count = p.given(2) ? integerArgument(*p[2], "replace: count", line) : -1;
  // The input and both texts go through textOf, so they need not be strings themselves. Without a
  // count, -1 is passed on.
  return r.builtText(replaceText(r, textOf(r, v, line), textOf(r, *p[0], line),
                                 textOf(r, *p[1], line), count, line),
                     line);
}

Value filterRound(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"precision", "method"}, "round", line);
  const std::int64_t precision = p[0] ? integerArgument(*p[0], "round: the precision", line) : 0;
  const std::string method = p[1] ? textArgument(*p[1], "round: the method", line) : "common";
  if (method != "common" && method != "ceil" && method != "floor")
    fail(line, "round: the method must be common, ceil or floor");
  if (v.isUndefined())
    r.undefinedUse(v, line);
  if (!v.isNumber())
    fail(line, "round: a '" + typeName(v) + "' cannot be rounded");
  if (method == "common") {
    if (v.kind == Value::Kind::number)
      return Value::of(roundDecimal(v.number, precision));
    // An integer stays one, rounded to tens, hundreds … with halves to even.
    const std::int64_t x = asInteger(v);
    // An integer has no digits after the point, so a precision of 0 or more leaves it as it is.
    if (precision >= 0)
      return Value::of(x);
    // 10^18 is the largest power of ten an int64 holds, so lower precisions leave before the loop
    // below could overflow `unit`.
    if (precision < -18)
      return Value::of(std::int64_t{0});
    std::int64_t unit = 1;
    for (std::int64_t i = 0; i < -precision; ++i)
      unit *= 10;
    std::int64_t quotient = x / unit, remainder = x % unit;
    // C++ division truncates towards zero. This makes it floor division, with a remainder from 0
    // to unit - 1, so that one rounding rule serves both signs. For -25 and a unit of 10, -2 and
    // -5 become -3 and 5.
    if (remainder < 0) {
      remainder += unit;
      --quotient;
    }
    // A half goes to the even quotient: -25 has the odd quotient -3, moves to -2 and gives -20,
    // while 25 stays at 2 and gives 20.
    if (2 * remainder > unit || (2 * remainder == unit && quotient % 2 != 0))
      ++quotient;
    std::int64_t result = 0;
    // Rounding up near the limit can leave the range: 9223372036854775807 to tens would be
    // 9223372036854775810.
    if (__builtin_mul_overflow(quotient, unit, &result))
      fail(line, "round: integer overflow");
    return Value::of(result);
  }
  // Both methods return a floating number, for integer input too. With precision 1 and ceil, 2.34
  // becomes 23.4, then 24, then 2.4.
  const double scale = std::pow(10.0, static_cast<double>(precision));
  const double scaled = asDouble(v) * scale;
  return Value::of((method == "ceil" ? std::ceil(scaled) : std::floor(scaled)) / scale);
}

Value filterSort(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"reverse", "case_sensitive", "attribute"}, "sort", line);
  // Works on a copy, because sorting moves the items and the input value may still be in use by
  // the template.
  List items = r.iterate(v, line).copy();
  const bool caseSensitive = p[1] && truthy(*p[1]);
  // "a,b" sorts by a, then b.
  std::vector<Value> paths;
  if (p.given(2)) {
    if (p[2]->kind == Value::Kind::string) {
      for (const auto &part : splitText(r, p[2]->str(), std::string(","), -1, line))
        paths.push_back(part);
    } else {
      // A path that is not a string, such as an integer index, counts as one path and is not
      // split.
      paths.push_back(*p[2]);
    }
  }
  List keys;
  keys.reserve(items.size());
  for (const auto &item : items) {
    if (paths.empty()) {
      keys.push_back(caseFolded(r, item, caseSensitive, line));
      continue;
    }
    List parts;
    for (const auto &path : paths)
      parts.push_back(caseFolded(r, r.attributePath(item, path, line), caseSensitive, line));
    // One path gives the bare value as key. Several give a tuple, its parts in the order of the
    // paths, so that the earlier path weighs more.
    keys.push_back(paths.size() == 1 ? parts[0] : Value::of(std::move(parts), Value::Form::tuple));
  }
  // Pays for the comparisons before they are made: 1000 items cost 1000 * 9, as log2(1001) is cut
  // to 9. The + 1 keeps the logarithm finite for an empty list.
  r.budget.step(line, items.size() * static_cast<std::size_t>(std::log2(items.size() + 1)));
  sortByKeys(r, items, keys, p[0] && truthy(*p[0]), line);
  return r.makeList(std::move(items), Value::Form::list, line);
}

Value filterString(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "string", line);
  return r.builtText(textOf(r, v, line), line);
}

Value filterTitleCase(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "title", line);
  const std::string text = textOf(r, v, line);
  r.budget.step(line, text.size());
  return r.builtText(filterTitle(text), line);
}

Value filterTojson(Renderer &r, const Value &v, const Arguments &args, int line) {
  if (!args.positional.empty())
    fail(line, "tojson takes its indent by name, as tojson(indent=2)");
  const Parameters p(args, {"indent"}, "tojson", line);
  // No indent and an indent of 0 are different cases: the first leaves this empty, the second sets
  // it. Negative numbers become 0, and large ones stop at maxJSONIndent.
  std::optional<std::int64_t> indent;
  if (p.given(0))
    indent =
        std::clamp<std::int64_t>(integerArgument(*p[0], "tojson: indent", line), 0, maxJSONIndent);
  std::string out;
  writeJSON(v, r.budget, line, indent, out);
  return r.builtText(std::move(out), line);
}

Value filterTrim(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"chars"}, "trim", line);
  const std::string text = textOf(r, v, line);
  r.budget.scan(line, text.size());
  const auto chars = p.given(0)
                         ? std::optional<std::string>(textArgument(*p[0], "trim: chars", line))
                         : std::nullopt;
  return r.builtText(stripText(text, chars, StripSide::both), line);
}

// What Python's set would take as the same item: equal numbers one key, strings their text,
// tuples their items. Lists and mappings cannot be keys.
std::string hashKey(const Value &v, int line, std::size_t level = 0) {
  switch (v.kind) {
  case Value::Kind::undefined:
    return "U";
  case Value::Kind::none:
    return "N";
  // The leading letter keeps kinds apart: true and 1 both give I1, but the text "1" gives S1.
  case Value::Kind::boolean:
  case Value::Kind::integer:
    return "I" + std::to_string(asInteger(v));
  case Value::Kind::number:
    // A whole number takes the integer's key, so 2.0 and 2 both give I2. The bound keeps the cast
    // within int64.
    if (std::isfinite(v.number) && v.number == std::trunc(v.number) && std::fabs(v.number) < 9.2e18)
      return "I" + std::to_string(static_cast<std::int64_t>(v.number));
    if (std::isnan(v.number))
      return "n" + std::to_string(reinterpret_cast<std::uintptr_t>(&v));
    return "F" + pythonFloat(v.number);
  case Value::Kind::string:
    return "S" + v.str();
  case Value::Kind::list:
    if (v.form == Value::Form::tuple) {
      // Ends the recursion with an error before deeply nested tuples can exhaust the call stack.
      if (level >= 64)
        fail(line, "a value nests too deep");
      std::string key = "T" + std::to_string(v.list->size()) + "(";
      for (const auto &item : *v.list) {
        const std::string part = hashKey(item, line, level + 1);
        // The length before each part keeps text with digits or brackets from imitating another
        // tuple. ('a', 'b') gives T2(2:Sa2:Sb).
        key += std::to_string(part.size()) + ":" + part;
      }
      return key + ")";
    }
    // A range is described by its count, its first item and, with two items or more, its third
    // bound. Ranges that yield the same numbers thus share a key even if they were written with
    // different ends.
    if (v.form == Value::Form::range)
      return "R" + std::to_string(v.list->size()) + ":" +
             (v.list->empty() ? "" : std::to_string((*v.list)[0].integer)) + ":" +
             (v.list->size() > 1 ? std::to_string(v.bounds()[2]) : "");
    // Known by the address of their list, not by content, so two separate generators with equal
    // items are two keys.
    if (v.form == Value::Form::generator || v.form == Value::Form::values)
      return "O" + std::to_string(reinterpret_cast<std::uintptr_t>(v.list.get()));
    break;
  case Value::Kind::macro:
  case Value::Kind::function:
  case Value::Kind::method:
    return "O" + std::to_string(reinterpret_cast<std::uintptr_t>(v.extra.get())) + v.name();
  default:
    break;
  }
  fail(line, "unique: unhashable type '" + typeName(v) + "'");
}

Value filterUnique(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"case_sensitive", "attribute"}, "unique", line);
  const bool caseSensitive = p[0] && truthy(*p[0]);
  std::unordered_set<std::string> seen;
  List kept;
  for (const auto &item : r.iterate(v, line)) {
    // The folded key only decides whether an item is new; what is kept is the first item as it
    // came. Ignoring case, 'A' followed by 'a' keeps 'A'.
    const Value key =
        caseFolded(r, p.given(1) ? r.attributePath(item, *p[1], line) : item, caseSensitive, line);
    const std::string hashed = hashKey(key, line);
    r.budget.scan(line, hashed.size());
    if (seen.insert(hashed).second)
      kept.push_back(item);
  }
  return r.makeList(std::move(kept), Value::Form::generator, line);
}

// One template name and the function behind it. Two rows may share a function, as count and length
// do.
struct FilterRow {
  const char *name;
  FilterFunction apply;
};

// A new filter needs a function of the FilterFunction form and a row here. The first matching row
// wins, so a name listed twice would reach only its earlier row.
const FilterRow filters[] = {
    {"abs", filterAbs},
    {"batch", filterBatch},
    {"capitalize", filterCapitalize},
    {"count", filterLength},
    {"d", filterDefault},
    {"default", filterDefault},
    {"dictsort", filterDictsort},
    {"first", filterFirst},
    {"float", filterFloat},
    {"indent", filterIndent},
    {"int", filterInt},
    {"items", filterItems},
    {"join", filterJoin},
    {"last", filterLast},
    {"length", filterLength},
    {"list", filterList},
    {"lower", filterLower},
    {"map", filterMap},
    {"reject", filterReject},
    {"rejectattr", filterRejectattr},
    {"replace", filterReplace},
    {"round", filterRound},
    {"select", filterSelect},
    {"selectattr", filterSelectattr},
    {"sort", filterSort},
    {"string", filterString},
    {"title", filterTitleCase},
    {"tojson", filterTojson},
    {"trim", filterTrim},
    {"unique", filterUnique},
    {"upper", filterUpper},
};

} // namespace

// Charges one step per call, then searches the table from the top by exact, case-sensitive name.
// filterMap calls it too, so a filter run over many items pays a step for each of them.
Value Renderer::applyFilter(const std::string &name, const Value &input, const Arguments &args,
                            int line) {
  budget.step(line);
  for (const auto &row : filters)
    if (name == row.name)
      return row.apply(*this, input, args, line);
  fail(line, "unsupported filter '" + name + "'");
}

} // namespace vkl::lm::detail
