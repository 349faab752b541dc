// Values printed as Python prints them (str() and repr()), and written as JSON as the
// templates' `tojson` writes it.

#include "LanguageModel/Internal/TemplateValue.hpp"

#include "LanguageModel/Internal/TemplateSyntax.hpp"
#include "LanguageModel/Internal/TemplateText.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vkl::lm::detail {

// Takes the shortest digits and the exponent from to_chars, then lays them out by its own rules:
// plain notation for exponents -4 to 15, an exponent outside that range. Plain notation keeps a
// point even for whole values, so 3.0 prints as "3.0" and cannot be mistaken for an integer.
// JSONWriter uses it too, for finite numbers.
std::string pythonFloat(double d) {
  if (std::isnan(d))
    return "nan";
  if (std::isinf(d))
    return d > 0 ? "inf" : "-inf";
  char buffer[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double,
  // which stays well inside the buffer.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  // "d.ddde±XX": the shortest digits and the exponent.
  const auto e = scientific.find('e');
  std::string mantissa = scientific.substr(0, e);
  const int exponent = std::stoi(scientific.substr(e + 1));
  // The sign is read from the text and not from a comparison with zero, so negative zero keeps it:
  // "-0e+00" becomes "-0.0".
  const bool negative = mantissa[0] == '-';
  if (negative)
    mantissa.erase(0, 1);
  std::string digits;
  for (const char c : mantissa)
    if (c != '.')
      digits.push_back(c);
  std::string out = negative ? "-" : "";
  // At the edges, 1e15 prints as "1000000000000000.0" and 1e16 as "1e+16"; 0.0001 stays plain and
  // 0.00001 becomes "1e-05".
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1; // digits before the point
    if (point <= 0) {
      // For 0.00123 the digits are "123" and the exponent is -3, so point is -2 and two zeros go
      // in before the digits.
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // For 1500.0 the digits are "15" and point is 4, so two zeros fill the places up to the
      // point.
      out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
             digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits.substr(0, 1);
  // A single digit gets no point: "1e+16", but "1.5e+16".
  if (digits.size() > 1)
    out += "." + digits.substr(1);
  char exponentText[16];
  // The sign is written on its own, hence the absolute value; the exponent has at least two
  // digits, as in "1e-05" and "1e+100".
  std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+',
                std::abs(exponent));
  return out + exponentText;
}

namespace {

// Whether repr() shows the character as it is (str.isprintable()).
bool isPrintable(char32_t c) {
  // ASCII is settled without asking ICU. The space must pass here, because the switch below
  // rejects space separators, such as U+00A0.
  if (c < 0x80)
    return c >= 0x20 && c != 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
  case U_CONTROL_CHAR:
  case U_FORMAT_CHAR:
  case U_SURROGATE:
  case U_PRIVATE_USE_CHAR:
  case U_UNASSIGNED:
  case U_LINE_SEPARATOR:
  case U_PARAGRAPH_SEPARATOR:
  case U_SPACE_SEPARATOR:
    return false;
  default:
    return true;
  }
}

// Uses single quotes unless the text holds a single quote and no double quote: it's is printed as
// "it's" without an escape. It walks whole code points, not bytes, so one escape covers one
// character. The text limit is not checked here; callers in Printer do that afterwards.
void quoteString(std::string_view text, std::string &out) {
  const bool single = text.find('\'') == std::string::npos || text.find('"') != std::string::npos;
  const char quote = single ? '\'' : '"';
  out += quote;
  for (const char32_t c : scalars(text)) {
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
      // Only a single quote can end up here: double quotes are chosen only for text that has none
      // of its own.
      if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
      } else if (isPrintable(c)) {
        appendUTF8(out, c);
      } else {
        char buffer[16];
        if (c < 0x100)
          std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
        else if (c < 0x10000)
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
        else
          std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
        out += buffer;
      }
    }
  }
  out += quote;
}

// The start is written even when it is 0, the step only when it is not 1: range(0, 5), but
// range(0, 10, 2).
std::string rangeText(const Value &v) {
  const auto &[start, stop, step] = v.bounds();
  return "range(" + std::to_string(start) + ", " + std::to_string(stop) +
         (step != 1 ? ", " + std::to_string(step) : std::string()) + ")";
}

