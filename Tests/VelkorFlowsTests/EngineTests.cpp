/*
 * Runs small made-up flows through the engine and compares what happened, step by step, with
 * expected text. Probes supplies step types whose run function logs the step id, its inputs and
 * the progress label, then hands over to the behaviour set for that id. Flows are built from short
 * wire texts, run by Engine::run, and judged on the report's records, the probe log and the shown
 * values. Further tests call Engine::spread, runOne and message directly, and one puts the real
 * text step in front of the probes.
 */
#include "VelkorFlows/Engine.hpp"

#include "VelkorCLI/Terminal/Progress.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vkl::flows;

namespace {

using Behaviour = std::function<StepOutputs(const StepRun &)>;

// A value in a form that tells a list from a stream: "list(a,_,b)", "stream(...)".
std::string describe(const Value &value) {
  // A value without items is written as its text. Items are described by recursion, so a list
  // inside a list keeps its own brackets, and an empty item becomes an underscore.
  const auto *items = value.ifItems();
  if (items == nullptr)
    return value.asText();
  std::string text = value.which() == Value::Case::stream ? "stream(" : "list(";
  for (std::size_t i = 0; i < items->size(); ++i)
    text += (i ? "," : "") + ((*items)[i] ? describe(*(*items)[i]) : std::string("_"));
  return text + ")";
}

// std::map walks its keys in sorted order, so the text does not depend on how the inputs were
// filled in.
std::string describe(const std::map<std::string, Value> &values) {
  std::string text;
  for (const auto &[port, value] : values)
    text += (text.empty() ? "" : " ") + port + "=" + describe(value);
  return text;
}

// The label and percentage the progress line shows now ("step 1 of 2, a  50%").
std::string progressShown(const vkl::Progress &progress) {
  std::string frame = progress.frameText(0);
  // The first double space ends whatever stands before the label. The percentage is also set off
  // by two spaces, as in "b: 2 of 2  50%", so searching from the end would cut the label away.
  const std::size_t start = frame.find("  ");
  frame = start == std::string::npos ? frame : frame.substr(start + 2);
  while (!frame.empty() && frame.back() == ' ')
    frame.pop_back();
  return frame;
}

// The parameters come as optional, then list, while Port takes list before optional, so the two
// change places here. Passing them straight through would turn the listin probe's list port into
// an optional one.
Port in(const char *id, bool optional = false, bool list = false) {
  return Port{id, PortType::any, list, optional, false};
}

Port out(const char *id, bool each = false) { return Port{id, PortType::any, false, false, each}; }

// Probe step types; every run is recorded and then does what the case says for its step id
// (by default it answers `out` with its id and inputs, as "b(in=x)").
struct Probes {
  std::map<std::string, Behaviour> behaviour;
  std::vector<std::string> calls;
  std::vector<StepDef> types;
  StepDefs defs;

  Probes() {
    types = {
        type("source", {}, {out("out")}),
        type("one", {in("in")}, {out("out")}),
        type("opt", {in("a"), in("b", true)}, {out("out")}),
        type("pair", {in("a"), in("b")}, {out("out"), out("side")}),
        type("anyof", {in("a", true), in("b", true)}, {out("out")}),
        type("whole", {in("in")}, {out("out")}),
        type("listin", {in("in", false, true)}, {out("out")}),
        type("each", {}, {out("out", true), out("plain")}),
        type("sink", {in("in", true, true)}, {}),
    };
    // These changes address the types by position, so the order of the list above matters: 3 is
    // pair, whose port b becomes optional, 4 is anyof, 5 is whole and 0 is source. Inserting a
    // type in the middle would move the flags to another probe.
    types[3].inputs[1].optional = true;
    types[4].anyInput = true;
    types[5].noMap = true;
    types[0].defaults = {{"level", Param("default")}, {"kept", Param("default")}};
    defs = Steps::index(types);
  }

  StepDef type(const char *name, std::vector<Port> inputs, std::vector<Port> outputs) {
    StepDef def;
    def.type = name;
    def.summary = "A probe.";
    def.inputs = std::move(inputs);
    def.outputs = std::move(outputs);
    // The function keeps a pointer to this Probes object, so the object must stay where it is
    // while its types are in use; a copied type still logs into the Probes that made it.
    def.run = [this](const StepRun &run) { return call(run); };
    return def;
  }

