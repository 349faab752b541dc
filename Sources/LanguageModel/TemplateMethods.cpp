// What a chat template may call: the string and mapping methods it is given, and the global
// functions (raise_exception, namespace, range, strftime_now).

#include "LanguageModel/Internal/TemplateRenderer.hpp"
#include "LanguageModel/Internal/TemplateText.hpp"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <unordered_set>

namespace vkl::lm::detail {
namespace {

// Python's sandbox refuses ranges longer than this.
constexpr std::int64_t maxRangeLength = 100'000;

// The local time as Python's datetime.now().strftime() gives it: %f its microseconds, %z and
// %Z empty (the time has no zone attached).
std::string strftimeNow(const std::string &format, Budget &budget, int line) {
  // One clock reading serves both the calendar fields and %f, so the microseconds always belong to
  // the second printed beside them.
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  struct tm local;
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  std::string out;
  std::string pending;
  // Hands the text gathered in pending to strftime in one go and appends the result to out. It
  // must run before anything is written to out directly, or the pieces would come out in the wrong
  // order.
  const auto flush = [&] {
    if (pending.empty())
      return;
    // strftime gives 0 both for an empty result and for a full buffer: a marker tells them apart.
    const std::string withMarker = pending + "\x01";
    // A first guess at the size: "%Y" plus the marker is 3 bytes, which gives 3 * 4 + 64 = 76. A
    // longer result makes strftime return 0, and the loop doubles the buffer and tries again.
    std::vector<char> buffer(withMarker.size() * 4 + 64);
    for (;;) {
      const std::size_t written =
          std::strftime(buffer.data(), buffer.size(), withMarker.c_str(), &local);
      // The marker is the last byte written, so a format that yields nothing still counts 1, and
      // written - 1 leaves the marker out of the result.
      if (written > 0) {
        out.append(buffer.data(), written - 1);
        break;
      }
      if (buffer.size() > budget.limits.outputBytes)
        budget.checkText(line, buffer.size());
      buffer.resize(buffer.size() * 2);
    }
    pending.clear();
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Directives are taken in pairs, so "%%f" is read as "%%" followed by a plain f and strftime
    // turns it into "%f", with no microseconds. A lone % at the very end has no partner and is
    // passed on as an ordinary character.
    if (format[i] == '%' && i + 1 < format.size()) {
      const char directive = format[i + 1];
      if (directive == 'f' || directive == 'z' || directive == 'Z') {
        flush();
        if (directive == 'f') {
          // Six digits with leading zeros, so 1234 microseconds become "001234"; with the closing
          // null that is 7 of the 8 bytes.
          char micro[8];
          std::snprintf(micro, sizeof micro, "%06ld", static_cast<long>(now.tv_usec));
          out += micro;
        }
        ++i;
        continue;
      }
      pending += format.substr(i, 2);
      ++i;
      continue;
    }
    pending += format[i];
  }
  flush();
  budget.checkText(line, out.size());
  return out;
}

// The code-point range [begin, end) of Python's optional start and end arguments.
std::pair<std::int64_t, std::int64_t> textBounds(const Parameters &p, std::size_t first,
                                                 std::int64_t size, const std::string &what,
                                                 int line) {
  // Negative positions count from the end and everything is clamped to 0..size. For a size of 5,
  // -2 becomes 3, -9 becomes 0 and 12 becomes 5. The two bounds are clamped separately, so begin
  // may still lie after end, and callers must test for that before they subtract.
  const auto bound = [&](std::size_t i, std::int64_t fallback) {
    if (!p.given(i))
      return fallback;
    std::int64_t v = integerArgument(*p[i], what, line);
    if (v < 0)
      v = std::max<std::int64_t>(0, v + size);
    return std::min(v, size);
  };
  return {bound(first, 0), bound(first + 1, size)};
}

using MethodFunction = Value (*)(Renderer &r, const Value &self, const Arguments &args,
                                 const std::string &name, int line);

// Serves strip, lstrip and rstrip; the name it was called by picks the side. Without an argument
// stripText receives no character set at all, which is distinct from an empty one.
Value stripMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &name,
                  int line) {
  const Parameters p(args, {"chars"}, "str." + name + "()", line, false);
  const StripSide side = name == "strip"    ? StripSide::both
                         : name == "lstrip" ? StripSide::left
                                            : StripSide::right;
  r.budget.scan(line, self.str().size());
  const auto chars =
      p.given(0)
          ? std::optional<std::string>(textArgument(*p[0], name + "(): the characters", line))
          : std::nullopt;
  return r.builtText(stripText(self.str(), chars, side), line);
}

Value splitMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &,
                  int line) {
  const Parameters p(args, {"sep", "maxsplit"}, "str.split()", line);
  const auto separator =
      p.given(0) ? std::optional<std::string>(textArgument(*p[0], "split(): the separator", line))
                 : std::nullopt;
  // A negative limit means no limit, so a missing maxsplit is passed to splitText as -1.
  const std::int64_t limit = p[1] ? integerArgument(*p[1], "split(): maxsplit", line) : -1;
  return r.makeList(splitText(r, self.str(), separator, limit, line), Value::Form::list, line);
}