// str() and repr() of any value; `level` counts the containers around it.
class Printer {
public:
  Printer(Budget &budget, int line, std::string &out) : budget_(budget), line_(line), out_(out) {}

  // A string goes out unquoted and an undefined value prints nothing; other kinds look the same as
  // in repr().
  void str(const Value &v, std::size_t level = 0) {
    switch (v.kind) {
    case Value::Kind::undefined:
      return;
    case Value::Kind::string:
      out_ += v.str();
      check();
      return;
    default:
      repr(v, level);
    }
  }

  // Charges one step per value, then recurses through list(), items() and mapping(). Each
  // container reports its depth to the budget before its contents are visited.
  void repr(const Value &v, std::size_t level) {
    budget_.step(line_);
    switch (v.kind) {
    case Value::Kind::undefined:
      // An undefined value shows only inside a container: a list holding one prints as
      // [Undefined].
      out_ += level == 0 ? "" : "Undefined";
      return;
    case Value::Kind::none:
      out_ += "None";
      return;
    case Value::Kind::boolean:
      out_ += v.boolean ? "True" : "False";
      return;
    case Value::Kind::integer:
      out_ += std::to_string(v.integer);
      return;
    case Value::Kind::number:
      out_ += pythonFloat(v.number);
      return;
    case Value::Kind::string:
      // Charged by length before quoting, since quoteString walks the whole text.
      budget_.scan(line_, v.str().size());
      quoteString(v.str(), out_);
      check();
      return;
    case Value::Kind::list:
      list(v, level + 1);
      return;
    case Value::Kind::map:
      budget_.enter(line_, level + 1);
      mapping(*v.map, level + 1);
      return;
    case Value::Kind::nameSpace:
      budget_.enter(line_, level + 1);
      out_ += "<Namespace ";
      mapping(*v.map, level + 1);
      out_ += ">";
      return;
    case Value::Kind::macro:
      out_ += "<Macro '" + v.macro()->name + "'>";
      return;
    case Value::Kind::function:
    case Value::Kind::method:
      out_ += "<function " + v.name() + ">";
      return;
    case Value::Kind::loop:
      // The first bound is the zero-based pass that runLoop sets, so the first of three passes
      // prints as <LoopContext 1/3>.
      out_ += "<LoopContext " + std::to_string(v.bounds()[0] + 1) + "/" +
              std::to_string(v.bounds()[1]) + ">";
      return;
    }
  }

private:
  // Measures the whole output string, including what it held before this value.
  void check() const { budget_.checkText(line_, out_.size()); }

  void items(const Value &v, std::size_t level) {
    for (std::size_t i = 0; i < v.list->size(); ++i) {
      if (i)
        out_ += ", ";
      // Elements are printed with repr(), so strings inside a list are quoted even when the list
      // itself is printed by str().
      repr((*v.list)[i], level);
      check();
    }
  }

  void list(const Value &v, std::size_t level) {
    budget_.enter(line_, level);
    switch (v.form) {
    case Value::Form::list:
      out_ += "[";
      items(v, level);
      out_ += "]";
      return;
    case Value::Form::tuple:
      out_ += "(";
      items(v, level);
      // A tuple of one needs the trailing comma, as in (1,), to differ from a value in
      // parentheses.
      out_ += v.list->size() == 1 ? ",)" : ")";
      return;
    case Value::Form::range:
      // Written from the bounds alone, so a huge range costs no more than a small one.
      out_ += rangeText(v);
      return;
    case Value::Form::generator:
      // Python shows the object's address: nothing a prompt could hold.
      fail(line_, "a generator cannot be printed; pass it through '| list' first");
    case Value::Form::keys:
    case Value::Form::values:
    case Value::Form::items:
      out_ += typeName(v) + "([";
      items(v, level);
      out_ += "])";
      return;
    }
  }

