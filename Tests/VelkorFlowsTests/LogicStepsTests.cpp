/*
 * Checks the logic steps of a flow (if, merge, list, best, template, join, convert) and the
 * condition, ordering and file format helpers beside them. Most tests are tables: a Bench fills in
 * a step type's defaults, calls its run function directly, and the outputs or the thrown error
 * become one string to compare with the expected one. Tests of written files take the outputs
 * themselves and read the files back from the run's temp folder. The last tests read YAML flows
 * and run them through the Engine, with a Recorder adding a probe step that notes the values it
 * receives.
 */
#include "VelkorFlows/LogicSteps.hpp"

#include "AudioFixtures/Media.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "TestFolder.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorFlows/Condition.hpp"
#include "VelkorFlows/Engine.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/ListOp.hpp"
#include "VelkorRunners/Pictures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vkl::flows;
using vkl::flows::testing::ScopedVariable;
using vkl::flows::testing::TestFolder;
namespace fs = std::filesystem;

namespace {

using Params = std::map<std::string, Param>;
using Inputs = std::map<std::string, Value>;
using Items = std::vector<Value::Item>;

Value T(const std::string &text) { return Value::text(text); }
Value N(double number) { return Value::number(number); }
Value S(Items items) { return Value::stream(std::move(items)); }
Value L(Items items) { return Value::list(std::move(items)); }
// A gap: the place of an item that has no value. Streams and lists keep it, so the items after it
// hold their index.
const Value::Item _ = std::nullopt;

// A value in a form that tells the cases apart: "stream(a,_,b)", "list(...)", "#2" for a
// number, "image(/p/1.jpg)" for a path, a text as itself, a record as its JSON.
std::string describe(const Value &value) {
  // Streams and lists both answer to ifItems, so which() has to tell them apart. Items are
  // described by recursion, so a list inside a stream shows its own brackets.
  if (const auto *items = value.ifItems()) {
    std::string text = value.which() == Value::Case::stream ? "stream(" : "list(";
    for (std::size_t i = 0; i < items->size(); ++i)
      text += (i ? "," : "") + ((*items)[i] ? describe(*(*items)[i]) : std::string("_"));
    return text + ")";
  }
  // Has to come before the switch, whose default would print a path value through asText without
  // its kind. With the kind in front, an image and a plain file at the same path read differently.
  if (const std::string *path = value.ifPath())
    return std::string(value.kind()) + "(" + *path + ")";
  // The prefixes keep a number or a boolean from passing for a text: N(3) gives "#3" while T("3")
  // gives "3". Texts are what the default is for.
  switch (value.which()) {
  case Value::Case::number:
    return "#" + value.asText();
  case Value::Case::boolean:
    return "?" + value.asText();
  case Value::Case::record:
    return value.json(false);
  default:
    return value.asText();
  }
}

// Joins "port=value" pairs with blanks in the order the outputs iterate, which the tables expect
// as "no" before "yes" and "best" before "score". A step with no outputs gives "", which differs
// from "text=", a port that holds the empty text.
std::string describe(const StepOutputs &outputs) {
  std::string text;
  for (const auto &[port, value] : outputs)
    text += (text.empty() ? "" : " ") + port + "=" + describe(value);
  return text;
}

// A run with one step to hand the run functions a context with scratch space.
struct Bench {
  // Declared before context and so destroyed after it, because context is built from this run and
  // from a step inside its flow.
  std::unique_ptr<FlowRun> run;
  std::unique_ptr<StepContext> context;

  Bench() {
    Flow flow;
    // The step only serves to build a context. Its type does not decide what is run: the calls
    // below look up the type by the name they are given and pass this same context.
    flow.steps = {FlowStep{"step", "convert", true, {}, {}, {}}};
    run =
        std::make_unique<FlowRun>(flow, std::nullopt, FlowOptions{}, std::make_shared<FlowModels>(),
                                  std::make_unique<vkl::Progress>(vkl::Palette{}, true));
    // The step is reached through run->flow() and not through the local flow, which is gone once
    // this constructor returns.
    context = std::make_unique<StepContext>(*run, run->flow().steps[0], 1);
  }

  // The type's outputs described, with its defaults under `with`; "error: <message>" when it
  // fails.
  std::string operator()(const std::string &type, const Inputs &inputs,
                         const Params &with = {}) const {
    // The result of find is dereferenced at once, so the type has to be a registered name.
    const StepDef &def = *Steps::find(type);
    // Defaults go in first and the case's own parameters replace them key by key, so a case that
    // sets only "n" for list still runs with the default "op".
    Params params(def.defaults.begin(), def.defaults.end());
    for (const auto &[key, value] : with)
      params.insert_or_assign(key, value);
    try {
      return describe(def.run(StepRun{inputs, params, context.get()}));
    } catch (const std::exception &error) {
      return std::string("error: ") + error.what();
    }
  }

  // The outputs themselves; throws what the run throws.
  StepOutputs outputs(const std::string &type, const Inputs &inputs, const Params &with) const {
    const StepDef &def = *Steps::find(type);
    Params params(def.defaults.begin(), def.defaults.end());
    for (const auto &[key, value] : with)
      params.insert_or_assign(key, value);
    // There is no catch here, so a step that refuses fails the calling test with its exception.
    // This form is for tests that need the Value, for example to open the file at its path.
    return def.run(StepRun{inputs, params, context.get()});
  }
};

struct StepCase {
  const char *name;
  Inputs inputs;
  Params with;
  // The outputs as describe writes them, "" where the step puts out nothing, or "error: " and the
  // full message where it refuses.
  std::string expected;
};

// All cases of a table share one Bench, and so one run and one context. EXPECT_EQ lets the later
// cases go on after a mismatch, and the trace adds the name of the case to the failure.
void runTable(const std::string &type, const std::vector<StepCase> &cases) {
  Bench bench;
  for (const StepCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bench(type, c.inputs, c.with), c.expected);
  }
}