// Serves startswith and endswith. A single string and a tuple are both reduced to a list of
// choices, and the first one that matches decides; an empty tuple therefore gives false.
Value affixMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &name,
                  int line) {
  const std::string what = "str." + name + "()";
  const Parameters p(args, {"prefix", "start", "end"}, what, line, false);
  if (!p[0])
    fail(line, what + " needs an argument");
  List choices;
  if (p[0]->isList(Value::Form::tuple))
    choices = *p[0]->list;
  else if (p[0]->kind == Value::Kind::string)
    choices.push_back(*p[0]);
  else
    fail(line, what + " takes a string or a tuple of strings, not '" + typeName(*p[0]) + "'");
  std::string_view text = self.str();
  // The bounds count code points while the text is held in bytes. The offsets table translates
  // between them and has one entry more than there are characters, so that the end position has an
  // offset too. In UTF-8 "héllo" has the offsets 0, 1, 3, 4, 5, 6, so a start of 2 begins at byte
  // 3.
  if (p[1] || p[2]) {
    r.budget.scan(line, text.size());
    const auto offsets = scalarOffsets(text);
    const auto [begin, end] =
        textBounds(p, 1, static_cast<std::int64_t>(offsets.size() - 1), what, line);
    // With start 3 and end 1 there is no range to look in, so not even an empty prefix matches.
    // Returning here also keeps the length computed below from wrapping round, since the offsets
    // are subtracted as given.
    if (begin > end)
      return Value::of(false);
    text = text.substr(offsets[static_cast<std::size_t>(begin)],
                       offsets[static_cast<std::size_t>(end)] -
                           offsets[static_cast<std::size_t>(begin)]);
  }
  for (const auto &choice : choices) {
    // A choice is checked for its type only when its turn comes: "abc".startswith(("a", 1))
    // returns true before the 1 is looked at.
    const std::string part = textArgument(choice, what, line);
    r.budget.scan(line, part.size());
    // substr(0, n) simply stops at the end of a shorter text, but text.size() - part.size() is
    // unsigned and would wrap round, so the suffix branch compares sizes first.
    const bool found = name == "startswith" ? text.substr(0, part.size()) == part
                                            : text.size() >= part.size() &&
                                                  text.substr(text.size() - part.size()) == part;
    if (found)
      return Value::of(true);
  }
  return Value::of(false);
}

Value caseMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &name,
                 int line) {
  const Parameters p(args, {}, "str." + name + "()", line);
  // Title case has a function and a budget charge of its own. The other two names share
  // changeCase, whose flag is true for upper and false for lower.
  if (name == "title") {
    r.budget.step(line, self.str().size());
    return r.builtText(pythonTitle(self.str()), line);
  }
  r.budget.scanUnicode(line, self.str().size());
  return r.builtText(changeCase(self.str(), name == "upper"), line);
}

Value replaceMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &,
                    int line) {
  const Parameters p(args, {"old", "new", "count"}, "str.replace()", line, false);
  if (!p[0] || !p[1])
    fail(line, "str.replace() needs two arguments");
  const std::string old = textArgument(*p[0], "replace(): the old text", line);
  const std::string with = textArgument(*p[1], "replace(): the new text", line);
  // A missing count becomes -1, and replaceText takes a negative count to mean every occurrence.
  const std::int64_t count = p[2] ? integerArgument(*p[2], "replace(): count", line) : -1;
  return r.builtText(replaceText(r, self.str(), old, with, count, line), line);
}