  StepOutputs call(const StepRun &run) {
    const std::string &id = run.context->step().id;
    // Logged before the behaviour runs, so a step that throws still appears in calls. A skipped
    // step never gets here, which is how the cases tell skipped from failed.
    calls.push_back(id + "(" + describe(run.inputs) + ") @ " +
                    progressShown(run.context->run().progress()));
    if (const auto found = behaviour.find(id); found != behaviour.end())
      return found->second(run);
    // Only `out` is answered by default. Types with a second output, such as pair or each, leave
    // `side` or `plain` empty unless a behaviour fills it.
    return {{"out", Value::text(id + "(" + describe(run.inputs) + ")")}};
  }
};

Behaviour emits(Value value) {
  return [value](const StepRun &) { return StepOutputs{{"out", value}}; };
}

Behaviour emitsPorts(StepOutputs outputs) {
  return [outputs](const StepRun &) { return outputs; };
}

Behaviour fails(std::string message) {
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to Behaviour.
  return [message](const StepRun &) -> StepOutputs { throw StepError(message); };
}

// Fails for an item whose `in` has this text, echoes the others.
Behaviour failsOn(std::string text) {
  return [text](const StepRun &run) -> StepOutputs {
    const std::string got = run.inputs.at("in").asText();
    if (got == text)
      throw StepError("cannot take " + got + ".");
    return {{"out", Value::text("ok " + got)}};
  };
}

// Shows its input (or "nothing") and answers nothing.
Behaviour shows() {
  return [](const StepRun &run) {
    const auto found = run.inputs.find("in");
    run.context->run().show(run.context->step().id,
                            found == run.inputs.end() ? Value::text("nothing") : found->second, {});
    return StepOutputs{};
  };
}

Value stream(std::vector<const char *> texts) {
  std::vector<Value::Item> items;
  // A null pointer among the texts becomes an empty item, the gap that the engine must pass over
  // without losing its position.
  for (const char *text : texts)
    items.push_back(text ? Value::Item(Value::text(text)) : std::nullopt);
  return Value::stream(std::move(items));
}

Value list(std::vector<const char *> texts) {
  return Value::list(*stream(std::move(texts)).ifItems());
}

// One step: `uses` as "port=step.output" texts.
FlowStep step(const char *id, const char *type, std::vector<std::string> uses = {},
              std::map<std::string, Param> with = {}) {
  FlowStep made{id, type, true, std::move(with), {}, {}};
  for (const std::string &use : uses) {
    // For "in=a.out" equals is 2 and dot is 4, which gives port "in", step "a" and output "out".
    // The dot is searched for after the equals sign and the first one counts, so a step id must
    // not contain a dot.
    const std::size_t equals = use.find('=');
    const std::size_t dot = use.find('.', equals);
    made.uses.emplace(use.substr(0, equals),
                      Wire{use.substr(equals + 1, dot - equals - 1), use.substr(dot + 1)});
  }
  return made;
}

std::unique_ptr<FlowRun> makeRun(std::vector<FlowStep> steps, FlowOptions options = {}) {
  Flow flow;
  flow.title = "Probe flow";
  flow.steps = std::move(steps);
  return std::make_unique<FlowRun>(std::move(flow), std::nullopt, std::move(options),
                                   std::make_shared<FlowModels>(),
                                   std::make_unique<vkl::Progress>(vkl::Palette{}, true));
}

// "a done; b skipped; c failed (note)": each record's id, status and note.
std::string records(const FlowReport &report) {
  std::string text;
  for (const FlowReport::Step &record : report.steps) {
    text += (text.empty() ? "" : "; ") + record.id + " " + std::string(textValue(record.status));
    if (record.note)
      text += " (" + *record.note + ")";
  }
  return text;
}

} // namespace