// Opened as binary so that line endings and picture bytes come back unchanged. A file that cannot
// be opened reads as the empty string.
std::string readAll(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The value has to hold a path, since the pointer from ifPath is used without a check. Only the
// last part is kept, because the folders in front of it differ from run to run.
std::string fileName(const Value &value) { return fs::path(*value.ifPath()).filename().string(); }

// Every regular file under the folder.
std::vector<std::string> filesUnder(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      names.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so the names are sorted to be comparable with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string writePNG(const TestFolder &folder, const std::string &name) {
  vkl::testsupport::PNGImage image;
  image.width = 2;
  image.height = 2;
  image.colour = 2; // RGB
  // Three samples for each of the 2 x 2 pixels, 12 in all: red, green, blue and a near black. The
  // count has to change along with width, height or colour.
  image.samples = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  const auto bytes = vkl::testsupport::png(image);
  return folder.write(name, std::string(bytes.begin(), bytes.end()));
}

// These three constants hold a message up to the rejected word. A case appends that word as it was
// written and a full stop, so the order of the choices is checked too.
const std::string kOpChoices =
    "op is equals, notEquals, oneOf, contains, above, below, truthy, falsy, or empty, not ";
const std::string kListChoices =
    "op is desc, asc, most, firstN, lastN, item, count, unique, sort, reverse, or compact, not ";
const std::string kToChoices =
    "to is jpeg, png, heic, tiff, m4a, wav, aiff, caf, txt, md, csv, or json, not ";

} // namespace

TEST(LogicStepsTests, RegistryHoldsTheSevenRunsInOrder) {
  std::vector<std::string> types;
  for (const StepDef *def : LogicSteps::all())
    types.push_back(def->type);
  EXPECT_EQ(types, (std::vector<std::string>{"if", "merge", "list", "best", "template", "join",
                                             "convert"}));
  // Compares addresses: the accessor and the registry have to give the very same record, not two
  // equal ones.
  EXPECT_EQ(&LogicSteps::ifElse(), Steps::find("if"));
  EXPECT_FALSE(LogicSteps::runFor("sayla"));
  // The registry's records run the logic steps, not the placeholder that refuses.
  Bench bench;
  EXPECT_EQ(bench("join", {{"items", L({T("a"), T("b")})}}), "text=a\nb");
}

TEST(LogicStepsTests, ConditionChecksByCase) {
  struct Case {
    const char *name;
    // truthy and empty are not opposites. The list without items is truthy, and a list of one gap
    // is empty. The number 0 is both not truthy and empty, while the boolean false is not truthy
    // and yet not empty. Of texts, only "" and the exact "false" are expected to fail truthy here;
    // "False", "0" and "no" pass.
    Condition condition;
    // No value at all counts as the empty text for equals, is falsy and empty, and fails a number
    // comparison such as above "-1".
    std::optional<Value> value;
    // oneOf cuts the operand at commas, trims blanks from the pieces and drops empty ones: "
    // Receipt, invoice ,," leaves "Receipt" and "invoice", so an empty text matches nothing. Line
    // breaks are not trimmed, so "a\n" does not match "a". For above the operand is taken
    // strictly: " 10" and "10 " are no numbers, although the value " 12 " is read as 12.
    std::string operand;
    bool expected;
  };
  const double nan = std::nan("");
  // equals works on text forms, so the number 0.5, which reads as "0.500", does not match the
  // operand "0.5", while 3 matches "3". Letter case is ignored by lower-casing and not by full
  // folding, which is why sharp s does not match "SS". A precomposed accent and its combining form
  // count as the same text.
  const Case cases[] = {
      {"equals ignores letter case", Condition::equals, T("receipt"), "Receipt", true},
      {"equals is not trimmed", Condition::equals, T(" receipt"), "receipt", false},
      {"equals lower-cases the Kelvin sign", Condition::equals, T("\u212Aelvin"), "kelvin", true},
      {"equals is canonical", Condition::equals, T("caf\u00E9"), "CAFE\u0301", true},
      {"equals does not fold sharp s", Condition::equals, T("stra\u00DFe"), "STRASSE", false},
      {"equals on no value and empty operand", Condition::equals, std::nullopt, "", true},
      {"equals 0.5 reads the text 0.500", Condition::equals, N(0.5), "0.5", false},
      {"equals 3 for the number 3", Condition::equals, N(3), "3", true},
      {"notEquals", Condition::notEquals, T("A"), "a", false},
      {"notEquals differing", Condition::notEquals, T("A"), "b", true},
      {"oneOf trimmed piece", Condition::oneOf, T("INVOICE"), " Receipt, invoice ,,", true},
      {"oneOf first piece", Condition::oneOf, T("receipt"), " Receipt, invoice ,,", true},
      {"oneOf no inner blank match", Condition::oneOf, T("in voice"), " Receipt, invoice ,,",
       false},
      {"oneOf empty pieces dropped", Condition::oneOf, T(""), " Receipt, invoice ,,", false},
      {"oneOf value untrimmed", Condition::oneOf, T(" receipt"), "receipt", false},
      {"oneOf line breaks stay", Condition::oneOf, T("a"), "a\n,b", false},
      {"contains", Condition::contains, T("My RECEIPT.jpg"), "receipt", true},
      {"contains not", Condition::contains, T("selfie"), "receipt", false},
      {"above trims the value", Condition::above, T(" 12 "), "10", true},
      {"above not for a blank operand", Condition::above, T(" 12 "), " 10", false},
      {"above not for an empty operand", Condition::above, N(12), "", false},
      {"above not for a trailing blank", Condition::above, N(12), "10 ", false},
      {"above a number", Condition::above, N(0.5), "0.4", true},
      {"above a text that is no number", Condition::above, T("abc"), "1", false},
      {"above no value", Condition::above, std::nullopt, "-1", false},
      {"above an exponent", Condition::above, N(12), "1e1", true},
      {"below", Condition::below, N(3), "10", true},
      {"below equal", Condition::below, N(10), "10", false},
      {"below a bool", Condition::below, Value::boolean(false), "0.5", true},
      {"truthy text false", Condition::truthy, T("false"), "", false},
      {"truthy number 0", Condition::truthy, N(0), "", false},
      {"truthy text False", Condition::truthy, T("False"), "", true},
      {"truthy text 0", Condition::truthy, T("0"), "", true},
      {"truthy text no", Condition::truthy, T("no"), "", true},
      {"truthy empty text", Condition::truthy, T(""), "", false},
      {"truthy empty list", Condition::truthy, L({}), "", true},
      {"truthy not-a-number", Condition::truthy, N(nan), "", true},
      {"truthy bool false", Condition::truthy, Value::boolean(false), "", false},
      {"truthy a file", Condition::truthy, Value::file("/x/y"), "", true},
      {"truthy no value", Condition::truthy, std::nullopt, "", false},
      {"falsy text false", Condition::falsy, T("false"), "", true},
      {"falsy no value", Condition::falsy, std::nullopt, "", true},
      {"empty no value", Condition::empty, std::nullopt, "", true},
      {"empty number 0", Condition::empty, N(0), "", true},
      {"empty blanks and line breaks", Condition::empty, T(" \n\t\r\n "), "", true},
      {"empty bool false", Condition::empty, Value::boolean(false), "", false},
      {"empty empty list", Condition::empty, L({_}), "", true},
      {"empty text", Condition::empty, T("x"), "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test(c.condition, c.value, c.operand), c.expected);
  }
  EXPECT_EQ(conditionFrom("oneOf"), Condition::oneOf);
  // Names are matched with their letter case. The if table below shows the same rule as an error
  // for "Equals".
  EXPECT_EQ(conditionFrom("Equals"), std::nullopt);
}

TEST(LogicStepsTests, IfSendsEachValueDownOneSide) {
  const Value p1 = Value::image("/p/1.jpg"), p2 = Value::image("/p/2.jpg"),
              p3 = Value::image("/p/3.jpg");
  // Each stream item goes to one side at its own index and leaves a gap on the other. With operand
  // "Receipt", p1 tests as "receipt" and goes to yes, p2 as "selfie" goes to no, and p3 meets a
  // gap in the test and goes to neither. That holds even for op empty, although the condition
  // alone is true for no value. A side that received nothing is left out of the outputs, and a
  // list is routed whole. Without a test input the value is tested itself.
  runTable(
      "if",
      {
          {"receipts among photos",
           {{"value", S({p1, p2, p3})}, {"test", S({T("receipt"), T("selfie"), _})}},
           {{"operand", Param("Receipt")}},
           "no=stream(_,image(/p/2.jpg),_) yes=stream(image(/p/1.jpg),_,_)"},
          {"every item passes",
           {{"value", S({T("a"), _, T("b")})}},
           {{"op", Param("truthy")}},
           "yes=stream(a,_,b)"},
          {"a plain test goes for every item",
           {{"value", S({T("a"), _, T("b")})}, {"test", T("yes")}},
           {{"operand", Param("YES")}},
           "yes=stream(a,_,b)"},
          {"past the end of the test stream an item goes neither way",
           {{"value", S({T("a"), T("b"), T("c")})}, {"test", S({T("1"), T("")})}},
           {{"op", Param("truthy")}},
           "no=stream(_,b,_) yes=stream(a,_,_)"},
          {"a gap in the test is no answer even for empty",
           {{"value", S({T("a"), T("b")})}, {"test", S({_, T("")})}},
           {{"op", Param("empty")}},
           "yes=stream(_,b)"},
          {"a list is one value",
           {{"value", L({T("a"), T("b")})}},
           {{"op", Param("truthy")}},
           "yes=list(a,b)"},
          {"a list is one value on no",
           {{"value", L({T("a"), T("b")})}},
           {{"op", Param("empty")}},
           "no=list(a,b)"},
          {"a plain value with another test",
           {{"value", T("x")}, {"test", T("Receipt")}},
           {{"operand", Param("receipt")}},
           "yes=x"},
          {"a plain value failing", {{"value", T("x")}}, {{"operand", Param("receipt")}}, "no=x"},
          {"operand as a number", {{"value", N(3)}}, {{"operand", Param(3)}}, "yes=#3"},
          {"a stream of gaps gives nothing", {{"value", S({_, _})}}, {}, ""},
          {"no value gives nothing", {}, {}, ""},
          {"op letter case",
           {{"value", T("x")}},
           {{"op", Param("Equals")}},
           "error: " + kOpChoices + "Equals."},
          {"op checked before the input",
           {},
           {{"op", Param("Equals")}},
           "error: " + kOpChoices + "Equals."},
          {"op as a number",
           {{"value", T("x")}},
           {{"op", Param(2)}},
           "error: " + kOpChoices + "2."},
          {"op without a text form takes the default",
           {{"value", T("")}},
           {{"op", Param(Param::Array{})}},
           "yes="},
      });
}

TEST(LogicStepsTests, MergeRebuildsTheStreamOfAnIf) {
  // Works index by index over the longer stream: a's item if present, else b's, else a gap. In the
  // first case a gives x at 0, b gives y at 1, and index 2 stays a gap. A plain value beside a
  // stream stands in at each index, so a plain a fills even the places where b has gaps. A list is
  // taken as one value, so a list holding only a gap still wins over b.
  runTable("merge",
           {
               {"two sides",
                {{"a", S({T("x"), _, _})}, {"b", S({_, T("y")})}},
                {},
                "value=stream(x,y,_)"},
               {"a wins where both hold one",
                {{"a", S({T("x")})}, {"b", S({T("y")})}},
                {},
                "value=stream(x)"},
               {"b alone, plain", {{"b", T("b")}}, {}, "value=b"},
               {"a alone, plain", {{"a", T("a")}}, {}, "value=a"},
               {"both plain", {{"a", T("a")}, {"b", T("b")}}, {}, "value=a"},
               {"two empty streams", {{"a", S({})}, {"b", S({})}}, {}, "value=stream()"},
               {"b alone, a stream", {{"b", S({_, T("y")})}}, {}, "value=stream(_,y)"},
               {"a stream over plain b",
                {{"a", S({T("x"), _})}, {"b", T("z")}},
                {},
                "value=stream(x,z)"},
               {"plain a over a stream",
                {{"a", T("z")}, {"b", S({_, T("y"), _})}},
                {},
                "value=stream(z,z,z)"},
               {"a list is not a stream", {{"a", L({_})}, {"b", T("b")}}, {}, "value=list(_)"},
               {"nothing", {}, {}, ""},
           });
}

TEST(LogicStepsTests, ListSortsSlicesAndCounts) {
  // Two folders but one file name. Sorting and unique go by the file name, so unique takes these
  // two as the same and keeps the first.
  const Value x = Value::image("/x/IMG.jpg"), y = Value::image("/y/IMG.jpg");
  // Keys in "by" belong to items by index, counted before gaps are dropped: in (a, gap, c) with
  // keys (3, 2, 1), a has 3 and c has 1. An item without a key sorts lowest, so it comes first in
  // asc and last in desc. Ties keep their input order in both directions: keys (1, 1, 2) in desc
  // give c, a, b, which a reversed ascending sort would not. The n of a sort cuts the result after
  // sorting, so 5, 1, 4, 2 with n 2 leaves 1, 2.
  runTable(
      "list",
      {
          {"desc by scores",
           {{"items", L({T("p1"), T("p2"), T("p3")})}, {"by", S({N(0.2), N(0.9), N(0.5)})}},
           {{"op", Param("desc")}},
           "result=list(p2,p3,p1)"},
          {"asc numbers before texts",
           {{"items", L({T("10"), T("9"), T("b")})}},
           {{"op", Param("asc")}},
           "result=list(9,10,b)"},
          {"sort by file name",
           {{"items", L({Value::image("/p/IMG_10.jpg"), Value::image("/p/IMG_2.jpg")})}},
           {{"op", Param("sort")}},
           "result=list(image(/p/IMG_2.jpg),image(/p/IMG_10.jpg))"},
          {"sort with n 2",
           {{"items", L({N(5), N(1), N(4), N(2)})}},
           {{"op", Param("sort")}, {"n", Param(2)}},
           "result=list(#1,#2)"},
          {"letter case is a minor difference",
           {{"items", L({T("b"), T("B"), T("a")})}},
           {{"op", Param("asc")}},
           "result=list(a,b,B)"},
          {"ties keep their order descending",
           {{"items", L({T("a"), T("b"), T("c")})}, {"by", L({N(1), N(1), N(2)})}},
           {{"op", Param("desc")}},
           "result=list(c,a,b)"},
          {"a key without a value sorts first",
           {{"items", L({T("a"), T("b"), T("c")})}, {"by", S({_, N(2), N(1)})}},
           {{"op", Param("asc")}},
           "result=list(a,c,b)"},
          {"and last descending",
           {{"items", L({T("a"), T("b"), T("c")})}, {"by", S({_, N(2)})}},
           {{"op", Param("desc")}},
           "result=list(b,a,c)"},
          {"gaps in items keep the keys in place",
           {{"items", S({T("a"), _, T("c")})}, {"by", S({N(3), N(2), N(1)})}},
           {{"op", Param("asc")}},
           "result=list(c,a)"},
          {"firstN with n 0",
           {{"items", L({T("a"), T("b"), T("c"), T("d")})}},
           {{"n", Param(0)}},
           "result=list(a,b,c)"},
          {"firstN by default",
           {{"items", L({T("a"), T("b"), T("c"), T("d")})}},
           {},
           "result=list(a,b,c)"},
          {"n without a number",
           {{"items", L({T("a"), T("b"), T("c"), T("d")})}},
           {{"n", Param("many")}},
           "result=list(a,b,c)"},
          {"firstN skips gaps",
           {{"items", S({T("a"), _, T("b"), T("c")})}},
           {{"n", Param(2)}},
           "result=list(a,b)"},
          {"lastN",
           {{"items", S({T("a"), _, T("b"), T("c")})}},
           {{"op", Param("lastN")}, {"n", Param(2)}},
           "result=list(b,c)"},
          {"lastN past the count",
           {{"items", L({T("a")})}},
           {{"op", Param("lastN")}},
           "result=list(a)"},
          {"most with a tie",
           {{"items", L({T("a"), T("b"), T("b"), T("a"), T("c")})}},
           {{"op", Param("most")}, {"n", Param(1)}},
           "result=list(a)"},
          {"most two",
           {{"items", L({T("c"), T("b"), T("b"), T("a"), T("a")})}},
           {{"op", Param("most")}, {"n", Param(2)}},
           "result=list(b,a)"},
          {"item is not wrapped",
           {{"items", S({T("a"), _, T("b")})}},
           {{"op", Param("item")}, {"n", Param(2)}},
           "result=b"},
          {"item past the end",
           {{"items", S({T("a"), _, T("b")})}},
           {{"op", Param("item")}, {"n", Param(3)}},
           ""},
          {"count over a stream with a gap",
           {{"items", S({T("a"), _, T("b")})}},
           {{"op", Param("count")}},
           "result=#2"},
          {"count of a plain value", {{"items", T("x")}}, {{"op", Param("count")}}, "result=#1"},
          {"unique keeps letter case",
           {{"items", L({T("A"), T("a"), T("A")})}},
           {{"op", Param("unique")}},
           "result=list(A,a)"},
          {"unique takes canonically equal texts alike",
           {{"items", L({T("caf\u00E9"), T("cafe\u0301"), T("CAF\u00C9")})}},
           {{"op", Param("unique")}},
           "result=list(caf\u00E9,CAF\u00C9)"},
          {"unique by file name",
           {{"items", L({x, y})}},
           {{"op", Param("unique")}},
           "result=list(image(/x/IMG.jpg))"},
          {"reverse",
           {{"items", S({T("a"), _, T("b")})}},
           {{"op", Param("reverse")}},
           "result=list(b,a)"},
          {"compact trims blanks only",
           {{"items", L({T("a"), T(" \t"), T("\n"), T(""), _})}},
           {{"op", Param("compact")}},
           "result=list(a,\n)"},
          {"op letter case",
           {{"items", L({T("a")})}},
           {{"op", Param("Sort")}},
           "error: " + kListChoices + "Sort."},
          {"op checked before the input",
           {},
           {{"op", Param("first")}},
           "error: " + kListChoices + "first."},
      });
}

TEST(LogicStepsTests, ListOpRunsWithoutTheStep) {
  // Called directly, a count of 0 means no items. The list step treats it otherwise: its table
  // expects "n" of 0 to give three items, the same as leaving "n" out.
  EXPECT_EQ(describe(*run(ListOp::firstN, {Value::text("a")}, 0, std::nullopt)), "list()");
  EXPECT_EQ(describe(*run(ListOp::most, {Value::text("a")}, 0, std::nullopt)), "list()");
  // Positions start at 1, so 0 names no item and there is no result, not even an empty list.
  EXPECT_EQ(run(ListOp::item, {Value::text("a")}, 0, std::nullopt), std::nullopt);
  // For a sort a count of 0 means no cut, unlike firstN and most above.
  EXPECT_EQ(describe(*run(ListOp::asc, {N(3), N(1), N(2)}, 0, std::nullopt)), "list(#1,#2,#3)");
  EXPECT_EQ(listOpFrom("compact"), ListOp::compact);
  EXPECT_EQ(listOpFrom("Compact"), std::nullopt);
}

TEST(LogicStepsTests, CompareOrdersNumbersAndThenTexts) {
  // These variables choose the collation locale, as the next test shows. They are unset here so
  // that the expected order does not depend on the environment the tests are started in.
  ScopedVariable all("LC_ALL", ""), collate("LC_COLLATE", ""), lang("LANG", "");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_COLLATE");
  ::unsetenv("LANG");
  struct Case {
    const char *name;
    std::optional<Value> lhs, rhs;
    // Compared for equality, so compare has to return exactly -1, 0 or 1 and not just a value of
    // the right sign.
    int expected;
  };
  // Two values that both read as finite numbers compare as numbers, so the number 2 and the text
  // "2" are equal. Otherwise texts are collated, with digit runs by value, so "file2" comes before
  // "file10". Letter case only breaks ties: "a" is before "A", yet "A" is still before "b". A
  // missing value stands for the empty text.
  const Case cases[] = {
      {"numbers", N(2), N(10), -1},
      {"number texts", T("10"), T(" 9 "), 1},
      {"equal numbers", N(2), T("2"), 0},
      {"digit runs by value", T("file2"), T("file10"), -1},
      {"lower case first", T("a"), T("A"), -1},
      {"case is minor", T("A"), T("b"), -1},
      {"same text", T("a"), T("a"), 0},
      {"no value as the empty text", std::nullopt, T("a"), -1},
      {"two without a value", std::nullopt, std::nullopt, 0},
      // An infinity has no finite number, so it goes by its text, "inf", after the digits.
      {"infinity as text", N(INFINITY), N(5), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare(c.lhs, c.rhs), c.expected);
  }
}

TEST(LogicStepsTests, CollationFollowsTheLocaleVariables) {
  struct Case {
    const char *name;
    std::optional<std::string> all, collate, lang;
    // Swedish places ä after z, so it gives 1. German and the root order keep ä near a, so they
    // give -1.
    int expected; // ä against z
    // The empty name stands for the root locale.
    std::string locale;
  };
  // LC_ALL is looked at first, then LC_COLLATE, then LANG, and an empty variable is passed over. C
  // and POSIX do count as set: LC_ALL=C ends the search with the root order even though LANG names
  // Swedish. The codeset and modifier are cut from the name, so "sv_SE.UTF-8" and "sv_SE@euro"
  // both become "sv_SE".
  const Case cases[] = {
      {"Swedish", std::nullopt, std::nullopt, "sv_SE.UTF-8", 1, "sv_SE"},
      {"C.UTF-8 is root", std::nullopt, std::nullopt, "C.UTF-8", -1, ""},
      {"POSIX is root", std::nullopt, std::nullopt, "POSIX", -1, ""},
      {"no variable", std::nullopt, std::nullopt, std::nullopt, -1, ""},
      {"an empty variable is none", "", std::nullopt, "sv_SE.UTF-8", 1, "sv_SE"},
      {"LC_ALL over LANG", "sv_SE.UTF-8", std::nullopt, "C.UTF-8", 1, "sv_SE"},
      {"LC_ALL C over LANG", "C", std::nullopt, "sv_SE.UTF-8", -1, ""},
      {"LC_COLLATE over LANG", std::nullopt, "sv_SE@euro", "de_DE.UTF-8", 1, "sv_SE"},
      {"German", std::nullopt, std::nullopt, "de_DE.UTF-8", -1, "de_DE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable all("LC_ALL", ""), collate("LC_COLLATE", ""), lang("LANG", "");
    // Keeps unset and set-to-empty apart, since one of the cases is about an empty LC_ALL.
    const auto set = [](const char *name, const std::optional<std::string> &value) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    };
    set("LC_ALL", c.all);
    set("LC_COLLATE", c.collate);
    set("LANG", c.lang);
    // The cases change the locale within one process, so both calls have to follow the current
    // variables. A collator kept from the Swedish case would give the wrong order in the next one.
    EXPECT_EQ(collationLocale(), c.locale);
    EXPECT_EQ(compare(T("\u00E4"), T("z")), c.expected);
  }
}

TEST(LogicStepsTests, BestPicksTheEarliestHighestFiniteScore) {
  const Items four{T("i1"), T("i2"), T("i3"), T("i4")};
  // Scores belong to items by index, and only places where both exist and the score is a finite
  // number take part. In the first case "x" is passed over and 0.7 occurs at i3 and i4, so i3 wins
  // as the earlier one. A gap does not win even with the higher score: beside it, a is best with
  // 0.1. Number texts count and come out as numbers, so " 4 " becomes #4. When no score is left,
  // both ports are missing.
  runTable(
      "best",
      {
          {"ties go to the earliest",
           {{"items", L(four)}, {"scores", L({N(0.5), T("x"), N(0.7), N(0.7)})}},
           {},
           "best=i3 score=#0.700"},
          {"no finite score", {{"items", L(four)}, {"scores", L({T("x"), T("inf"), _})}}, {}, ""},
          {"number texts count",
           {{"items", L(four)}, {"scores", S({T("1"), T(" 4 ")})}},
           {},
           "best=i2 score=#4"},
          {"items past the scores are not considered",
           {{"items", L(four)}, {"scores", L({N(0.1)})}},
           {},
           "best=i1 score=#0.100"},
          {"scores past the items are not considered",
           {{"items", L({T("a")})}, {"scores", L({N(0.1), N(0.9)})}},
           {},
           "best=a score=#0.100"},
          {"a gap item is passed over",
           {{"items", S({T("a"), _})}, {"scores", L({N(0.1), N(0.9)})}},
           {},
           "best=a score=#0.100"},
          {"negative scores",
           {{"items", L({T("a"), T("b")})}, {"scores", L({N(-2), N(-1)})}},
           {},
           "best=b score=#-1"},
          {"plain values", {{"items", T("x")}, {"scores", N(3)}}, {}, "best=x score=#3"},
      });
}

TEST(LogicStepsTests, TemplateFillsWholeAndStreamedInputs) {
  // Streams give one text per index up to the longest one, and a gap or a missing item in one of
  // them makes that text a gap: lengths 3 and 2 give x1, y2 and a gap. If no text is left, the
  // port is missing. A list is put into each text whole, joined with ", " and without its gaps. An
  // unwired input is the empty text, but an unknown name stays as written. The lang filter is
  // recognised only without blanks around the bar, so "{{ b | lang }}" is left alone.
  runTable("template",
           {
               {"a number", {{"a", N(3)}}, {}, "text=3"},
               {"a fraction", {{"a", N(2.5)}}, {}, "text=2.500"},
               {"a unwired", {}, {}, "text="},
               {"an unknown name stays",
                {{"a", T("hi")}},
                {{"template", Param("{{a}} and {{x}}")}},
                "text=hi and {{x}}"},
               {"lang needs no blank before it",
                {{"b", T("fr")}},
                {{"template", Param("{{ b | lang }}")}},
                "text={{ b | lang }}"},
               {"lang inside blanks",
                {{"b", T("fr")}},
                {{"template", Param("{{ b|lang }}")}},
                "text=French"},
               {"lang unwired", {}, {{"template", Param("{{b|lang}}")}}, "text=Unknown"},
               {"streams of unequal length",
                {{"a", S({T("x"), T("y"), T("z")})}, {"b", S({T("1"), T("2")})}},
                {{"template", Param("{{a}}{{b}}")}},
                "text=stream(x1,y2,_)"},
               {"a gap in either stream",
                {{"a", S({T("x"), _, T("z")})}, {"b", S({T("1"), T("2"), _})}},
                {{"template", Param("{{a}}{{b}}")}},
                "text=stream(x1,_,_)"},
               {"a list goes in whole",
                {{"a", S({T("x"), T("y")})}, {"c", L({T("p"), _, T("q")})}},
                {{"template", Param("{{a}}: {{c}}")}},
                "text=stream(x: p, q,y: p, q)"},
               {"every item a gap", {{"a", S({_, _})}}, {}, ""},
               {"an empty stream", {{"a", S({})}}, {}, ""},
               {"a template without a text form",
                {{"a", T("x")}},
                {{"template", Param(Param::Array{})}},
                "text="},
           });
}

TEST(LogicStepsTests, JoinJoinsThePresentItems) {
  // Gaps are dropped before joining, so (a, gap, b) gives "a, b" with one separator. A list with
  // nothing in it still gives an output, the empty text, unlike template, which leaves the port
  // out. Separator names are matched with their letter case and checked even when there are no
  // items.
  runTable(
      "join",
      {
          {"comma over a gap",
           {{"items", S({T("a"), _, T("b")})}},
           {{"separator", Param("comma")}},
           "text=a, b"},
          {"one plain value", {{"items", N(3)}}, {}, "text=3"},
          {"newline", {{"items", L({T("a"), T("b")})}}, {}, "text=a\nb"},
          {"space", {{"items", L({T("a"), T("b")})}}, {{"separator", Param("space")}}, "text=a b"},
          {"paragraph",
           {{"items", L({T("a"), T("b")})}},
           {{"separator", Param("paragraph")}},
           "text=a\n\nb"},
          {"no items", {{"items", L({_})}}, {}, "text="},
          {"separator letter case",
           {{"items", L({T("a")})}},
           {{"separator", Param("Comma")}},
           "error: separator is newline, space, comma, or paragraph, not Comma."},
          {"separator checked before the input",
           {},
           {{"separator", Param("tab")}},
           "error: separator is newline, space, comma, or paragraph, not tab."},
      });
}

TEST(LogicStepsTests, ConvertRefusesWhatItCannotWrite) {
  // No file is needed at this path: the step refuses on the kind of the value before it reads
  // anything.
  const Value photo = Value::image("/p/a.png");
  // The format name is checked before the kind of value, so a plain file with "gif" gets the
  // message about formats. A missing value comes before both and gives no output, whereas if, list
  // and join report a bad choice even without input. An unknown name is quoted as written, but
  // "JPG" is understood and reported as jpeg. A list is judged by what it holds: one of lists
  // counts as a table, while one of plain files or only gaps is refused.
  runTable("convert", {
                          {"a text to png",
                           {{"value", T("x")}},
                           {{"to", Param("png")}},
                           "error: text converts to txt or md, not png."},
                          {"an unknown format",
                           {{"value", T("x")}},
                           {{"to", Param("gif")}},
                           "error: " + kToChoices + "gif."},
                          {"quoted as written",
                           {{"value", T("x")}},
                           {{"to", Param("GIF")}},
                           "error: " + kToChoices + "GIF."},
                          {"the format before the value",
                           {{"value", Value::file("/f")}},
                           {{"to", Param("gif")}},
                           "error: " + kToChoices + "gif."},
                          {"jpg names jpeg",
                           {{"value", T("x")}},
                           {{"to", Param("JPG")}},
                           "error: text converts to txt or md, not jpeg."},
                          {"a photo to wav",
                           {{"value", photo}},
                           {{"to", Param("wav")}},
                           "error: a photo converts to jpeg, png, heic, or tiff, not wav."},
                          {"a recording to txt",
                           {{"value", Value::video("/v.mp4")}},
                           {{"to", Param("txt")}},
                           "error: a recording converts to m4a, wav, aiff, or caf, not txt."},
                          {"a table to md",
                           {{"value", Value::record({{"a", N(1)}})}},
                           {{"to", Param("md")}},
                           "error: a table converts to csv or json, not md."},
                          {"a list of lists is a table",
                           {{"value", L({L({})})}},
                           {{"to", Param("png")}},
                           "error: a table converts to csv or json, not png."},
                          {"a file",
                           {{"value", Value::file("/f.bin")}},
                           {},
                           "error: convert takes photos, audio, text, or a table, and got file."},
                          {"an empty list",
                           {{"value", L({_})}},
                           {},
                           "error: convert takes photos, audio, text, or a table, and got list."},
                          {"a list of files",
                           {{"value", L({Value::file("/f")})}},
                           {{"to", Param("txt")}},
                           "error: convert takes photos, audio, text, or a table, and got list."},
                          {"no value, whatever to says", {}, {{"to", Param("gif")}}, ""},
                      });
}

TEST(LogicStepsTests, ConvertWritesTablesAndTexts) {
  // The columns are the keys of all records together, a then b. The gap adds no row, and the last
  // record lacks a, so its row starts with an empty cell. A cell with a comma or a quote is quoted
  // and its quotes are doubled, so q" is written as "q""".
  const Value rows =
      L({Value::record({{"a", N(1)}, {"b", T("x,y")}}), _, Value::record({{"b", T("q\"")}})});
  struct Case {
    const char *name;
    Value value;
    // Empty is passed on as it is, replacing the step's default, and leaves the choice to the kind
    // of value: csv for a table, txt for a text.
    std::string to;
    // A text's file is named after its first line that is not empty, without punctuation and cut
    // to 40 characters. Characters count, not bytes: é and 44 b's give é and 39 b's. A line of
    // blanks does count as that line, but nothing of it remains, so the name falls back to "text".
    // Slashes and dots are dropped, so "../../etc/passwd" becomes "etcpasswd" and the name cannot
    // point to another folder.
    std::string fileName;
    // A text is written unchanged, with the leading empty lines that its name skips. Numbers in a
    // table keep their short form: 0.1 stays "0.1", where the best table shows it as "0.100".
    std::string content;
  };
  const Case cases[] = {
      {"records to csv by default", rows, "", "table.csv", "a,b\n1,\"x,y\"\n,\"q\"\"\"\n"},
      {"records to json", rows, "json", "table.json", rows.json(true) + "\n"},
      {"one record to csv", Value::record({{"n", N(0.1)}, {"p", Value::file("/x/y.txt")}}), "CSV",
       "table.csv", "n,p\n0.1,/x/y.txt\n"},
      {"a text", T("\n\n  Hello, world: a test!\nsecond line"), "txt", "Hello world a test.txt",
       "\n\n  Hello, world: a test!\nsecond line"},
      {"only punctuation", T("!!!"), "txt", "text.txt", "!!!"},
      {"a first line of blanks", T("  \nsecond"), "", "text.txt", "  \nsecond"},
      {"a number to md", N(12), "md", "12.md", "12"},
      {"a bool", Value::boolean(true), "", "true.txt", "true"},
      {"forty characters", T(std::string(45, 'a') + "\n"), "txt", std::string(40, 'a') + ".txt",
       std::string(45, 'a') + "\n"},
      {"characters, not bytes", T("\u00E9" + std::string(44, 'b')), "txt",
       "\u00E9" + std::string(39, 'b') + ".txt", "\u00E9" + std::string(44, 'b')},
      {"a line separator ends the line", T("first\u2028second"), "md", "first.md",
       "first\u2028second"},
      {"a carriage return ends the line", T("\r\nnext\rafter"), "txt", "next.txt",
       "\r\nnext\rafter"},
      {"many empty lines first", T(std::string(1000, '\n') + "\u0085x"), "txt", "x.txt",
       std::string(1000, '\n') + "\u0085x"},
      {"slashes and dots go", T("../../etc/passwd"), "txt", "etcpasswd.txt", "../../etc/passwd"},
      {"hyphens, digits and marks stay", T("Caf\u00E9 n\u00BA-2 _x_"), "txt",
       "Caf\u00E9 n\u00BA-2 _x_.txt", "Caf\u00E9 n\u00BA-2 _x_"},
  };
  Bench bench;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const StepOutputs outputs = bench.outputs("convert", {{"value", c.value}}, {{"to", c.to}});
    // Stops the test here, since at("file") would throw if the port were missing.
    ASSERT_EQ(outputs.count("file"), 1u);
    const Value &file = outputs.at("file");
    EXPECT_EQ(file.which(), Value::Case::file);
    EXPECT_EQ(fileName(file), c.fileName);
    // The slash belongs to the check. Without it a neighbouring folder whose name only begins like
    // the temp folder would match.
    EXPECT_TRUE(file.ifPath()->starts_with(bench.run->temp() + "/"));
    EXPECT_EQ(readAll(*file.ifPath()), c.content);
  }
}

TEST(LogicStepsTests, ConvertWritesEachTextOfAList) {
  Bench bench;
  const StepOutputs outputs =
      bench.outputs("convert", {{"value", L({T("one"), _, T("one")})}}, {{"to", Param("md")}});
  // A reference into outputs, which therefore has to be a named local and not a temporary. The
  // size is asserted before the items are indexed.
  const Items &items = *outputs.at("file").ifItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(outputs.at("file").which(), Value::Case::list);
  EXPECT_EQ(fileName(*items[0]), "one.md");
  EXPECT_FALSE(items[1]);
  EXPECT_EQ(fileName(*items[2]), "one.md");
  // Each file has a folder of its own, so the same name does not collide.
  EXPECT_NE(*items[0]->ifPath(), *items[2]->ifPath());
}

TEST(LogicStepsTests, ConvertWritesPictures) {
  TestFolder folder;
  const std::string first = writePNG(folder, "photo.png");
  const std::string second = writePNG(folder, "sub/other.png");
  Bench bench;

  const StepOutputs one =
      bench.outputs("convert", {{"value", Value::image(first)}}, {{"to", Param("JPG")}});
  const Value &image = one.at("file");
  EXPECT_EQ(image.which(), Value::Case::image);
  EXPECT_EQ(fileName(image), "photo.jpg");
  EXPECT_TRUE(image.ifPath()->starts_with(bench.run->temp() + "/"));
  // A JPEG file starts with the bytes FF D8, so this proves the content was encoded anew and not
  // just given another extension.
  EXPECT_EQ(readAll(*image.ifPath()).substr(0, 2), "\xFF\xD8");
  const auto pixels = vkl::Pictures::pixels(*image.ifPath());
  EXPECT_EQ(pixels.width(), 2);
  EXPECT_EQ(pixels.height(), 2);

  // No "to" is given, so pictures take the default, jpeg. The gap between the two pictures has to
  // stay at index 1.
  const StepOutputs listed =
      bench.outputs("convert", {{"value", L({Value::image(first), _, Value::image(second)})}}, {});
  const Items &items = *listed.at("file").ifItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(describe(listed.at("file")).substr(0, 5), "list(");
  EXPECT_EQ(fileName(*items[0]), "photo.jpg");
  EXPECT_FALSE(items[1]);
  EXPECT_EQ(fileName(*items[2]), "other.jpg");
  EXPECT_EQ(items[2]->which(), Value::Case::image);

  const StepOutputs png =
      bench.outputs("convert", {{"value", Value::image(first)}}, {{"to", Param("png")}});
  // The PNG signature has the letters "PNG" right after its first byte.
  EXPECT_EQ(readAll(*png.at("file").ifPath()).substr(1, 3), "PNG");
}

TEST(LogicStepsTests, AFailedWriteFailsTheStepAndKeepsEarlierFiles) {
  TestFolder folder;
  const std::string good = writePNG(folder, "good.png");
  const std::string bad = folder.write("bad.png", "not a picture");
  Bench bench;
  // One unreadable picture fails the whole step: the message replaces the outputs, although the
  // first picture had already been converted.
  EXPECT_EQ(bench("convert", {{"value", L({Value::image(good), Value::image(bad)})}}),
            "error: could not read " + bad + " as an image.");
  // The file written before the failure stays, and nothing is left behind for the bad one. The
  // search is recursive because each converted file lies in a folder of its own.
  EXPECT_EQ(filesUnder(bench.run->temp()), std::vector<std::string>{"good.jpg"});
}

TEST(LogicStepsTests, ConvertWritesRecordings) {
  TestFolder folder;
  // The recording is built at 16000 while both results below are expected at 48000, so a
  // conversion that kept the source's rate would fail.
  const auto wav = vkl::fixtures::pcm16WAV(vkl::fixtures::tone(440, 0.5, 16000), 16000, 1);
  const std::string recording = folder.write("talk.wav", std::string(wav.begin(), wav.end()));
  Bench bench;

  const StepOutputs m4a = bench.outputs("convert", {{"value", Value::audio(recording)}}, {});
  const Value &converted = m4a.at("file");
  EXPECT_EQ(converted.which(), Value::Case::audio);
  EXPECT_EQ(fileName(converted), "talk.m4a");
  const auto probe = vkl::fixtures::probeAudio(*converted.ifPath());
  EXPECT_EQ(probe.codec, "aac");
  EXPECT_EQ(probe.sampleRate, 48000);

  const std::string video = folder.path() + "/clip.mp4";
  vkl::fixtures::VideoFixture clip;
  clip.seconds = 1;
  vkl::fixtures::writeTestVideo(video, clip);
  const StepOutputs fromVideo =
      bench.outputs("convert", {{"value", Value::video(video)}}, {{"to", Param("WAV")}});
  // A video goes in and an audio value comes out. Only the sound is kept, which the hasVideo check
  // at the end confirms on the file itself.
  const Value &sound = fromVideo.at("file");
  EXPECT_EQ(sound.which(), Value::Case::audio);
  EXPECT_EQ(fileName(sound), "clip.wav");
  const auto wavProbe = vkl::fixtures::probeAudio(*sound.ifPath());
  EXPECT_EQ(wavProbe.sampleRate, 48000);
  EXPECT_FALSE(wavProbe.hasVideo);
}

TEST(LogicStepsTests, FileFormatsAndTheirGroups) {
  std::vector<std::string> names;
  // Pairs each format's name with its extension. They differ only for jpeg, whose files end in
  // "jpg". The order is the one in which convert's message lists its choices.
  for (FileFormat format : allFileFormats())
    names.push_back(std::string(textValue(format)) + "." + std::string(extension(format)));
  EXPECT_EQ(names, (std::vector<std::string>{"jpeg.jpg", "png.png", "heic.heic", "tiff.tiff",
                                             "m4a.m4a", "wav.wav", "aiff.aiff", "caf.caf",
                                             "txt.txt", "md.md", "csv.csv", "json.json"}));
  // The first format of each group is the one that convert falls back on when "to" is not given,
  // so reordering a group changes that default.
  EXPECT_EQ(formatsOf(FileFormatGroup::photo).front(), FileFormat::jpeg);
  EXPECT_EQ(formatsOf(FileFormatGroup::audio).front(), FileFormat::m4a);
  EXPECT_EQ(formatsOf(FileFormatGroup::text),
            (std::vector<FileFormat>{FileFormat::txt, FileFormat::md}));
  EXPECT_EQ(formatsOf(FileFormatGroup::table).front(), FileFormat::csv);
  // "jpg" is not a format name here, although convert accepts "JPG" for jpeg. The step therefore
  // has to translate it before this lookup.
  EXPECT_EQ(fileFormatFrom("jpg"), std::nullopt);
  // A gap does not decide the group, the item after it does. Video belongs with audio, since a
  // recording converts to its sound.
  EXPECT_EQ(formatGroup(S({_, Value::video("/v")})), FileFormatGroup::audio);
  EXPECT_EQ(formatGroup(S({_, Value::file("/v")})), std::nullopt);
  EXPECT_EQ(formatGroup(L({Value::record({})})), FileFormatGroup::table);
}

namespace {

// A step type that records the value it received, whole.
struct Recorder {
  std::vector<std::string> seen;
  StepDef def;
  StepDefs defs;

  Recorder() {
    def.type = "probe";
    def.category = StepCategory::output;
    def.inputs = {Port{"value", PortType::any, false, false, false}};
    // Keeps the engine from running the probe once per item, so a stream arrives whole and adds
    // one entry to seen.
    def.noMap = true;
    // The function holds this, and defs will hold the address of def, so a Recorder must stay
    // where it was built and must not be copied or moved.
    def.run = [this](const StepRun &run) {
      seen.push_back(describe(run.inputs.at("value")));
      return StepOutputs{};
    };
    // The probe is added to this object's own table next to the built-in types. emplace does not
    // replace an existing key, so "probe" must not become the name of a built-in type.
    defs = Steps::byType();
    defs.emplace("probe", &def);
  }

  std::vector<std::string> statuses(const std::string &yaml) {
    // The flow is read with the same table that the engine gets below, so that "probe" is known in
    // both places.
    const Flow flow = FlowFile::read(yaml, defs);
    // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(flow.problems.empty());
    FlowRun run(flow, std::nullopt, {}, std::make_shared<FlowModels>(),
                std::make_unique<vkl::Progress>(vkl::Palette{}, true));
    const FlowReport report = Engine::run(run, "logic.yaml", defs);
    std::vector<std::string> statuses;
    for (const auto &step : report.steps)
      statuses.push_back(step.id +
                         (step.status == FlowReport::Status::done      ? " done"
                          : step.status == FlowReport::Status::skipped ? " skipped"
                                                                       : " failed") +
                         (step.note ? ": " + *step.note : ""));
    return statuses;
  }
};

// Builds a flow around items, a YAML list such as "[a, b]". A step without an id is referred to by
// its type, as in "if.no". Both sides of the if go to merge, while one probe looks at the no side
// alone and another at the merged result.
std::string splitFlow(const std::string &items) {
  return "flow: 1\nsteps:\n"
         "  - type: textlist\n    with:\n      items: " +
         items +
         "\n"
         "  - type: if\n    uses:\n      value: textlist.items\n    with:\n      operand: receipt\n"
         "  - id: onNo\n    type: probe\n    uses:\n      value: if.no\n"
         "  - type: merge\n    uses:\n      a: if.yes\n      b: if.no\n"
         "  - id: after\n    type: probe\n    uses:\n      value: merge.value\n";
}

} // namespace

TEST(LogicStepsTests, IfAndMergeThroughTheEngine) {
  {
    // The if sends (receipt, gap, Receipt) to yes and (gap, selfie, gap) to no. The first probe
    // sees the no side, and merge puts the three back in their places.
    Recorder recorder;
    EXPECT_EQ(recorder.statuses(splitFlow("[receipt, selfie, Receipt]")),
              (std::vector<std::string>{"textlist done", "if done", "onNo done", "merge done",
                                        "after done"}));
    EXPECT_EQ(recorder.seen,
              (std::vector<std::string>{"stream(_,selfie,_)", "stream(receipt,selfie,Receipt)"}));
  }
  {
    SCOPED_TRACE("every item passes");
    Recorder recorder;
    // With nothing on the no side that port has no value, so onNo is skipped and records nothing.
    // merge still runs, as one wired side with a value is enough for it.
    EXPECT_EQ(recorder.statuses(splitFlow("[receipt, RECEIPT]")),
              (std::vector<std::string>{"textlist done", "if done", "onNo skipped", "merge done",
                                        "after done"}));
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"stream(receipt,RECEIPT)"}));
  }
}