// str.count() and str.find(), in code points.
Value searchMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &name,
                   int line) {
  const std::string what = "str." + name + "()";
  const Parameters p(args, {"sub", "start", "end"}, what, line, false);
  if (!p[0])
    fail(line, what + " needs an argument");
  const std::string sub = textArgument(*p[0], what, line);
  const std::string &text = self.str();
  r.budget.scan(line, text.size());
  const auto offsets = scalarOffsets(text);
  const auto size = static_cast<std::int64_t>(offsets.size() - 1);
  std::int64_t begin = 0, end = size;
  if (p[1] || p[2]) {
    std::tie(begin, end) = textBounds(p, 1, size, what, line);
    // A start past the end finds nothing, not even the empty text.
    if (p.given(1)) {
      // textBounds has already clamped the start to the size, so the raw argument is read again to
      // tell the two cases apart: "abc".count("", 3) is 1, but "abc".count("", 5) is 0. The
      // argument is known to be an integer here because textBounds has checked it.
      const std::int64_t raw = asInteger(*p[1]);
      if (raw > size)
        return Value::of(name == "find" ? std::int64_t{-1} : std::int64_t{0});
    }
  }
  if (begin > end)
    return Value::of(name == "find" ? std::int64_t{-1} : std::int64_t{0});
  const std::size_t from = offsets[static_cast<std::size_t>(begin)];
  const std::string_view range(text.data() + from, offsets[static_cast<std::size_t>(end)] - from);
  // Turns a byte position within range into a code-point index of the whole text, by binary search
  // in the sorted offsets. For "héllo".find("l", 1) the range starts at byte 1 and the match is 2
  // bytes into it; byte 3 is entry 2, so the answer is 2.
  const auto codeIndex = [&](std::size_t byte) {
    return static_cast<std::int64_t>(std::lower_bound(offsets.begin(), offsets.end(), from + byte) -
                                     offsets.begin());
  };
  if (name == "find") {
    const std::size_t at = findBytes(range, sub);
    return Value::of(at == std::string::npos ? std::int64_t{-1} : codeIndex(at));
  }
  // The empty text is found before each character and after the last, so "abc" gives 3 - 0 + 1 =
  // 4. It can't go through the loop below, which moves on by sub.size() and would stay in place.
  if (sub.empty())
    return Value::of(end - begin + 1);
  // Each search resumes after the whole of the last match, so matches never overlap:
  // "aaaa".count("aa") is 2.
  std::int64_t count = 0;
  for (std::size_t at = findBytes(range, sub); at != std::string::npos;
       at = findBytes(range, sub, at + sub.size()))
    ++count;
  return Value::of(count);
}

// Serves get, keys, values and items. The last three walk the map in its stored order, so their
// results line up with one another entry by entry.
Value mappingMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &name,
                    int line) {
  const Map &map = *self.map;
  if (name == "get") {
    const Parameters p(args, {"key", "default"}, "dict.get()", line, false);
    if (!p[0])
      fail(line, "dict.get() needs a key");
    r.budget.step(line, map.size() / 8);
    // A key that isn't a string can't be in the map, so it is no error: the call falls through to
    // the default, or to none when no default was given.
    if (p[0]->kind == Value::Kind::string)
      if (const Value *found = findKey(map, p[0]->str()))
        return *found;
    return p.orDefault(1, Value::none());
  }
  const Parameters p(args, {}, "dict." + name + "()", line);
  List items;
  items.reserve(map.size());
  for (const auto &[key, value] : map) {
    if (name == "keys")
      items.push_back(Value::of(key));
    else if (name == "values")
      items.push_back(value);
    else
      items.push_back(Value::of(List{Value::of(key), value}, Value::Form::tuple));
  }
  // The form records which kind of view the list stands for, since the items alone would not show
  // it.
  const Value::Form form = name == "keys"     ? Value::Form::keys
                           : name == "values" ? Value::Form::values
                                              : Value::Form::items;
  return r.makeList(std::move(items), form, line);
}