TEST(EngineTests, RunsProbeFlowsAsTheRulesSay) {
  struct Case {
    const char *name;
    std::vector<FlowStep> steps;
    std::map<std::string, Behaviour> behaviour;
    std::string records;
    std::vector<std::string> calls;
    // Step id → what the report's outputs hold for it.
    std::map<std::string, std::string> shown = {};
    FlowOptions options = {};
  };
  // The percentage counts item runs already finished, so the first of two shows 0% and the second
  // 50%. Gaps are left out of the count: a stream of x, gap, z shows "1 of 2" and "2 of 2", not
  // three.
  const std::string oneOfTwo = "step 2 of 3, b: ";
  // A wire brings nothing when its source failed, was skipped or did not give that output, and the
  // step is then skipped even if the port is optional; an anyInput step goes on while one source
  // gave a value. A gap inside a stream is different: the stream itself is a value, so the step
  // after it still gets a record as done.
  const Case cases[] = {
      {"a failed first step starves its dependants; an unconnected step still runs",
       {step("a", "source"), step("b", "one", {"in=a.out"}), step("c", "one", {"in=b.out"}),
        step("d", "source")},
       {{"a", fails("a broke.")}},
       "a failed (a broke.); b skipped; c skipped; d done",
       {"a() @ step 1 of 4, a", "d() @ step 4 of 4, d"}},
      {"anyInput runs with the one source that gave a value",
       {step("a", "source"), step("b", "source"), step("m", "anyof", {"a=a.out", "b=b.out"})},
       {{"a", fails("no.")}},
       "a failed (no.); b done; m done",
       {"a() @ step 1 of 3, a", "b() @ step 2 of 3, b", "m(b=b()) @ step 3 of 3, m"}},
      {"anyInput with both sources failed is skipped",
       {step("a", "source"), step("b", "source"), step("m", "anyof", {"a=a.out", "b=b.out"})},
       {{"a", fails("no.")}, {"b", fails("nor.")}},
       "a failed (no.); b failed (nor.); m skipped",
       {"a() @ step 1 of 3, a", "b() @ step 2 of 3, b"}},
      {"an optional wired port left empty skips the step",
       {step("a", "source"), step("b", "source"), step("o", "opt", {"a=a.out", "b=b.out"})},
       {{"b", emitsPorts({})}},
       "a done; b done; o skipped",
       {"a() @ step 1 of 3, a", "b() @ step 2 of 3, b"}},
      {"an optional port that nothing wires does not",
       {step("a", "source"), step("o", "opt", {"a=a.out"})},
       {},
       "a done; o done",
       {"a() @ step 1 of 2, a", "o(a=a()) @ step 2 of 2, o"}},
      {"a required port that nothing wires skips the step",
       {step("a", "source"), step("p", "pair", {"b=a.out"}), step("n", "one")},
       {},
       "a done; p skipped; n skipped",
       {"a() @ step 1 of 3, a"}},
      {"a wire to an output the source did not give brings nothing",
       {step("a", "source"), step("b", "one", {"in=a.side"})},
       {},
       "a done; b skipped",
       {"a() @ step 1 of 2, a"}},
      {"a stream with a gap in the middle runs the step twice",
       {step("a", "source"), step("b", "one", {"in=a.out"}), step("s", "sink", {"in=b.out"})},
       {{"a", emits(stream({"x", nullptr, "z"}))}, {"s", shows()}},
       "a done; b done; s done",
       {"a() @ step 1 of 3, a", "b(in=x) @ " + oneOfTwo + "1 of 2  0%",
        "b(in=z) @ " + oneOfTwo + "2 of 2  50%", "s(in=stream(b(in=x),_,b(in=z))) @ step 3 of 3, s"},
       {{"s", R"j(["b(in=x)",null,"b(in=z)"])j"}}},
      {"one of two item runs fails: done, with gaps and a note",
       {step("a", "source"), step("b", "one", {"in=a.out"}), step("s", "sink", {"in=b.out"})},
       {{"a", emits(stream({"x", nullptr, "z"}))}, {"b", failsOn("z")}, {"s", shows()}},
       "a done; b done (1 of 2 items failed. The first error was cannot take z.); s done",
       {"a() @ step 1 of 3, a", "b(in=x) @ " + oneOfTwo + "1 of 2  0%",
        "b(in=z) @ " + oneOfTwo + "2 of 2  50%", "s(in=stream(ok x,_,_)) @ step 3 of 3, s"},
       {{"s", R"(["ok x",null,null])"}}},
      {"every item run fails: failed with the first error",
       {step("a", "source"), step("b", "one", {"in=a.out"}), step("s", "sink", {"in=b.out"})},
       {{"a", emits(stream({"x", "y"}))}, {"b", fails("bad item.")}},
       "a done; b failed (bad item.); s skipped",
       {"a() @ step 1 of 3, a", "b(in=x) @ " + oneOfTwo + "1 of 2  0%",
        "b(in=y) @ " + oneOfTwo + "2 of 2  50%"}},
      {"a stream of gaps only runs nothing and gives gaps",
       {step("a", "source"), step("b", "one", {"in=a.out"}), step("s", "sink", {"in=b.out"})},
       {{"a", emits(stream({nullptr, nullptr}))}},
       "a done; b done; s done",
       {"a() @ step 1 of 3, a", "s(in=stream(_,_)) @ step 3 of 3, s"}},
      {"two streams of one length are spread together, a gap removing the port",
       {step("a", "source"), step("b", "source"), step("p", "pair", {"a=a.out", "b=b.out"})},
       {{"a", emits(stream({"1", "2"}))}, {"b", emits(stream({"u", nullptr}))}},
       "a done; b done; p done",
       {"a() @ step 1 of 3, a", "b() @ step 2 of 3, b", "p(a=1 b=u) @ step 3 of 3, p: 1 of 2  0%",
        "p(a=2) @ step 3 of 3, p: 2 of 2  50%"}},
      {"a stream of another length reaches every item run whole",
       {step("a", "source"), step("b", "source"), step("p", "pair", {"a=a.out", "b=b.out"})},
       {{"a", emits(stream({"1", "2"}))}, {"b", emits(stream({"u", "v", "w"}))}},
       "a done; b done; p done",
       {"a() @ step 1 of 3, a", "b() @ step 2 of 3, b",
        "p(a=1 b=stream(u,v,w)) @ step 3 of 3, p: 1 of 2  0%",
        "p(a=2 b=stream(u,v,w)) @ step 3 of 3, p: 2 of 2  50%"}},
      {"noMap and list ports take a stream whole, in one run",
       {step("a", "source"), step("w", "whole", {"in=a.out"}), step("l", "listin", {"in=a.out"})},
       {{"a", emits(stream({"x", "y"}))}},
       "a done; w done; l done",
       {"a() @ step 1 of 3, a", "w(in=stream(x,y)) @ step 2 of 3, w",
        "l(in=stream(x,y)) @ step 3 of 3, l"}},
      {"a list on an each port becomes a stream; on another port it stays a list",
       {step("e", "each"), step("b", "one", {"in=e.out"}), step("c", "one", {"in=e.plain"})},
       {{"e", emitsPorts({{"out", list({"p", "q"})}, {"plain", list({"p", "q"})}})}},
       "e done; b done; c done",
       {"e() @ step 1 of 3, e", "b(in=p) @ step 2 of 3, b: 1 of 2  0%",
        "b(in=q) @ step 2 of 3, b: 2 of 2  50%", "c(in=list(p,q)) @ step 3 of 3, c"}},
      {"a step that shows twice keeps its later value",
       {step("v", "sink")},
       {{"v",
         [](const StepRun &run) {
           run.context->run().show("v", Value::text("first"), {"first"});
           run.context->run().show("v", Value::text("second"), {"second"});
           return StepOutputs{};
         }}},
       "v done",
       {"v() @ step 1 of 1, v"},
       {{"v", R"("second")"}}},
      {"settings: --set over with over the defaults",
       {step("a", "source", {}, {{"level", Param("with")}, {"own", Param("with")}})},
       {{"a",
         [](const StepRun &run) {
           std::string text;
           // The params arrive already merged. level is set in all three places and ends as "set";
           // own comes from the step alone and stays "with"; kept is left at "default". Each pair
           // adds a blank, hence the one at the end of the expected text.
           for (const auto &[key, value] : run.params)
             text += key + "=" + value.string().value_or("?") + " ";
           run.context->run().show("a", Value::text(text), {});
           return StepOutputs{};
         }}},
       "a done",
       {"a() @ step 1 of 1, a"},
       {{"a", R"("kept=default level=set own=with ")"}},
       FlowOptions{std::nullopt, std::nullopt, false, false, {{"a", {{"level", Param("set")}}}}}},
      {"a remark becomes the note; a step of an unknown type leaves no record",
       {step("x", "nosuchtype"), step("a", "source")},
       {{"a",
         [](const StepRun &run) {
           // The second remark replaces the first in the record's note. The unknown step x still
           // counts in the progress, so a is "step 2 of 2" although the report lists a alone.
           run.context->setRemark("first remark");
           run.context->setRemark("nothing to show");
           return StepOutputs{};
         }}},
       "a done (nothing to show)",
       {"a() @ step 2 of 2, a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new Probes for each case, since calls only ever grows and the cases share step ids such as
    // a and b.
    Probes probes;
    probes.behaviour = c.behaviour;
    auto run = makeRun(c.steps, c.options);
    const FlowReport report = Engine::run(*run, "probe.yaml", probes.defs);
    EXPECT_EQ(records(report), c.records);
    EXPECT_EQ(probes.calls, c.calls);
    std::map<std::string, std::string> shown;
    for (const auto &[id, value] : report.outputs)
      shown[id] = value.json(false);
    EXPECT_EQ(shown, c.shown);
    // A time is recorded for steps that ran, failed ones included; a skipped step has none.
    for (const FlowReport::Step &record : report.steps)
      EXPECT_EQ(record.ms.has_value(), record.status != FlowReport::Status::skipped) << record.id;
    EXPECT_EQ(report.flow, "probe.yaml");
    EXPECT_EQ(report.title, "Probe flow");
  }
}

TEST(EngineTests, SpreadsOnlyListsOnEachPorts) {
  Probes probes;
  const StepDef &def = *probes.defs.at("each");
  // Of the three lists, only the one on `out` turns into a stream: `plain` is declared without
  // each, and `extra` is not declared at all, so both pass as they are.
  const StepOutputs spread =
      Engine::spread({{"out", list({"a"})}, {"plain", list({"b"})}, {"extra", list({"c"})}}, def);
  EXPECT_EQ(describe(spread.at("out")), "stream(a)");
  EXPECT_EQ(describe(spread.at("plain")), "list(b)");
  EXPECT_EQ(describe(spread.at("extra")), "list(c)");
  const StepOutputs untouched = Engine::spread({{"out", Value::text("t")}}, def);
  EXPECT_EQ(describe(untouched.at("out")), "t");
}

TEST(EngineTests, RunOneSetsTheItemCountAndDropsUndeclaredPorts) {
  Probes probes;
  probes.behaviour["b"] = emitsPorts({{"out", Value::text("o")}, {"stray", Value::text("s")}});
  auto run = makeRun({step("b", "one")});
  StepContext context(*run, run->flow().steps[0], 1);
  // runOne is called without Engine::run, so the context is made by hand. The stream has four
  // positions but three values, so items() is 3, and the result has its gap at the second position
  // again.
  const StepOutputs outputs = Engine::runOne(
      *probes.defs.at("one"), {{"in", stream({"x", nullptr, "y", "z"})}}, {}, context);
  EXPECT_EQ(context.items(), 3u);
  // When item results are gathered, undeclared ports are left out, so `stray` is lost. The single
  // run below keeps the step's own outputs, and there `stray` stays, giving two.
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(describe(outputs.at("out")), "stream(o,_,o,o)");
  // Without a stream the step runs once and its outputs pass unchanged.
  StepContext single(*run, run->flow().steps[0], 1);
  const StepOutputs once =
      Engine::runOne(*probes.defs.at("one"), {{"in", Value::text("x")}}, {}, single);
  EXPECT_EQ(once.size(), 2u);
  EXPECT_EQ(single.items(), std::nullopt);
}

TEST(EngineTests, MessagesAreTheErrorsOwnText) {
  EXPECT_EQ(Engine::message(StepError("no file at a.")), "no file at a.");
  EXPECT_EQ(Engine::message(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
  EXPECT_EQ(Engine::message(std::make_exception_ptr(42)),
            "the step failed with an error that has no message.");
}

TEST(EngineTests, TheBoundInputStepFeedsItsSentencesOneByOne) {
  Probes probes;
  // The probe types are copied and the real text step is added to the copy before indexing. The
  // copied probes still log into probes, while the text step leaves no entry in calls.
  std::vector<StepDef> types = probes.types;
  types.push_back(*Steps::find("text"));
  const StepDefs defs = Steps::index(types);
  Flow flow;
  flow.steps = {step("text", "text"), step("b", "one", {"in=text.sentences"}),
                step("c", "one", {"in=text.text"})};
  // The bound text reaches the flow through the text step. Its sentences output is spread, so b
  // runs for "One." and for "Two!"; its text output is one value, so c runs once with the whole.
  FlowRun run(flow, Binding::text("One. Two!"), {}, std::make_shared<FlowModels>(),
              std::make_unique<vkl::Progress>(vkl::Palette{}, true));
  const FlowReport report = Engine::run(run, "text.yaml", defs);
  EXPECT_EQ(records(report), "text done; b done; c done");
  EXPECT_EQ(probes.calls, (std::vector<std::string>{"b(in=One.) @ step 2 of 3, b: 1 of 2  0%",
                                                    "b(in=Two!) @ step 2 of 3, b: 2 of 2  50%",
                                                    "c(in=One. Two!) @ step 3 of 3, c"}));
}