  // Does not report the depth itself, unlike list(): both callers in repr() do it first.
  void mapping(const Map &map, std::size_t level) {
    out_ += "{";
    for (std::size_t i = 0; i < map.size(); ++i) {
      if (i)
        out_ += ", ";
      quoteString(map[i].first, out_);
      out_ += ": ";
      repr(map[i].second, level);
      check();
    }
    out_ += "}";
  }

  Budget &budget_;
  int line_;
  std::string &out_;
};

// JSON as `tojson` writes it for chat templates: non-ASCII text kept, keys in their order.
void writeJSONString(std::string_view text, std::string &out) {
  out += '"';
  // Going byte by byte is enough here: whatever needs an escape is ASCII, and the bytes of a
  // multibyte UTF-8 character are all 0x80 or above, so they are copied unchanged.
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
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
      // escaped as control characters.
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

// Recurses through container(), which calls back into write() for each element with the level
// raised by one. Kinds without a JSON form fall out of the switch to the failure at the end.
class JSONWriter {
public:
  JSONWriter(Budget &budget, int line, std::optional<std::int64_t> indent, std::string &out)
      : budget_(budget), line_(line), indent_(indent), out_(out) {}

  void write(const Value &v, std::size_t level) {
    budget_.step(line_);
    switch (v.kind) {
    case Value::Kind::none:
      out_ += "null";
      return;
    case Value::Kind::boolean:
      out_ += v.boolean ? "true" : "false";
      return;
    case Value::Kind::integer:
      out_ += std::to_string(v.integer);
      return;
    case Value::Kind::number:
      // These spellings differ from the "nan" and "inf" of pythonFloat, so they have to be picked
      // out before it is called.
      out_ += std::isnan(v.number)   ? "NaN"
              : std::isinf(v.number) ? (v.number > 0 ? "Infinity" : "-Infinity")
                                     : pythonFloat(v.number);
      return;
    case Value::Kind::string:
      budget_.scan(line_, v.str().size());
      writeJSONString(v.str(), out_);
      check();
      return;
    case Value::Kind::list:
      // Tuples become arrays like lists; ranges, generators and dictionary views break out to the
      // failure below.
      if (v.form == Value::Form::list || v.form == Value::Form::tuple) {
        budget_.enter(line_, level + 1);
        container('[', ']', v.list->size(), level,
                  [&](std::size_t i) { write((*v.list)[i], level + 1); });
        return;
      }
      break;
    case Value::Kind::map:
      budget_.enter(line_, level + 1);
      container('{', '}', v.map->size(), level, [&](std::size_t i) {
        writeJSONString((*v.map)[i].first, out_);
        out_ += ": ";
        write((*v.map)[i].second, level + 1);
      });
      return;
    default:
      break;
    }
    fail(line_, "tojson: a value of type '" + typeName(v) + "' has no JSON form");
  }

private:
  void check() const { budget_.checkText(line_, out_.size()); }

  template <class Item>
  void container(char open, char close, std::size_t count, std::size_t level, Item item) {
    // An empty container stays on one line as [] or {} even when an indent is set.
    if (count == 0) {
      out_ += open;
      out_ += close;
      return;
    }
    out_ += open;
    for (std::size_t i = 0; i < count; ++i) {
      if (i)
        out_ += indent_ ? "," : ", ";
      newline(level + 1);
      item(i);
      check();
    }
    // One level less than the items, which lines the closing bracket up with the line that opened
    // it. With indent 2 at level 0, items get two spaces and the bracket none.
    newline(level);
    out_ += close;
  }

  void newline(std::size_t level) {
    // No indent and an indent of 0 differ: the first keeps everything on one line, the second
    // still breaks lines but adds no spaces.
    if (!indent_)
      return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(*indent_) * level, ' ');
  }

  Budget &budget_;
  int line_;
  std::optional<std::int64_t> indent_;
  std::string &out_;
};

} // namespace

void printValue(const Value &v, Budget &budget, int line, std::string &out) {
  Printer(budget, line, out).str(v);
}

void writeJSON(const Value &v, Budget &budget, int line, std::optional<std::int64_t> indent,
               std::string &out) {
  JSONWriter(budget, line, indent, out).write(v, 0);
}

} // namespace vkl::lm::detail