// One row ties a method name to the function that carries it out. Several names may share a
// function, which is why the name is also passed along in the call.
struct MethodRow {
  const char *name;
  MethodFunction call;
};

// isStringMethod and callMethod both read this table, so a new row makes a name known and callable
// at once. A row that points to a shared function also needs a branch there: stripMethod treats
// any name but strip and lstrip as rstrip, and affixMethod any name but startswith as endswith.
const MethodRow stringMethods[] = {
    {"strip", stripMethod},     {"lstrip", stripMethod},     {"rstrip", stripMethod},
    {"split", splitMethod},     {"startswith", affixMethod}, {"endswith", affixMethod},
    {"upper", caseMethod},      {"lower", caseMethod},       {"title", caseMethod},
    {"replace", replaceMethod}, {"count", searchMethod},     {"find", searchMethod},
};

// mappingMethod treats any name but get, keys and values as items, so a further row needs its own
// branch there.
const MethodRow mappingMethods[] = {
    {"items", mappingMethod},
    {"keys", mappingMethod},
    {"values", mappingMethod},
    {"get", mappingMethod},
};

// The table's length is deduced from the array, so rows can be added without keeping a count. A
// null result means the name is not in the table, and the two predicates below rely on that.
template <std::size_t N>
const MethodRow *findRow(const MethodRow (&rows)[N], const std::string &name) {
  for (const auto &row : rows)
    if (name == row.name)
      return &row;
  return nullptr;
}

} // namespace

// Nothing is converted: a number where text is expected is an error, not its printed form. `what`
// opens the message, so callers word it as the subject of "must be a string".
std::string textArgument(const Value &v, const std::string &what, int line) {
  if (v.kind != Value::Kind::string)
    fail(line, what + " must be a string, not '" + typeName(v) + "'");
  return v.str();
}

std::int64_t integerArgument(const Value &v, const std::string &what, int line) {
  if (!isIntegral(v))
    fail(line, what + " must be an integer, not '" + typeName(v) + "'");
  return asInteger(v);
}

// With a separator, empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives
// one empty piece. Without one, runs of white space divide the text, and a blank text gives an
// empty list. A negative limit means no limit.
List splitText(Renderer &r, const std::string &text, const std::optional<std::string> &separator,
               std::int64_t limit, int line) {
  r.budget.scan(line, text.size());
  List parts;
  // Each piece is an item of its own, its text included.
  const auto add = [&](std::string part) {
    // Every piece is charged before it is stored, so a text made up of separators is counted by
    // the number of its pieces as well as by its length.
    r.budget.step(line, stepsPerItem);
    parts.push_back(Value::of(std::move(part)));
  };
  if (separator) {
    if (separator->empty())
      fail(line, "split(): empty separator");
    std::size_t from = 0;
    for (;;) {
      // Once limit pieces are cut, the search is skipped and the rest becomes the last piece:
      // "a,b,c" with limit 1 gives "a" and "b,c". A limit of 0 returns the whole text as one
      // piece.
      const std::size_t at = limit < 0 || static_cast<std::int64_t>(parts.size()) < limit
                                 ? findBytes(text, *separator, from)
                                 : std::string::npos;
      if (at == std::string::npos) {
        add(text.substr(from));
        return parts;
      }
      add(text.substr(from, at - from));
      from = at + separator->size();
    }
  }
  // Runs of white space, none empty.
  const auto codes = scalars(text);
  std::size_t i = 0;
  // Each turn skips one run of white space and then takes one run of other characters. If the skip
  // reaches the end, the loop stops before adding anything, so trailing white space leaves no
  // empty piece.
  while (i < codes.size()) {
    while (i < codes.size() && isPythonSpace(codes[i]))
      ++i;
    if (i >= codes.size())
      break;
    // Past the last split the rest is one piece, its trailing white space kept.
    if (limit >= 0 && static_cast<std::int64_t>(parts.size()) >= limit) {
      add(fromScalars(codes, i, codes.size()));
      break;
    }
    std::size_t j = i;
    while (j < codes.size() && !isPythonSpace(codes[j]))
      ++j;
    add(fromScalars(codes, i, j));
    i = j;
  }
  return parts;
}

