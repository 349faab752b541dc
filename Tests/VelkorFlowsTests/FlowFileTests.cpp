/*
 * Flow texts go through FlowFile::read here, and each test checks either the sentence it throws or
 * the Flow it returns. Malformed text and named wires that lead nowhere throw a ReadError, while
 * an unknown step type or an input without a source is kept in Flow::problems and the flow still
 * comes back. Another group calls FlowFile::implied directly with step types made for the purpose,
 * then checks it against a plain backward scan on long generated flows. The remaining tests pin
 * listPhrase, which joins names into a phrase, and the limits on bytes and on values, aliases
 * included.
 */
#include "VelkorFlows/FlowFile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vkl::flows;

namespace flow_file_tests {
namespace {

// The message the text is refused with, or "" when it reads.
std::string refusal(std::string_view text) {
  try {
    // The returned Flow is dropped, so a text whose only faults land in Flow::problems also gives
    // "" here. Tests about such faults call read themselves and look at the problems.
    FlowFile::read(text);
  } catch (const FlowFile::ReadError &error) {
    return error.description();
  }
  return "";
}

std::vector<std::string> messages(const Flow &flow) {
  std::vector<std::string> texts;
  for (const FlowProblem &problem : flow.problems)
    texts.push_back(problem.message);
  return texts;
}

// An optional input is matched by output name only and raises no problem when it stays unwired.
// Without the third argument the input is required.
Port in(const char *id, PortType type, bool optional = false) {
  return Port{id, type, false, optional, false};
}

Port out(const char *id, PortType type) { return Port{id, type, false, false, false}; }

StepDef type(const char *name, std::vector<Port> inputs, std::vector<Port> outputs) {
  StepDef def;
  def.type = name;
  def.summary = "A test step.";
  def.inputs = std::move(inputs);
  def.outputs = std::move(outputs);
  return def;
}

// Step types made for wiring: each shows one situation that the built-in types do not.
struct TestTypes {
  // The order of the outputs matters, because a match by type turns on whether the first fitting
  // output is also the step's first. For a text input, pair offers a and b after count, so neither
  // is preferred; for an image input, imgs offers pic first, and pic wins over other.
  std::vector<StepDef> all{
      type("src", {}, {out("text", PortType::text), out("words", PortType::any)}),
      // Two text outputs, neither of them the first.
      type("pair", {},
           {out("count", PortType::any), out("a", PortType::text), out("b", PortType::text)}),
      // An output called text that carries an image.
      type("snd", {}, {out("audio", PortType::audio), out("text", PortType::image)}),
      type("imgs", {}, {out("pic", PortType::image), out("other", PortType::image)}),
      type("anys", {}, {out("words", PortType::any)}),
      type("sink", {in("text", PortType::text), in("opt", PortType::text, true)}, {}),
      type("offline", {}, {out("out", PortType::text)}),
  };
  // Maps a type name to its definition. The definitions themselves stay in `all` for as long as
  // this index, whose values scanBack hands out as StepDef pointers.
  StepDefs defs;
  TestTypes() {
    // back() is the offline type, so that entry has to stay last in the list. The text has no id
    // and no final period, because the problem message adds both: "offline: offline needs a
    // network."
    all.back().unavailable = "offline needs a network";
    defs = Steps::index(all);
  }
};

// The last three members stay empty, so a step made here carries no wires of its own and only its
// id, type and place in the list can affect implied wiring.
FlowStep step(const char *id, const char *type) { return FlowStep{id, type, true, {}, {}, {}}; }

} // namespace

// A source is split at its first dot: sayla.words.x means output words.x of step sayla, and
// a.b.text asks for step a even though the flow has a step a.b. Both halves must be there, so
// "text." is refused for its form although a step text exists. A mapping given as a source shows
// up as empty text in the message.
TEST(FlowFileTests, RefusesMalformedFlowsWithOneSentence) {
  struct Case {
    const char *name;
    std::string text;
    std::string message;
  };
  // Step numbers in the messages start at 1 and count notes too, so the plain text after a note is
  // step 2. A step without an id goes by its type, which is why two such sayla steps clash, and
  // why a step with the id sayla clashes with a sayla step that has none. Name order decides which
  // fault is reported: audio is named before view although view comes first in the file, and the
  // input audio is checked before words.
  const Case cases[] = {
      {"M3 empty text", "", "a flow file is a YAML mapping with `flow: 1` and `steps`."},
      {"M3 comments only", "# nothing\n",
       "a flow file is a YAML mapping with `flow: 1` and `steps`."},
      {"M3 sequence root", "- flow\n- steps\n",
       "a flow file is a YAML mapping with `flow: 1` and `steps`."},
      {"M3 scalar root", "flow 1", "a flow file is a YAML mapping with `flow: 1` and `steps`."},
      {"M5 no flow key", "steps: []\n",
       "the file has no `flow: 1` line, so it is not a flow file."},
      {"M6 version 2", "flow: 2\nsteps: []\n",
       "this is a version 2 flow file, and velkor reads version 1."},
      {"M6 a sequence", "flow: [1]\nsteps: []\n",
       "this is a version ? flow file, and velkor reads version 1."},
      {"M6 a mapping", "flow: {v: 1}\nsteps: []\n",
       "this is a version ? flow file, and velkor reads version 1."},
      {"M6 a float", "flow: 1.0\nsteps: []\n",
       "this is a version 1.0 flow file, and velkor reads version 1."},
      {"M6 later key counts", "flow: 1\nflow: 3\nsteps: []\n",
       "this is a version 3 flow file, and velkor reads version 1."},
      {"M7 no steps", "flow: 1\n", "the flow file has no list of `steps`."},
      {"M7 steps a mapping", "flow: 1\nsteps: {a: 1}\n", "the flow file has no list of `steps`."},
      {"M8 note counted", "flow: 1\nsteps:\n  - type: note\n    text: hi\n  - just text\n",
       "step 2 is not a mapping."},
      {"M9 no type", "flow: 1\nsteps:\n  - type: text\n  - id: x\n", "step 2 has no type."},
      {"M9 empty type", "flow: 1\nsteps:\n  - type: ''\n", "step 1 has no type."},
      {"M9 type a list", "flow: 1\nsteps:\n  - type: [text]\n", "step 1 has no type."},
      {"M10 two",
       "flow: 1\nsteps:\n  - type: audio\n  - type: sayla\n  - type: hesko\n"
       "  - type: sayla\n",
       "steps 2 and 4 are sayla steps without an id. Give all but one of them an id."},
      {"M10 three",
       "flow: 1\nsteps:\n  - type: audio\n  - type: sayla\n  - type: hesko\n"
       "  - type: sayla\n  - type: note\n  - type: sayla\n",
       "steps 2, 4, and 6 are sayla steps without an id. Give all but one of them an id."},
      {"M10 first type by name",
       "flow: 1\nsteps:\n  - type: view\n  - type: audio\n"
       "  - type: view\n  - type: audio\n",
       "steps 2 and 4 are audio steps without an id. Give all but one of them an id."},
      {"M11 id equals a type",
       "flow: 1\nsteps:\n  - type: audio\n    id: sayla\n"
       "  - type: sayla\n",
       "two steps have the id sayla. Each step needs its own."},
      {"M12 no dot",
       "flow: 1\nsteps:\n  - type: text\n  - type: tagora\n    uses:\n"
       "      text: sayla\n",
       "tagora uses text: sayla. A source is a step id and an output, as sayla.words."},
      {"M12 trailing dot",
       "flow: 1\nsteps:\n  - type: text\n  - type: tagora\n    uses:\n"
       "      text: 'text.'\n",
       "tagora uses text: text.. A source is a step id and an output, as sayla.words."},
      {"M12 a mapping as source",
       "flow: 1\nsteps:\n  - type: text\n  - type: tagora\n"
       "    uses:\n      text: {a: b}\n",
       "tagora uses text: . A source is a step id and an output, as sayla.words."},
      {"M13 no such step",
       "flow: 1\nsteps:\n  - type: text\n  - type: tagora\n    uses:\n"
       "      text: nothing.text\n",
       "tagora uses nothing.text, and the flow has no step nothing."},
      {"M13 a dotted id",
       "flow: 1\nsteps:\n  - type: text\n    id: a.b\n  - type: tagora\n"
       "    uses:\n      text: a.b.text\n",
       "tagora uses a.b.text, and the flow has no step a."},
      {"M14 a later step",
       "flow: 1\nsteps:\n  - type: audio\n  - type: sayla\n    uses:\n"
       "      audio: hesko.audio\n  - type: hesko\n",
       "sayla uses hesko.audio, and hesko comes later. A step can only use the steps before it."},
      {"M14 itself",
       "flow: 1\nsteps:\n  - type: audio\n  - type: sonvel\n    uses:\n"
       "      audio: sonvel.audio\n",
       "sonvel uses sonvel.audio, and sonvel comes later. A step can only use the steps before "
       "it."},
      {"M15 no such input",
       "flow: 1\nsteps:\n  - type: audio\n  - type: dorvik\n    uses:\n"
       "      voice: audio.audio\n",
       "dorvik has no input voice. Its inputs are audio and words."},
      {"M15 a type with no inputs",
       "flow: 1\nsteps:\n  - type: audio\n  - type: text\n"
       "    uses:\n      x: audio.audio\n",
       "text has no input x. Its inputs are ."},
      {"M16 no such output",
       "flow: 1\nsteps:\n  - type: audio\n  - type: sayla\n    uses:\n"
       "      audio: audio.words\n",
       "sayla uses audio.words, and audio has no output words. Its outputs are audio."},
      {"M16 dots stay in the output",
       "flow: 1\nsteps:\n  - type: audio\n  - type: sayla\n"
       "  - type: tagora\n    uses:\n      text: sayla.words.x\n",
       "tagora uses sayla.words.x, and sayla has no output words.x. Its outputs are text, "
       "sentences, and words."},
      {"sorted uses: the first input name fails first",
       "flow: 1\nsteps:\n  - type: audio\n  - type: dorvik\n    uses:\n"
       "      words: audio.nothing\n      audio: nowhere.audio\n",
       "dorvik uses nowhere.audio, and the flow has no step nowhere."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The whole sentence is compared. No row expects an empty message, so a text that reads after
    // all fails here too.
    EXPECT_EQ(refusal(c.text), c.message);
  }
}

TEST(FlowFileTests, YAMLFaultsNameTheLayersProblem) {
  const std::string prefix = "the flow file is not valid YAML: ";
  struct Case {
    const char *name;
    std::string text;
    // A fragment the message must contain somewhere after the prefix. The rest of the wording is
    // left to the YAML layer and is not pinned.
    std::string detail;
  };
  // The deep row nests 500,000 sequences in about a million bytes, well below the 8,388,608 of the
  // size limit, so it is the depth that has to stop it. A parser that recursed without a bound
  // could run out of stack on such a text instead of giving a sentence.
  const Case cases[] = {
      {"unclosed flow sequence", "flow: 1\nsteps: [\n", "line"},
      {"two documents", "flow: 1\nsteps: []\n---\nflow: 1\nsteps: []\n", "second document"},
      {"alias without anchor", "flow: 1\nsteps: *nothing\n", "line"},
      {"too deep",
       "flow: 1\nsteps: []\nx: " + std::string(500000, '[') + std::string(500000, ']') + "\n",
       "1000 levels"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = refusal(c.text);
    // rfind with position 0 can match only at the very start, so this is a test for the prefix and
    // not a search through the message.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

TEST(FlowFileTests, ReadsTheFileAsWritten) {
  // An empty list of steps is a valid flow, unlike a missing one. With no step to point at,
  // input() gives null, so callers have to check it.
  const Flow empty = FlowFile::read("flow: 1\nsteps: []\n");
  EXPECT_TRUE(empty.steps.empty());
  EXPECT_TRUE(empty.problems.empty());
  EXPECT_EQ(empty.title, "");
  EXPECT_EQ(empty.input(), nullptr);

  // Quotes, hex and an explicit tag are all taken as version 1, whereas the table of refusals has
  // 1.0 turned down as version 1.0.
  for (const char *version : {"'1'", "0x1", "\"1\"", "!!int 1"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(refusal(std::string("flow: ") + version + "\nsteps: []\n"), "");
  }

  // Parts of the wrong shape are skipped in silence: the sequence under description reads as
  // empty, and a list under `with` or a word under `uses` counts as none. The note is left out
  // together with its uses, whose source "nowhere" would be refused in another step for having no
  // dot. Title, summary and id keep the text as written, so 3 and yes do not turn into a number or
  // a boolean. An empty id counts as no id.
  const Flow flow = FlowFile::read("flow: 1\n"
                                   "title: 3\n"
                                   "description: [not, text]\n"
                                   "summary: yes\n"
                                   "extra: ignored\n"
                                   "steps:\n"
                                   "  - type: note\n"
                                   "    uses: {x: nowhere}\n"
                                   "  - type: text\n"
                                   "    id: ''\n"
                                   "    with: {text: hello, text: bye, n: 2, on: true}\n"
                                   "  - type: tagora\n"
                                   "    id: yes\n"
                                   "    with: [ignored]\n"
                                   "    uses: ignored\n");
  EXPECT_EQ(flow.title, "3");
  EXPECT_EQ(flow.description, "");
  EXPECT_EQ(flow.summary, "yes");
  // An assertion that ends the test, since the references below index into steps and would be out
  // of range if it were shorter.
  ASSERT_EQ(flow.steps.size(), 2u);
  const FlowStep &text = flow.steps[0];
  EXPECT_EQ(text.id, "text");
  EXPECT_FALSE(text.named);
  // Values under `with` are typed, unlike the title: 2 is a number and true a boolean. The key
  // text is given twice, and the later value replaces the earlier one.
  EXPECT_EQ(text.with, (std::map<std::string, Param>{
                           {"text", Param("bye")}, {"n", Param(2)}, {"on", Param(true)}}));
  const FlowStep &tagora = flow.steps[1];
  EXPECT_EQ(tagora.id, "yes");
  EXPECT_TRUE(tagora.named);
  EXPECT_TRUE(tagora.with.empty());
  // The word under `uses` gave no wire, so this one is implied: the text step before it has an
  // output that is also called text.
  EXPECT_EQ(tagora.uses.at("text"), (Wire{"text", "text"}));
  // Addresses are compared, not contents. Both input() and step() point into flow.steps, so what
  // they return must not outlive that vector.
  EXPECT_EQ(flow.input(), &flow.steps[0]);
  EXPECT_EQ(flow.step("yes"), &flow.steps[1]);
  // Lookup goes by id, and this step's id is yes. The type serves as the id only where none is
  // given.
  EXPECT_EQ(flow.step("tagora"), nullptr);
  EXPECT_EQ(tagora.def(), Steps::find("tagora"));
  EXPECT_TRUE(flow.problems.empty());
}

TEST(FlowFileTests, WiresExplicitAndImpliedInputs) {
  // The leading dot of .audio.audio is dropped before the source is split, so the wire equals that
  // of audio.audio. The dorvik step names only its words, which leaves its audio to implied
  // wiring.
  const Flow flow = FlowFile::read("flow: 1\n"
                                   "steps:\n"
                                   "  - type: audio\n"
                                   "  - type: sayla\n"
                                   "    uses: {audio: .audio.audio}\n"
                                   "  - type: dorvik\n"
                                   "    uses: {words: sayla.words}\n"
                                   "  - type: tagora\n");
  // What follows << is evaluated only when the assertion fails, so front() is not called on an
  // empty list.
  ASSERT_TRUE(flow.problems.empty()) << messages(flow).front();
  const FlowStep &sayla = *flow.step("sayla");
  EXPECT_EQ(sayla.uses, (std::map<std::string, Wire>{{"audio", {"audio", "audio"}}}));
  EXPECT_TRUE(sayla.implied.empty());
  const FlowStep &dorvik = *flow.step("dorvik");
  EXPECT_EQ(dorvik.uses, (std::map<std::string, Wire>{{"audio", {"audio", "audio"}},
                                                      {"words", {"sayla", "words"}}}));
  // Named and implied wires sit side by side in uses. This set tells them apart: it holds the
  // inputs that were filled in without being named in the file.
  EXPECT_EQ(dorvik.implied, std::set<std::string>{"audio"});
  // The nearest output called text is dorvik's.
  EXPECT_EQ(flow.step("tagora")->uses.at("text"), (Wire{"dorvik", "text"}));
}

TEST(FlowFileTests, ProblemsKeepTheStepsInTheFlow) {
  const Flow unknown = FlowFile::read("flow: 1\n"
                                      "steps:\n"
                                      "  - type: text\n"
                                      "  - type: sumarize\n"
                                      "    uses: {anything: text.text}\n"
                                      "  - type: tagora\n"
                                      "    uses: {text: sumarize.summary}\n"
                                      "  - type: sayla\n"
                                      "  - type: pikto\n");
  // The wire from tagora to sumarize.summary adds no problem of its own, because an unknown type
  // has no outputs to check it against. The sayla step lacks its audio, yet its text output still
  // feeds pikto: a step with a problem goes on serving the steps after it.
  EXPECT_EQ(messages(unknown),
            (std::vector<std::string>{
                "sumarize: velkor has no sumarize step.",
                "sayla: no step before it gives its audio. Add a step that does, or name one in "
                "`uses`."}));
  EXPECT_EQ(unknown.problems.front().step, "sumarize");
  ASSERT_EQ(unknown.steps.size(), 5u);
  EXPECT_EQ(unknown.steps[1].uses.at("anything"), (Wire{"text", "text"}));
  EXPECT_EQ(unknown.steps[1].def(), nullptr);
  // The unknown step is invisible to implicit wiring: pikto's text comes from sayla.
  EXPECT_EQ(unknown.step("pikto")->uses.at("text"), (Wire{"sayla", "text"}));

  // An unknown type is still checked for the form of its sources.
  EXPECT_EQ(refusal("flow: 1\nsteps:\n  - type: sumarize\n    uses: {a: text}\n"),
            "sumarize uses a: text. A source is a step id and an output, as sayla.words.");

  const TestTypes types;
  // The first sink finds no output called text, so the search turns to types and stops at pair,
  // the nearest step with text outputs, where a and b both fit. The output of offline lies further
  // back and is not considered. The optional input opt stays unwired without a problem.
  const Flow flow = FlowFile::read("flow: 1\n"
                                   "steps:\n"
                                   "  - type: offline\n"
                                   "  - type: pair\n"
                                   "  - type: sink\n"
                                   "  - type: sink\n"
                                   "    id: second\n"
                                   "    uses: {text: offline.out}\n",
                                   types.defs);
  EXPECT_EQ(messages(flow),
            (std::vector<std::string>{
                "offline: offline needs a network.",
                "sink: its text could come from pair.a and pair.b. Name one in `uses`."}));
  // An ambiguous input is left out of uses rather than given one of the candidates, so at() would
  // throw for it.
  EXPECT_EQ(flow.step("sink")->uses.count("text"), 0u);
  // Being unavailable is recorded as a problem but does not keep a step from being named as a
  // source.
  EXPECT_EQ(flow.step("second")->uses.at("text"), (Wire{"offline", "out"}));
}

TEST(FlowFileTests, ImpliedWiring) {
  const TestTypes types;
  using Implied = FlowFile::Implied;
  struct Case {
    const char *name;
    Port input;
    std::vector<FlowStep> before;
    Implied expected;
  };
  // The list `before` runs from the oldest step to the nearest, so its last entry is tried first.
  // Names are tried over the whole list before types, which is why the text of src beats the two
  // text outputs of a nearer pair. By name, an any on either side fits; by type, only an any input
  // does. So anys can feed a text input called words but not one called other.
  const Case cases[] = {
      {"by name, the nearest wins",
       in("text", PortType::text),
       {step("s1", "src"), step("s2", "src")},
       Implied::to({"s2", "text"})},
      {"a name match of the wrong type is passed over",
       in("text", PortType::text),
       {step("s1", "src"), step("s2", "snd")},
       Implied::to({"s1", "text"})},
      {"an any output fits by name",
       in("words", PortType::text),
       {step("w", "anys")},
       Implied::to({"w", "words"})},
      {"but not by type", in("other", PortType::text), {step("w", "anys")}, Implied::nothing()},
      {"by type, the first output wins",
       in("photo", PortType::image),
       {step("i", "imgs")},
       Implied::to({"i", "pic"})},
      {"by type, a single candidate",
       in("sound", PortType::audio),
       {step("s", "snd"), step("i", "imgs")},
       Implied::to({"s", "audio"})},
      {"an any input takes the nearest step's first output",
       in("zzz", PortType::any),
       {step("s", "snd"), step("p", "pair")},
       Implied::to({"p", "count"})},
      {"ambiguous within the nearest step",
       in("t", PortType::text),
       {step("s", "src"), step("p", "pair")},
       Implied::among({{"p", "a"}, {"p", "b"}})},
      {"optional inputs go by name only",
       in("t", PortType::text, true),
       {step("p", "pair")},
       Implied::nothing()},
      {"an optional input found by name",
       in("text", PortType::text, true),
       {step("s", "src"), step("p", "pair")},
       Implied::to({"s", "text"})},
      {"nothing before", in("text", PortType::text), {}, Implied::nothing()},
      {"unknown types are invisible",
       in("text", PortType::text),
       {step("s", "src"), step("m", "mystery")},
       Implied::to({"s", "text"})},
      {"only unknown types before",
       in("text", PortType::any),
       {step("m", "mystery")},
       Implied::nothing()},
      {"a name further back beats a nearer type",
       in("text", PortType::text),
       {step("s", "src"), step("p", "pair"), step("i", "imgs")},
       Implied::to({"s", "text"})},
      {"an any input takes a name of any type",
       in("text", PortType::any),
       {step("n", "snd"), step("o", "offline")},
       Implied::to({"n", "text"})},
      {"by type, past a nearer step that has only other types",
       in("sound", PortType::audio),
       {step("n", "snd"), step("s", "src"), step("w", "anys")},
       Implied::to({"n", "audio"})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Implied found = FlowFile::implied(c.input, c.before, types.defs);
    // `which` tells one source, several and none apart, and `wires` holds the sources themselves.
    // Several candidates are compared in the order in which the step declares them.
    EXPECT_EQ(found.which, c.expected.which);
    EXPECT_EQ(found.wires, c.expected.wires);
  }
}

// Implicit wiring by its rule, step by step: each earlier step in turn, the nearest first.
FlowFile::Implied scanBack(const Port &input, const std::vector<FlowStep> &before,
                           const StepDefs &defs) {
  // A type missing from defs gives null and both passes skip it, so an unknown step neither
  // supplies a wire nor ends the search.
  const auto defOf = [&](const FlowStep &s) -> const StepDef * {
    const auto found = defs.find(s.type);
    return found == defs.end() ? nullptr : found->second;
  };
  // A same-named output of an unfit type does not end this pass. With src before snd, a text input
  // called text passes over the image output of snd and gets the one of src.
  for (auto s = before.rbegin(); s != before.rend(); ++s)
    if (const StepDef *def = defOf(*s))
      if (const Port *same = def->output(input.id);
          same &&
          (same->type == input.type || same->type == PortType::any || input.type == PortType::any))
        return FlowFile::Implied::to({s->id, same->id});
  // From here on a wire would rest on type alone. An optional input stops at this point and stays
  // empty.
  if (input.optional)
    return FlowFile::Implied::nothing();
  // The nearest step with any fitting output settles the result, even if that result is a choice
  // between several. Steps further back count only when the nearer ones have nothing that fits.
  for (auto s = before.rbegin(); s != before.rend(); ++s) {
    const StepDef *def = defOf(*s);
    if (!def)
      continue;
    // Filled in the order of the step's outputs, which the comparison with the first output below
    // relies on.
    std::vector<Wire> fitting;
    for (const Port &output : def->outputs)
      if (input.type == PortType::any || output.type == input.type)
        fitting.push_back({s->id, output.id});
    if (fitting.empty())
      continue;
    // There is a first output to compare with, since fitting is not empty. A text input at pair
    // collects a and b, and a is not the first output count, so both are reported. An image input
    // at imgs collects pic and other, and pic is the first, so it wins. An any input fits every
    // output, so it can't end up ambiguous.
    if (fitting.size() == 1 || fitting.front().port == def->outputs.front().id)
      return FlowFile::Implied::to(fitting.front());
    return FlowFile::Implied::among(fitting);
  }
  return FlowFile::Implied::nothing();
}

// Both searches have to agree on each flow at every length from 0 to 59 steps, for eight inputs:
// 20 * 60 * 8 = 9,600 comparisons. A shortcut in implied that goes wrong only over many steps can
// show up here while the short table above still passes.
TEST(FlowFileTests, ImpliedWiringOfLongFlowsFindsWhatAScanBackFinds) {
  const TestTypes types;
  // TestTypes has no mystery type, so unknown steps turn up between the known ones.
  const char *kinds[] = {"src", "pair", "snd", "imgs", "anys", "sink", "offline", "mystery"};
  const Port inputs[] = {in("text", PortType::text),  in("text", PortType::any),
                         in("audio", PortType::any),  in("pic", PortType::image),
                         in("words", PortType::text), in("opt", PortType::text, true),
                         in("zzz", PortType::image),  in("zzz", PortType::audio)};
  // A fixed start makes each run produce the same flows, so a failure can be repeated. The seed
  // carries on from one flow to the next, which keeps the 20 flows from being copies of each
  // other.
  std::uint32_t seed = 12345;
  // The product wraps at 32 bits, which is well defined for an unsigned type. The shift keeps the
  // upper half, because the lowest three bits of such a generator repeat after at most eight
  // steps, and the choice among eight kinds would use just those.
  const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 16; };
  for (int flow = 0; flow < 20; ++flow) {
    std::vector<FlowStep> before;
    for (int n = 0; n < 60; ++n) {
      SCOPED_TRACE("flow " + std::to_string(flow) + ", step " + std::to_string(n));
      for (const Port &input : inputs) {
        const FlowFile::Implied found = FlowFile::implied(input, before, types.defs);
        const FlowFile::Implied expected = scanBack(input, before, types.defs);
        EXPECT_EQ(found.which, expected.which) << input.id;
        EXPECT_EQ(found.wires, expected.wires) << input.id;
      }
      // Added after the comparisons, so the first round sees an empty list. The numbered ids
      // differ within a flow, so a wire shows exactly which step was picked.
      before.push_back(
          FlowStep{"s" + std::to_string(n), kinds[next() % std::size(kinds)], true, {}, {}, {}});
    }
  }
}

TEST(FlowFileTests, ListPhrase) {
  struct Case {
    std::vector<std::string> items;
    const char *withAnd;
    const char *withOr;
  };
  // The comma before the last word begins with three items. An empty list gives an empty phrase,
  // so a caller that wants no gap in its sentence has to check for that first.
  const Case cases[] = {
      {{}, "", ""},
      {{"a"}, "a", "a"},
      {{"a", "b"}, "a and b", "a or b"},
      {{"a", "b", "c"}, "a, b, and c", "a, b, or c"},
      {{"a", "b", "c", "d"}, "a, b, c, and d", "a, b, c, or d"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.withAnd);
    EXPECT_EQ(listPhrase(c.items), c.withAnd);
    EXPECT_EQ(listPhrase(c.items, ListWord::orWord), c.withOr);
  }
}

TEST(FlowFileTests, SizeLimitIsOnTheUTF8Length) {
  // The text ends inside a YAML comment, so the padding added next makes it longer without adding
  // a value. Only the size check can then refuse it.
  const std::string head = "flow: 1\nsteps: []\n# ";
  const std::string atLimit = head + std::string(FlowFile::kMaxBytes - head.size(), 'x');
  // Pins the limit as a plain number, 8 * 1024 * 1024, so that a change to kMaxBytes doesn't go
  // unnoticed.
  ASSERT_EQ(atLimit.size(), 8388608u);
  EXPECT_EQ(refusal(atLimit), "");
  // One byte more is refused, while exactly kMaxBytes still reads.
  EXPECT_EQ(refusal(atLimit + "x"), "the flow file is over 8MB.");
  // Checked before parsing: an oversized text that is not YAML gets the size message.
  EXPECT_EQ(refusal(std::string(FlowFile::kMaxBytes + 1, '[')), "the flow file is over 8MB.");
}

TEST(FlowFileTests, NodeLimitCountsEveryValue) {
  // The mapping, its six keys and values and the sequence itself are 7 nodes; the items fill
  // the rest.
  const auto withItems = [](std::size_t items) {
    std::string text = "flow: 1\nsteps: []\nx: [";
    for (std::size_t i = 0; i < items; ++i)
      text += i == 0 ? "0" : ",0";
    return text + "]\n";
  };
  // With 7 nodes outside the list, this many items bring the total to exactly kMaxNodes, which is
  // still allowed. The next check has one item more and goes over by one.
  EXPECT_EQ(refusal(withItems(FlowFile::kMaxNodes - 7)), "");
  EXPECT_EQ(refusal(withItems(FlowFile::kMaxNodes - 6)),
            "the flow file holds over a million values.");
  // Keys count too: a mapping of 499,996 pairs plus the rest is exactly at the limit.
  std::string keys = "flow: 1\nsteps: []\nx: {";
  // Each pair adds two nodes, so with the 7 around them the total ends two or three above
  // kMaxNodes, depending on rounding. If keys were not counted, the same text would come to only
  // about half the limit and would read.
  for (std::size_t i = 0; i < (FlowFile::kMaxNodes - 6) / 2 + 1; ++i)
    keys += (i == 0 ? "k" : ",k") + std::to_string(i) + ": 0";
  EXPECT_EQ(refusal(keys + "}\n"), "the flow file holds over a million values.");
}

TEST(FlowFileTests, AliasesCountAsTheTreesTheyStandFor) {
  // Each level holds nine aliases of the level before: nine levels stand for 9^9 values
  // though the text is a few hundred bytes.
  std::string bomb = "flow: 1\nsteps: []\nl0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  // Builds lines such as "l1: &l1 [*l0, *l0, ...]". l0 holds 9 scalars, l1 stands for 81 and l5
  // for 531,441; l6 stands for 4,782,969 and so passes the limit on its own. An alias must follow
  // its anchor, hence the rising order.
  for (int level = 1; level <= 9; ++level) {
    const std::string before = "*l" + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i)
      bomb += (i == 0 ? "" : ", ") + before;
    bomb += "]\n";
  }
  // The text is far too short for the size limit, so the refusal has to come from counting each
  // alias at its full expanded size.
  EXPECT_EQ(refusal(bomb), "the flow file holds over a million values.");
  // A few aliases of a small anchor stay well under the limit and read.
  EXPECT_EQ(refusal("flow: 1\nsteps: []\na: &a [1, 2]\nb: [*a, *a, *a]\n"), "");
}
} // namespace flow_file_tests