TEST(LogicStepsTests, ConvertRunsOncePerItemThroughTheEngine) {
  Recorder recorder;
  // textlist gives a stream, so convert runs once for each item and its files come back as a
  // stream and not as a list. "World!" loses its mark in the file name. The last step fails on its
  // format alone, without touching what the steps before it did.
  const std::string yaml =
      "flow: 1\nsteps:\n"
      "  - type: textlist\n    with:\n      items: [Hello, 'World!']\n"
      "  - type: convert\n    uses:\n      value: textlist.items\n"
      "    with:\n      to: md\n"
      "  - type: probe\n    uses:\n      value: convert.file\n"
      "  - id: bad\n    type: convert\n    uses:\n      value: textlist.items\n"
      "    with:\n      to: Gif\n";
  const auto statuses = recorder.statuses(yaml);
  // Asserted before the entries are read by index.
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[1], "convert done");
  EXPECT_EQ(statuses[3], "bad failed: " + kToChoices + "Gif.");
  ASSERT_EQ(recorder.seen.size(), 1u);
  const std::string &seen = recorder.seen[0];
  EXPECT_TRUE(seen.starts_with("stream(file(")) << seen;
  // The second "file(" right after the first path shows two separate values, one for each item.
  EXPECT_NE(seen.find("/Hello.md),file("), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("/World.md))")) << seen;
}