std::string replaceText(Renderer &r, const std::string &text, const std::string &old,
                        const std::string &with, std::int64_t count, int line) {
  r.budget.scan(line, text.size());
  std::string out;
  if (old.empty()) {
    // Python puts the replacement before every character and after the last.
    const auto offsets = scalarOffsets(text);
    // For "ab" and "-" there are three offsets, hence three turns: "-a-b-". With a count of 2 the
    // last replacement is left out and the result is "-a-b"; the characters themselves are copied
    // on every turn whatever the count.
    std::int64_t done = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (count < 0 || done < count) {
        out += with;
        ++done;
      }
      if (i + 1 < offsets.size())
        out.append(text, offsets[i], offsets[i + 1] - offsets[i]);
      r.budget.checkText(line, out.size());
    }
    return out;
  }
  // `from` marks the end of the last match in the source text. Only the source is searched, never
  // the output, so text put in is not replaced again: "aaa" with "aa" replaced by "a" gives "aa".
  std::size_t from = 0;
  std::int64_t done = 0;
  for (std::size_t at = findBytes(text, old);
       at != std::string::npos && (count < 0 || done < count); at = findBytes(text, old, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + old.size();
    ++done;
    // Checked after each replacement, not once at the end, because a short old text and a long new
    // one can make the output far larger than the input.
    r.budget.checkText(line, out.size());
  }
  // Copies what follows the last replacement; when nothing matched, `from` is still 0 and this is
  // the whole text.
  out.append(text, from);
  return out;
}

bool isStringMethod(const std::string &name) { return findRow(stringMethods, name); }
bool isMappingMethod(const std::string &name) { return findRow(mappingMethods, name); }

// A method value carries its name together with the text or map it was taken from, and whether
// text is set decides which table is searched. The name must be one that isStringMethod or
// isMappingMethod accepts for that receiver, since the row found is called directly.
Value callMethod(Renderer &r, const Value &method, const Arguments &args, int line) {
  const MethodRow *row =
      method.text ? findRow(stringMethods, method.name()) : findRow(mappingMethods, method.name());
  // Rebuilds the receiver from the method value. Only text and map are filled in, not the kind, so
  // the method functions must go by those fields and not by self.kind.
  Value self;
  self.text = method.text;
  self.map = method.map;
  return row->call(r, self, args, method.name(), line);
}

// Attributes Python's types have that a template may not reach: the sandbox gives none of
// their methods out but those above.
bool isWithheldAttribute(const Value &v, const std::string &name) {
  static const std::unordered_set<std::string> strings = {
      "capitalize",   "casefold",     "center",   "encode",    "expandtabs",  "format",
      "format_map",   "index",        "isalnum",  "isalpha",   "isascii",     "isdecimal",
      "isdigit",      "isidentifier", "islower",  "isnumeric", "isprintable", "isspace",
      "istitle",      "isupper",      "join",     "ljust",     "maketrans",   "partition",
      "removeprefix", "removesuffix", "rfind",    "rindex",    "rjust",       "rpartition",
      "rsplit",       "splitlines",   "swapcase", "translate", "zfill"};
  // One value kind covers lists, tuples, ranges and the mapping views, so the names of all their
  // Python types share this set and are withheld from each of them alike.
  static const std::unordered_set<std::string> lists = {
      "append",     "clear",   "copy",    "count", "extend", "index", "insert",
      "pop",        "remove",  "reverse", "sort",  "start",  "stop",  "step",
      "isdisjoint", "mapping", "send",    "throw", "close"};
  static const std::unordered_set<std::string> mappings = {
      "clear", "copy", "fromkeys", "pop", "popitem", "setdefault", "update"};
  // Booleans, integers and floats share this set too, so bit_length is withheld on a float and
  // is_integer on a boolean.
  static const std::unordered_set<std::string> numbers = {
      "as_integer_ratio", "bit_count", "bit_length", "conjugate", "denominator",
      "from_bytes",       "imag",      "numerator",  "real",      "to_bytes",
      "fromhex",          "hex",       "is_integer"};
  switch (v.kind) {
  case Value::Kind::string:
    return strings.count(name) > 0;
  case Value::Kind::list:
    return lists.count(name) > 0;
  case Value::Kind::map:
    return mappings.count(name) > 0;
  case Value::Kind::boolean:
  case Value::Kind::integer:
  case Value::Kind::number:
    return numbers.count(name) > 0;
  default:
    return false;
  }
}

