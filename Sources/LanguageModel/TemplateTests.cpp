// The template language's tests (`value is name`, `select('name')`), as a table of rows.

#include "LanguageModel/Internal/TemplateRenderer.hpp"
#include "LanguageModel/Internal/TemplateText.hpp"

namespace vkl::lm::detail {
namespace {

using TestFunction = bool (*)(Renderer &r, const Value &v, const Parameters &p, int line);

// Python's `value % divisor == 0` for the number tests.
bool remainderIs(Renderer &r, const Value &v, const Value &divisor, std::int64_t expected,
                 int line) {
  // An undefined value is caught before the number check, so the error names the variable instead
  // of its type. undefinedUse ends in fail, which throws, so the code below runs for defined
  // values only.
  if (v.isUndefined())
    r.undefinedUse(v, line);
  if (!v.isNumber() || !divisor.isNumber())
    fail(line, "the test needs numbers, not '" + typeName(v) + "'");
  // Zero is refused here, before either branch divides; false and 0.0 also read as zero through
  // asDouble.
  if (asDouble(divisor) == 0)
    fail(line, "modulo by zero");
  // Two integral operands stay in 64-bit arithmetic, which is exact where a double would round
  // large values.
  if (v.kind != Value::Kind::number && divisor.kind != Value::Kind::number) {
    // Anything modulo -1 is 0, and it is answered without dividing because INT64_MIN % -1
    // overflows in C++.
    std::int64_t remainder = asInteger(divisor) == -1 ? 0 : asInteger(v) % asInteger(divisor);
    // C++ truncates towards zero while Python floors, so a remainder whose sign differs from the
    // divisor's is moved by one divisor. For -3 and 2, C++ gives -1, which becomes 1, and -3
    // counts as odd.
    if (remainder != 0 && ((remainder < 0) != (asInteger(divisor) < 0)))
      remainder += asInteger(divisor);
    return remainder == expected;
  }
  // With a float on either side the match is exact: 2.5 leaves 0.5 against 2, so it is neither odd
  // nor even.
  return floatDivMod(asDouble(v), asDouble(divisor)).second == static_cast<double>(expected);
}

// The result refers to what `p` holds, so it is only good while `p` lives; applyTest keeps its `p`
// until the row returns.
const Value &argument(const Parameters &p, const char *test, int line) {
  if (!p[0])
    fail(line, std::string("the test '") + test + "' needs an argument");
  return *p[0];
}

struct TestRow {
  const char *name;
  // Must agree with `apply`: a row that calls argument() needs true here, since applyTest
  // otherwise declares no parameter for it.
  bool takesArgument;
  TestFunction apply;
};

// Searched from the top by exact name. The lambdas capture nothing, which lets them convert to the
// plain TestFunction pointer; whatever a test needs has to come through its parameters.
const TestRow tests[] = {
    {"defined", false,
     [](Renderer &, const Value &v, const Parameters &, int) { return !v.isUndefined(); }},
    {"undefined", false,
     [](Renderer &, const Value &v, const Parameters &, int) { return v.isUndefined(); }},
    {"none", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::none;
     }},
    {"boolean", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::boolean;
     }},
    {"true", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::boolean && v.boolean;
     }},
    {"false", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::boolean && !v.boolean;
     }},
    {"integer", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       // A boolean is a kind of its own, so true fails this test although asInteger reads it as 1.
       return v.kind == Value::Kind::integer;
     }},
    {"float", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::number;
     }},
    {"number", false,
     [](Renderer &, const Value &v, const Parameters &, int) { return v.isNumber(); }},
    {"string", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::string;
     }},
    {"mapping", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::map;
     }},
    // What has a length and items by index; an undefined value passes, as there.
    {"sequence", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       // Generators and the key, value and item views of a mapping are left out, as they have no
       // items by index; `iterable` accepts them.
       return v.isUndefined() || v.kind == Value::Kind::string || v.kind == Value::Kind::map ||
              v.isList(Value::Form::list) || v.isList(Value::Form::tuple) ||
              v.isList(Value::Form::range);
     }},
    {"iterable", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       // These are the kinds that Renderer::iterate accepts, so keep the two in step. Only the
       // kind is looked at: a generator is not advanced, and a used-up one still passes.
       return v.isUndefined() || v.kind == Value::Kind::string || v.kind == Value::Kind::list ||
              v.kind == Value::Kind::map;
     }},
    {"callable", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.isUndefined() || v.kind == Value::Kind::macro || v.kind == Value::Kind::function ||
              v.kind == Value::Kind::method;
     }},
    {"odd", false,
     [](Renderer &r, const Value &v, const Parameters &, int line) {
       return remainderIs(r, v, Value::of(std::int64_t{2}), 1, line);
     }},
    {"even", false,
     [](Renderer &r, const Value &v, const Parameters &, int line) {
       return remainderIs(r, v, Value::of(std::int64_t{2}), 0, line);
     }},
    {"divisibleby", true,
     [](Renderer &r, const Value &v, const Parameters &p, int line) {
       return remainderIs(r, v, argument(p, "divisibleby", line), 0, line);
     }},
    {"eq", true,
     [](Renderer &r, const Value &v, const Parameters &p, int line) {
       return r.equal(v, argument(p, "eq", line), line);
     }},
    {"equalto", true,
     [](Renderer &r, const Value &v, const Parameters &p, int line) {
       return r.equal(v, argument(p, "equalto", line), line);
     }},
    {"ne", true,
     [](Renderer &r, const Value &v, const Parameters &p, int line) {
       return !r.equal(v, argument(p, "ne", line), line);
     }},
    {"in", true,
     [](Renderer &r, const Value &v, const Parameters &p, int line) {
       // The operands swap places: the tested value is the item and the argument the container, so
       // `'a' is in 'abc'` looks for 'a' within 'abc'.
       return r.contains(argument(p, "in", line), v, line);
     }},
    {"lower", false,
     [](Renderer &r, const Value &v, const Parameters &, int line) {
       // The value is printed to text first, so any printable kind can be tested. Text without a
       // cased character, such as that of 12, is neither lower nor upper.
       return hasOnlyCase(r.str(v, line), false);
     }},
    {"upper", false,
     [](Renderer &r, const Value &v, const Parameters &, int line) {
       return hasOnlyCase(r.str(v, line), true);
     }},
};

} // namespace

bool Renderer::applyTest(const std::string &name, const Value &input, const Arguments &args,
                         int line) {
  // Charged before the lookup, so a test repeated in a loop uses up the budget even when the test
  // itself is trivial.
  budget.step(line);
  for (const auto &row : tests)
    if (name == row.name) {
      const std::string what = "the test '" + name + "'";
      const Parameters p = row.takesArgument ? Parameters(args, {"value"}, what, line)
                                             : Parameters(args, {}, what, line);
      return row.apply(*this, input, p, line);
    }
  // Reached when no row matched; fail throws, which is why no return follows.
  fail(line, "unsupported test '" + name + "'");
}

} // namespace vkl::lm::detail