Value Renderer::callFunction(const Value &function, const Arguments &args, int line) {
  const std::string &name = function.name();
  // This one throws ChatTemplateError itself instead of going through fail, so the message is the
  // template's own text. Any value is accepted and turned into text by str(); without one the
  // function's name is the message.
  if (name == "raise_exception") {
    const Parameters p(args, {"message"}, "raise_exception()", line);
    throw ChatTemplateError(p[0] ? str(*p[0], line) : std::string("raise_exception"));
  }
  if (name == "namespace") {
    if (args.positional.size() > 1 ||
        (args.positional.size() == 1 && args.positional[0].kind != Value::Kind::map))
      fail(line, "namespace() takes one mapping and keyword arguments");
    // The entries are copied, so later changes to the namespace's own entries leave the mapping
    // passed in as it was.
    Map entries;
    if (!args.positional.empty())
      entries = *args.positional[0].map;
    // A keyword overrides an entry of the same name in place and keeps its position; new names go
    // to the end. namespace({'a': 1, 'b': 2}, a=3) gives a = 3, then b = 2.
    for (const auto &[key, value] : args.keywords) {
      if (auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto &entry) { return entry.first == key; });
          found != entries.end())
        found->second = value;
      else
        entries.emplace_back(key, value);
    }
    return makeMap(std::move(entries), Value::Kind::nameSpace, line);
  }
  if (name == "range") {
    if (!args.keywords.empty())
      fail(line, "range() takes no keyword arguments");
    if (args.positional.empty() || args.positional.size() > 3)
      fail(line, "range() takes one to three integers");
    for (const auto &v : args.positional)
      if (!isIntegral(v))
        fail(line, "range(): '" + typeName(v) + "' object cannot be interpreted as an integer");
    const auto number = [&](std::size_t i) { return asInteger(args.positional[i]); };
    // A single argument is the stop, with start 0 and step 1; with two or three, the first is the
    // start.
    const std::int64_t start = args.positional.size() > 1 ? number(0) : 0;
    const std::int64_t stop = args.positional.size() > 1 ? number(1) : number(0);
    const std::int64_t step = args.positional.size() > 2 ? number(2) : 1;
    if (step == 0)
      fail(line, "range() step cannot be zero");
    // The difference of two 64-bit numbers may not fit in 64 bits, nor may the negated step, so
    // both are computed in 128. Dividing rounds up: range(0, 10, 3) has (10 + 2) / 3 = 4 numbers,
    // and range(5, 0, -2) has (5 + 1) / 2 = 3. A span of zero or less gives an empty range.
    const __int128 span =
        step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
    const __int128 by = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
    const __int128 count = span > 0 ? (span + by - 1) / by : 0;
    if (count > maxRangeLength)
      fail(line, "range() of more than " + std::to_string(maxRangeLength) + " numbers is refused");
    List items;
    // The length check must come before this, as it bounds both the memory reserved and the number
    // of turns below.
    items.reserve(static_cast<std::size_t>(count));
    for (__int128 i = 0; i < count; ++i)
      items.push_back(Value::of(static_cast<std::int64_t>(start + i * step)));
    Value range = makeList(std::move(items), Value::Form::range, line);
    // The items can't give the arguments back: range(0, 10, 3) and range(0, 12, 3) both hold 0, 3,
    // 6, 9, and an empty range holds nothing. So the three numbers are stored beside them.
    range.extraFields().bounds = {start, stop, step};
    return range;
  }
  if (name == "strftime_now") {
    const Parameters p(args, {"format"}, "strftime_now()", line);
    if (!p[0] || p[0]->kind != Value::Kind::string)
      fail(line, "strftime_now() needs a format string");
    return Value::of(strftimeNow(p[0]->str(), budget, line));
  }
  // Reached by any name that matches none of the branches above, each of which ends in a return or
  // an error.
  fail(line, "a '" + typeName(function) + "' cannot be called");
}

} // namespace vkl::lm::detail
