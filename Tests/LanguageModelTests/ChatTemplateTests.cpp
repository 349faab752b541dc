/*
 * Renders chat templates and compares the results with texts worked out by hand, with Python's
 * Jinja2 where it is installed, and with the messages expected of refused templates. Tables of
 * sources go through one helper that turns a template error into text, so that success and failure
 * are compared alike. The reference comparison hands all its sources to one Python process through
 * files and matches the results by index. Later tests lower the limits or change the size of the
 * thread's stack, to show that a runaway template ends in an error instead of a crash.
 */
#include "LanguageModel/ChatTemplate.hpp"
#include "LanguageModel/Tokenizer.hpp"

#include "ModelWriter/ModelWriter.hpp"
#include "TokenizerFiles/TokenizerFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is passed on when Python is started, so the
// child sees the same environment, including any time zone setting that strftime_now depends on.
extern char **environ;

namespace vkl::lm {
namespace {

using nlohmann::json;

// Builds the "messages" list of a context from role and content pairs. The text is copied into the
// JSON value, so the result does not depend on the argument list, which lives only for the call.
json messages(std::initializer_list<std::pair<const char *, const char *>> turns) {
  // Starts as an array, not as a default json, so that an empty list of turns gives [] and not
  // null.
  json list = json::array();
  for (const auto &[role, content] : turns)
    list.push_back({{"role", role}, {"content", content}});
  return list;
}

// The rendering, or "error: " and the message.
std::string renderOrError(const std::string &source, const json &context,
                          const ChatTemplate::Limits &limits = {}) {
  // Construction and rendering share one try block: a syntax error found while parsing and an
  // error raised while rendering both come back as text. Another type of exception is not caught
  // and fails the test that called.
  try {
    return ChatTemplate(source, limits).render(context);
  } catch (const ChatTemplateError &error) {
    // Tests look for this prefix to tell a refusal from a rendering, so no template that is meant
    // to succeed should print text that starts with it.
    return std::string("error: ") + error.what();
  }
}

// Values the constructs are tried on, the same in every context.
json withValues(json context) {
  // The order 3, 1, 2 is useful twice: sorting changes it, and the 1 in the middle tells `break`
  // from `continue`. Stopping at 1 prints "3", while skipping it prints "32".
  context["xs"] = {3, 1, 2};
  context["words"] = {"alpha", "beta", "Gamma"};
  context["text"] = "  Straße, naïve café  ";
  // Written with "b" first, but nlohmann::json keeps its keys sorted, so a loop over it meets "a"
  // before "b". The dump given to the reference has the same order, which keeps the two engines
  // comparable.
  context["map"] = {{"b", 1}, {"a", {{"nested", {true, nullptr, 1.5}}}}};
  context["n"] = 7;
  context["bos_token"] = "<s>";
  context["eos_token"] = "</s>";
  return context;
}

// The conversations every reference case renders: one turn; several with a system turn,
// padding, quotes and non-ASCII text; tool definitions, calls and results; none.
std::vector<std::pair<const char *, json>> conversations() {
  // The parameter "tags" has a key named "items", the same name as a mapping's method. One
  // reference case uses it to check that `tags.items` finds the method while `tags['items']` finds
  // the key.
  const json tools = json::parse(R"([{"type": "function", "function": {
      "name": "get_weather", "description": "The weather in a city.",
      "parameters": {"type": "object", "required": ["city"], "properties": {
        "city": {"type": "string", "description": "The city's name."},
        "days": {"type": "integer"},
        "tags": {"type": "array", "items": {"type": "string"}}}}}}])");
  json toolTurns = json::array();
  toolTurns.push_back({{"role", "user"}, {"content", "Weather in Paris?"}});
  // This turn has a null content next to its tool calls, so templates that test for `none` or for
  // a string have something to find. The arguments are an object here, not JSON text.
  toolTurns.push_back({{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls", json::parse(R"([{"id": "call_1", "type": "function",
                         "function": {"name": "get_weather",
                                      "arguments": {"city": "Paris", "days": 2}}}])")}});
  toolTurns.push_back(
      {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", R"({"temp": 21})"}});
  toolTurns.push_back({{"role", "assistant"}, {"content", "It is 21 °C."}});
  // The order is relied on: the hand-worked cases take the first two entries by index. Only the
  // tool conversation defines `tools`, so in the others that name is undefined, and in the last
  // one `messages` is empty, so `messages[0]` is undefined too.
  return {
      {"one user turn", withValues({{"messages", messages({{"user", "Hello there"}})},
                                    {"add_generation_prompt", true}})},
      {"a conversation with a system turn",
       withValues({{"messages", messages({{"system", "Be brief."},
                                          {"user", "  What is the river called?  "},
                                          {"assistant", "The Thames."},
                                          {"user", "Grüße 🎉 and \"quotes\"\n"}})},
                   {"add_generation_prompt", false}})},
      {"tool calls",
       withValues({{"messages", toolTurns}, {"tools", tools}, {"add_generation_prompt", true}})},
      {"no turns", withValues({{"messages", json::array()}, {"add_generation_prompt", true}})},
  };
}

// ---- The reference engine

// Runs `argv` and waits; its exit status, or none when it could not start.
std::optional<int> runProgram(const std::vector<std::string> &argv) {
  // Holds pointers into the strings of `argv`, which stay alive until the child has been waited
  // for. The cast is there because posix_spawn takes pointers to non-const char.
  std::vector<char *> arguments;
  for (const auto &argument : argv)
    arguments.push_back(const_cast<char *>(argument.c_str()));
  // The argument list has to end in a null pointer, as for exec.
  arguments.push_back(nullptr);
  pid_t child = 0;
  // The first argument is taken as a path and not searched for in PATH, so callers pass an
  // absolute one. It also means that `argv` must not be empty.
  if (posix_spawn(&child, arguments[0], nullptr, nullptr, arguments.data(), environ) != 0)
    return std::nullopt;
  int status = 0;
  // A child ended by a signal has no exit status, so it is reported as none, the same as one that
  // could not be started.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return std::nullopt;
  return WEXITSTATUS(status);
}

// Given in full because posix_spawn does not search PATH. The packaged interpreter is named so
// that the check for jinja2 and the script itself run on the same one.
constexpr const char *debianPython = "/usr/bin/python3";

// Debian's python3-jinja2 set up as chat templates are rendered: an immutable sandbox with
// trimmed and left-stripped blocks and loop controls, raise_exception, tojson keeping non-ASCII
// text and strftime_now on the local time. Each result is "raised: message" for
// raise_exception, "error: …" for any other failure, or the text.
constexpr const char *referenceScript = R"(import datetime, json, sys
from jinja2.sandbox import ImmutableSandboxedEnvironment
from jinja2.exceptions import TemplateError

class Raised(TemplateError):
    pass

def raise_exception(message):
    raise Raised(message)

def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators,
                      sort_keys=sort_keys)

def strftime_now(format):
    return datetime.datetime.now().strftime(format)

env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                    extensions=["jinja2.ext.loopcontrols"])
env.filters["tojson"] = tojson
env.globals["raise_exception"] = raise_exception
env.globals["strftime_now"] = strftime_now
results = []
for case in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        template = env.from_string(case["template"])
    except Exception as error:
        results.append(["error: " + str(error)] * len(case["contexts"]))
        continue
    rendered = []
    for context in case["contexts"]:
        try:
            rendered.append(template.render(**context))
        except Raised as error:
            rendered.append("raised: " + str(error))
        except Exception as error:
            rendered.append("error: " + type(error).__name__ + ": " + str(error))
    results.append(rendered)
json.dump(results, open(sys.argv[2], "w", encoding="utf-8"))
)";

// What the reference engine renders for each template over each context, or none (with the
// reason) when Debian's python3-jinja2 is not installed.
std::optional<std::vector<std::vector<std::string>>>
renderWithJinja(const std::vector<std::pair<std::string, std::vector<json>>> &cases,
                std::string &reason) {
  // An empty optional also compares unequal to 0, so a missing interpreter and a failed import
  // both end here.
  if (runProgram({debianPython, "-c", "import jinja2"}) != 0) {
    reason = "python3-jinja2 is not installed for /usr/bin/python3";
    return std::nullopt;
  }
  const modelwriter::ScratchFolder folder;
  json input = json::array();
  // Every template goes into a single input file, so the interpreter starts once for the whole
  // comparison. The results come back in the same order, and the caller relies on that.
  for (const auto &[source, contexts] : cases)
    input.push_back({{"template", source}, {"contexts", contexts}});
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before Python opens it.
  std::ofstream(folder.path() / "cases.json") << input.dump();
  std::ofstream(folder.path() / "render.py") << referenceScript;
  const auto status = runProgram({debianPython, (folder.path() / "render.py").string(),
                                  (folder.path() / "cases.json").string(),
                                  (folder.path() / "results.json").string()});
  // Template failures are caught inside the script and returned as results. A status other than 0
  // therefore means that the script itself did not finish, and there is nothing to compare.
  if (status != 0) {
    reason = "the reference script failed";
    return std::nullopt;
  }
  std::ifstream in(folder.path() / "results.json");
  // Indexed by case and then by context. A template that does not compile yields its error once
  // for each context, so a row is as long as the list of contexts even then. Results of another
  // shape make get() throw.
  return json::parse(in).get<std::vector<std::vector<std::string>>>();
}

// Our result in the reference's terms: a render that fails is an error, except that the
// template's own raise_exception message stands alone.
void expectSameAsReference(const std::string &ours, const std::string &theirs) {
  // rfind with position 0 can match only at the start, so this is a test for a prefix. Dropping
  // its 8 characters leaves the template's own message, which has to agree word for word.
  if (theirs.rfind("raised: ", 0) == 0) {
    EXPECT_EQ(ours, "error: " + theirs.substr(8));
  } else if (theirs.rfind("error: ", 0) == 0) {
    // The two engines word their errors differently, so it is enough that both fail. The texts are
    // printed to help when ours rendered something.
    EXPECT_EQ(ours.rfind("error: ", 0), 0u) << "ours: " << ours << "\ntheirs: " << theirs;
  } else {
    EXPECT_EQ(ours, theirs);
  }
}

// ---- Templates with a result worked out by hand

struct TemplateCase {
  const char *name;
  std::string source;
  json context;
  // The whole result of renderOrError, so a case that should fail gives "error: " followed by the
  // complete message.
  std::string expected;
};

// A macro and a call block called 70 times over, as a template that formats each turn through a
// macro calls it in a conversation of 70 turns: more calls than the depth limit, none nested.
TemplateCase manyMacroCalls() {
  std::string expected;
  // Gives "<0>[0]<1>[1]" and so on up to 69. Each pass makes three calls (turn, box and the
  // caller's body), 210 in all, so a depth counter that was not lowered again when a call returns
  // would pass the limit early.
  for (int i = 0; i < 70; ++i)
    expected += "<" + std::to_string(i) + ">[" + std::to_string(i) + "]";
  return {
      "a macro called more often than the depth limit",
      "{% macro turn(m) %}<{{ m }}>{% endmacro %}{% macro box() %}[{{ caller() }}]{% endmacro %}"
      "{% for i in range(70) %}{{ turn(i) }}{% call box() %}{{ i }}{% endcall %}{% endfor %}",
      json::object(), expected};
}

// Cases whose results are written out in full, so they can be checked without Python. The same
// list is sent to the reference engine as well, which guards against a mistake in the expected
// texts themselves.
std::vector<TemplateCase> handWorkedCases() {
  // Kept in a local because the two references below point into it; the returned cases hold
  // copies.
  const auto convos = conversations();
  const json &oneUser = convos[0].second;
  const json &conversation = convos[1].second;
  const json values = withValues(json::object());
  // The first turn is valid and the second has a role the template does not know, so the refusal
  // has to come from the loop's second pass.
  const json badRole = withValues({{"messages", messages({{"user", "a"}, {"robot", "b"}})}});
  // Some results worth tracing: 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64, and -2 ** 2 is 4 because the
  // sign is applied first. 1 // 0.1 is 9.0, since the double nearest 0.1 is slightly more than a
  // tenth. 7.5 % -2 is -0.5, taking the sign of the divisor. 2.5 rounds to the even 2.0, and 2.675
  // to 2.67 because its double lies just below the half.
  return {
      {"chat turns with a default system turn", test::chatMLTemplate(), oneUser,
       "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
       "<|im_start|>user\nHello there<|im_end|>\n<|im_start|>assistant\n"},
      {"instruct turns", test::instructTemplate(), oneUser, "<s>[INST] Hello there [/INST]"},
      {"instruct turns with a system block", test::instructTemplate(), conversation,
       "<s>[INST] <<SYS>>\nBe brief.\n<</SYS>>\n\nWhat is the river called? [/INST] The "
       "Thames. </s><s>[INST] Grüße 🎉 and \"quotes\" [/INST]"},
      {"instruct turns, a bad role", test::instructTemplate(), badRole,
       "error: Unknown role: robot"},
      {"instruct turns out of order",
       test::instructTemplate(),
       {{"messages", messages({{"user", "a"}, {"user", "b"}})}, {"bos_token", "<s>"}},
       "error: Conversation roles must alternate user/assistant/user/assistant/..."},
      {"header turns without a user",
       test::headerTemplate(),
       {{"messages", messages({{"system", "x"}})}, {"bos_token", "<s>"}},
       "error: No user message"},
      {"arithmetic",
       "{{ 1 + 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 1 / 4 }} "
       "{{ 2 * 3.5 }} {{ 'ab' * 3 }} {{ 10 - 2 - 3 }} {{ -n }} {{ 2 + 3 * 4 }}",
       values, "3 3 -4 1 2 0.25 7.0 ababab 5 -7 14"},
      {"powers group from the left and bind tighter than a sign",
       "{{ 2 ** 10 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ 2 ** -1 }} {{ 1 // 0.1 }} {{ 7.5 % -2 }}",
       values, "1024 64 4 0.5 9.0 -0.5"},
      {"printing values",
       "{{ none }}|{{ true }}|{{ [1, 'a', none, false] }}|{{ {'k': 'v', 'q': \"it's\"} }}|"
       "{{ 1.0 }}|{{ 1e20 }}|{{ 0.0001 }}|{{ undefined_name }}|{{ (1, 2) }}{{ (1,) }}|"
       "{{ ['\\xa0\\u200b', '\\x7f'] }}",
       values,
       "None|True|[1, 'a', None, False]|{'k': 'v', 'q': \"it's\"}|1.0|1e+20|0.0001||(1, 2)(1,)|"
       "['\\xa0\\u200b', '\\x7f']"},
      {"comparisons and membership",
       "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 'a' in 'cat' }} {{ 2 not in [1, 3] }} {{ 1 == 1.0 }} "
       "{{ 'b' in map }} {{ 'abc' < 'abd' }} {{ [1, 2] == [1, 2] }} {{ (1, 2) == [1, 2] }}",
       values, "True False True True True True True True False"},
      {"loop attributes",
       "{% for w in words %}{{ loop.index }} {{ loop.index0 }} {{ loop.revindex }} "
       "{{ loop.revindex0 }} {{ loop.length }} {{ loop.first }} {{ loop.last }} "
       "<{{ loop.previtem }}> <{{ loop.nextitem }}>;{% endfor %}",
       values,
       "1 0 3 2 3 True False <> <beta>;2 1 2 1 3 False False <alpha> <Gamma>;"
       "3 2 1 0 3 False True <beta> <>;"},
      {"a loop's scope is fresh on each pass",
       "{% set c = 0 %}{% for x in xs %}{% set c = c + 1 %}{{ c }}{% endfor %}|{{ c }}", values,
       "111|0"},
      {"macros with defaults that name earlier parameters",
       "{% macro f(a, b=a) %}{{ a }}{{ b }}{% endmacro %}{{ f(1) }}|{{ f(1, 2) }}|{{ f(b=3, a=4) "
       "}}",
       values, "11|12|43"},
      {"a call block with arguments",
       "{% macro each(items) %}{% for i in items %}{{ caller(i, loop.index) }}{% endfor %}"
       "{% endmacro %}{% call(item, n) each(words) %}{{ n }}={{ item }};{% endcall %}",
       values, "1=alpha;2=beta;3=Gamma;"},
      // A macro that names `caller` has its own, whatever the names around it: plainly called,
      // from a call block, in a call block's body, as a parameter, set inside.
      {"a macro's caller is its own",
       "{% set caller = 42 %}{% macro t() %}{{ caller is defined }}{% endmacro %}{{ t() }}|"
       "{% call t() %}{% endcall %}|{% macro u() %}{{ caller() }}{% endmacro %}"
       "{% macro v() %}{% call u() %}{{ caller is defined }}{% endcall %}{% endmacro %}{{ v() }}|"
       "{% macro w(caller=3) %}{{ caller }}{% endmacro %}{{ w() }}|"
       "{% macro p() %}{% set caller = 5 %}{{ caller }}{% endmacro %}{{ p() }}",
       values, "False|True|False|3|5"},
      manyMacroCalls(),
      {"break and continue",
       "{% for x in xs %}{% if x == 1 %}{% break %}{% endif %}{{ x }}{% endfor %}|"
       "{% for x in xs %}{% if x == 1 %}{% continue %}{% endif %}{{ x }}{% endfor %}",
       values, "3|32"},
      {"a filter block", "{% filter upper %}abc {{ words[0] }}{% endfilter %}", values,
       "ABC ALPHA"},
      {"selectattr and map",
       "{{ messages | selectattr('role', 'eq', 'user') | map(attribute='content') | list }}",
       conversation, "['  What is the river called?  ', 'Grüße 🎉 and \"quotes\"\\n']"},
      {"a generator is read once",
       "{% set g = xs | select('odd') %}{{ g | first }}{% for x in g %}[{{ x }}]{% endfor %}"
       "{% for x in g %}<{{ x }}>{% endfor %}",
       values, "3[1]"},
      {"a mapping's method wins over its key",
       "{{ d.items is defined }} {{ d['items'] }} {{ d.get('items') }}",
       {{"d", {{"items", 5}}}},
       "True 5 5"},
      {"range", "{{ range(3) | list }} {{ range(2, 9, 3) }} {{ range(10)[::3] }}", values,
       "[0, 1, 2] range(2, 9, 3) range(0, 10, 3)"},
      {"case changes",
       "{{ 'hello wORLD-foo it\\'s' | title }}|{{ \"it's ǆa ßa\".title() }}|{{ 'ßa' | capitalize "
       "}}|"
       "{{ 'ΑΣ ΑΣΑ' | lower }}",
       values, "Hello World-Foo It's|It'S ǅa Ssa|Ssa|ας ασα"},
      {"rounding as Python does",
       "{{ 2.5 | round }} {{ 2.675 | round(2) }} {{ 1234.5 | round(-2) }} {{ 25 | round(-1) }} "
       "{{ 2.1 | round(method='ceil') }}",
       values, "2.0 2.67 1200.0 20 3.0"},
      {"numbers read from text",
       "{{ ' 42 ' | int }} {{ '42.7' | int }} {{ '0x1A' | int(base=16) }} {{ 'x' | int(7) }} "
       "{{ '1_0' | float }} {{ 'x' | float }}",
       values, "42 42 26 7 10.0 0.0"},
      {"raise_exception", "{{ raise_exception('Unknown role: ' ~ 'robot') }}", values,
       "error: Unknown role: robot"},
      {"other filters in a branch that does not run",
       "{% if tools is defined %}{{ tools | reverse | list }}{% endif %}ok", values, "ok"},
      {"one trailing newline dropped", "line\n\n", values, "line\n"},
  };
}

// Needs no Python, so these constructs stay covered on a machine where the reference comparison is
// skipped.
TEST(ChatTemplateTests, RendersTheShapesChatModelsShip) {
  for (const auto &c : handWorkedCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderOrError(c.source, c.context), c.expected);
  }
}

// ---- Templates compared with the reference engine over every conversation

struct ReferenceCase {
  const char *name;
  std::string source;
  // The reference fails on every conversation (a case that shows an error is kept).
  bool fails = false;
};

// No expected text is stored here: the reference engine supplies it at run time. Adding a
// construct takes a name and a source, plus the flag if the point of the case is to fail.
std::vector<ReferenceCase> referenceCases() {
  // Each source is rendered over all the conversations, including the one without turns, which is
  // why some expressions end in `if messages`. A failure on one conversation is fine as long as
  // both engines fail there. The two engines run at different moments, so the strftime_now case
  // prints the year, month and zone but nothing that changes from second to second.
  return {
      // Whole templates in the shapes chat models ship.
      {"chat turns", test::chatMLTemplate()},
      {"header turns", test::headerTemplate()},
      {"instruct turns", test::instructTemplate()},
      {"tool turns",
       "{%- if tools %}\n"
       "{{- '<|system|>\\nYou may call these tools:\\n' }}\n"
       "    {%- for tool in tools %}\n"
       "{{- tool.function | tojson(indent=2) | indent(2, true) }}\n"
       "{{ '\\n' if not loop.last }}\n"
       "    {%- endfor %}\n"
       "{%- endif %}\n"
       "{%- set ns = namespace(last_user=-1) %}\n"
       "{%- for m in messages %}{% if m.role == 'user' %}{% set ns.last_user = loop.index0 %}"
       "{% endif %}{% endfor %}\n"
       "{%- for m in messages %}\n"
       "    {%- if m.role == 'assistant' and m.tool_calls is defined %}\n"
       "        {%- for call in m.tool_calls %}\n"
       "{{- '<tool_call>' ~ {'name': call.function.name, 'arguments': call.function.arguments} "
       "| tojson ~ '</tool_call>' }}\n"
       "        {%- endfor %}\n"
       "    {%- elif m.role == 'tool' %}\n"
       "{{- '<tool_response>' ~ m.content ~ '</tool_response>' }}\n"
       "    {%- else %}\n"
       "{{- '<|' ~ m.role ~ '|>' ~ (m.content | trim) ~ ('*' if loop.index0 == ns.last_user) }}\n"
       "    {%- endif %}\n"
       "{%- endfor %}\n"
       "{%- if add_generation_prompt %}{{ '<|assistant|>' }}{% endif %}"},
      {"thinking turns",
       "{%- for message in messages %}\n"
       "    {%- set content = message.content if message.content is string else '' %}\n"
       "    {%- if message.role == 'assistant' and '</think>' in content %}\n"
       "        {%- set content = content.split('</think>')[-1].lstrip('\\n') %}\n"
       "    {%- endif %}\n"
       "    {{- '<|im_start|>' + message.role + '\\n' + content + '<|im_end|>\\n' }}\n"
       "{%- endfor %}\n"
       "{%- if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}\n"},
      {"roles checked with raise_exception",
       "{% for m in messages %}{% if m.role not in ['system', 'user', 'assistant'] %}"
       "{{ raise_exception('Unexpected role: ' + m.role) }}{% endif %}{% endfor %}ok"},
      // Filters.
      {"selectattr",
       "{% for m in messages | selectattr('role', 'equalto', 'user') %}[{{ m.content }}]"
       "{% endfor %}|{{ messages | selectattr('tool_calls', 'defined') | list | length }}|"
       "{{ messages | selectattr('content') | map(attribute='role') | join(',') }}|"
       "{{ [{'a': {'b': 1}}, {'a': {'b': 0}}] | selectattr('a.b') | list }}|"
       "{{ [[1, 2], [0, 3]] | selectattr('0') | list }}"},
      {"rejectattr",
       "{{ messages | rejectattr('role', 'eq', 'system') | map(attribute='role') | list }}|"
       "{{ messages | rejectattr('tool_calls', 'undefined') | list | length }}"},
      {"select and reject",
       "{{ xs | select('odd') | list }}{{ xs | reject('odd') | list }}"
       "{{ [0, 1, '', 'a', none] | select | list }}{{ [0, 1, ''] | reject | list }}"
       "{{ xs | select('in', [1, 2]) | list }}{{ xs | select('divisibleby', 3) | list }}"},
      {"map",
       "{{ messages | map(attribute='role') | list }}|{{ words | map('upper') | join(' ') }}|"
       "{{ messages | map(attribute='name', default='anon') | list }}|"
       "{{ [[1, 2], [3]] | map('length') | list }}|{{ words | map('replace', 'a', '4') | list }}|"
       "{{ [{'a': 1}] | map(attribute='a') | first }}"},
      {"first and last",
       "{{ words | first }}{{ words | last }}{{ 'héllo' | first }}{{ 'héllo' | last }}"
       "{{ map | first }}{{ map | last }}{{ [] | first }}{{ missing | first }}|"
       "{{ (messages | last).role if messages }}"},
      {"length and count",
       "{{ messages | length }} {{ text | length }} {{ map | count }} {{ missing | length }} "
       "{{ 'héllo' | count }}"},
      {"join",
       "{{ words | join(', ') }}|{{ xs | join }}|{{ messages | join('/', attribute='role') }}|"
       "{{ [1, none, 'a'] | join('-') }}"},
      {"default",
       "{{ missing | default('d') }}|{{ '' | default('e', true) }}|{{ '' | d('f') }}|"
       "{{ none | default('g') }}|{{ messages[0].name | default(messages[0].role) if messages }}"},
      {"trim", "[{{ text | trim }}][{{ '--x--' | trim('-') }}]"
               "[{{ messages[1].content | trim if messages | length > 1 }}][{{ 12 | trim }}]"},
      {"upper and lower",
       "{{ text | upper }}|{{ 'ÀÉ ΣΑΣ' | lower }}|{{ 'straße' | upper }}|{{ none | lower }}"},
      {"title",
       "{{ 'hello wORLD-foo(bar)[x]{y}<z> x_y it\\'s' | title }}|"
       "{{ messages | map(attribute='role') | map('title') | join }}|{{ 'ǆa ßa' | title }}"},
      {"capitalize",
       "{{ 'hELLO World' | capitalize }}{{ 'ßa' | capitalize }}{{ '' | capitalize }}"},
      {"replace", "{{ text | replace('a', 'A') }}|{{ 'aaa' | replace('a', 'b', 2) }}|"
                  "{{ 'ab' | replace('', '-') }}|{{ 12 | replace('1', 'x') }}"},
      {"list", "{{ 'abc' | list }}{{ map | list }}{{ xs | list }}{{ missing | list }}"},
      {"unique", "{{ ['b', 'A', 'a', 'B', 1, 1.0, true] | unique | list }}|"
                 "{{ ['b', 'A', 'a', 'B'] | unique(true) | list }}|"
                 "{{ messages | unique(attribute='role') | map(attribute='role') | list }}|"
                 "{{ [(1, 2), (1, 2)] | unique | list }}"},
      {"sort",
       "{{ ['b', 'A', 'a', 'B'] | sort }}|{{ ['b', 'A', 'a', 'B'] | sort(case_sensitive=true) }}|"
       "{{ [3, 1.5, true] | sort(reverse=true) }}|"
       "{{ messages | sort(attribute='role') | map(attribute='role') | list }}|"
       "{{ [[2, 1], [1, 5], [1]] | sort }}|{{ 'bca' | sort }}"},
      {"dictsort",
       "{{ map | dictsort }}|{{ {'B': 1, 'a': 2} | dictsort }}|"
       "{{ {'B': 1, 'a': 2} | dictsort(true) }}|{{ {'x': 2, 'y': 1} | dictsort(by='value') }}|"
       "{{ {'x': 2, 'y': 1} | dictsort(reverse=true) }}"},
      {"items",
       "{% for k, v in map | items %}{{ k }}={{ v }};{% endfor %}|{{ map | items | list }}|"
       "{% for t in tools or [] %}{% for name, p in t.function.parameters.properties | items %}"
       "{{ name }}:{{ p.get('items', '-') }};{% endfor %}{% endfor %}"},
      {"tojson",
       "{{ map | tojson }}|{{ 'é \"q\"\\n\\t\\u0001' | tojson }}|{{ words | tojson(indent=2) }}|"
       "{{ {} | tojson }}|{{ [] | tojson(indent=2) }}|{{ 2.5 | tojson }}|{{ (1, 'a') | tojson }}|"
       "{{ [{}] | tojson(indent=1) }}|{{ map | tojson(indent=0) }}"},
      {"tojson of a conversation",
       "{{ messages | tojson }}|{{ tools | tojson(indent=4) if tools }}"},
      {"string", "{{ 1 | string }}{{ none | string }}{{ [1, 'a'] | string }}{{ missing | string }}"
                 "{{ (xs | string) ~ '!' }}"},
      {"int",
       "{{ ' 42 ' | int }} {{ '4_2' | int }} {{ '42.7' | int }} {{ '1e3' | int }} {{ 'x' | int }} "
       "{{ 'x' | int(7) }} {{ true | int }} {{ -3.9 | int }} {{ '0x1A' | int(base=16) }} "
       "{{ '1A' | int(0, 16) }} {{ [1] | int }} {{ none | int }} {{ '0b101' | int(0, 0) }} "
       "{{ '010' | int(9, 0) }} {{ '12' | int(base=99) }} {{ 'nan' | int }}"},
      {"float", "{{ ' 1.5 ' | float }} {{ 'x' | float }} {{ 'nan' | float }} {{ '-inf' | float }} "
                "{{ 1 | float }} {{ '1_0' | float }} {{ true | float }} {{ none | float(2) }} "
                "{{ '1e-3' | float }} {{ '.5' | float }} {{ '5.' | float }} {{ '1__0' | float }}"},
      {"round", "{{ 2.5 | round }} {{ 3.5 | round }} {{ 2.675 | round(2) }} {{ 5 | round }} "
                "{{ 1234.5 | round(-2) }} {{ 2.1 | round(method='ceil') }} "
                "{{ 2.9 | round(method='floor') }} {{ 15 | round(-1) }} {{ 25 | round(-1) }} "
                "{{ -2.5 | round }} {{ 1.23456 | round(3, 'floor') }} {{ -0.4 | round }} "
                "{{ 0.125 | round(2) }} {{ 1e300 | round(2) }} {{ 5e-324 | round(400) }}"},
      {"abs", "{{ -3 | abs }} {{ -2.5 | abs }} {{ true | abs }} {{ (n - 10) | abs }}"},
      {"batch",
       "{{ xs | batch(2) | list }}|{{ xs | batch(2, 'x') | list }}|{{ xs | batch(0) | list }}|"
       "{{ xs | batch(-1, 0) | list }}|{{ 'abcde' | batch(2) | list }}|"
       "{% for row in messages | batch(2) %}{{ row | map(attribute='role') | join('+') }};"
       "{% endfor %}"},
      {"indent",
       "[{{ 'a\\nb\\n\\nc' | indent }}]|[{{ 'a\\nb\\n\\nc' | indent(2, true) }}]|"
       "[{{ 'a\\nb\\n\\nc' | indent(2, true, true) }}]|[{{ 'a\\r\\nb' | indent('>') }}]|"
       "[{{ '' | indent(first=true) }}]|[{{ 'a\\n' | indent }}]|[{{ 'x' | indent(-1, true) }}]|"
       "[{{ 'a\\u2028b' | indent(1) }}]"},
      // Tests.
      {"type tests",
       "{{ n is defined }}{{ nothing is undefined }}{{ none is none }}{{ 'a' is string }}"
       "{{ 1 is string }}{{ map is mapping }}{{ words is mapping }}{{ words is sequence }}"
       "{{ 'ab' is sequence }}{{ 1 is sequence }}{{ words is iterable }}{{ n is iterable }}"
       "{{ missing is iterable }}{{ n is number }}{{ 1.5 is number }}{{ true is number }}"
       "{{ n is integer }}{{ true is integer }}{{ 1.0 is integer }}{{ true is boolean }}"
       "{{ 1 is boolean }}{{ true is true }}{{ 1 is true }}{{ false is false }}"
       "{{ 0 is false }}{{ (1, 2) is sequence }}{{ map.items() is sequence }}"},
      {"value tests",
       "{{ n is eq 7 }}{{ n is equalto 7.0 }}{{ n is ne 7 }}{{ n is not eq 7 }}{{ 2 is in xs }}"
       "{{ 'a' is in 'cat' }}{{ n is odd }}{{ n is even }}{{ 9 is divisibleby 3 }}"
       "{{ 9 is divisibleby(4) }}{{ 3.0 is odd }}{{ true is odd }}{{ -3 is odd }}"
       "{{ 'b' is in map }}"},
      {"tests on conversation fields",
       "{% for m in messages %}{% if m.content is string %}s{% elif m.content is none %}n"
       "{% endif %}{% if m.tool_calls is defined and m.tool_calls is iterable %}t{% endif %}"
       "{% if m.tool_call_id is not defined %}-{% endif %}{% endfor %}"},
      // Methods.
      {"strip",
       "[{{ text.strip() }}][{{ 'xxhixx'.strip('x') }}][{{ 'xxhi'.lstrip('x') }}]"
       "[{{ 'hi  '.rstrip() }}][{{ '\\u00a0 hi\\u2003'.strip() }}][{{ 'abcba'.strip('ab') }}]"
       "[{{ ' x '.strip(none) }}]"},
      {"split", "{{ ' a  b c '.split() }}{{ 'a,b,,c'.split(',') }}{{ 'a,b,c'.split(',', 1) }}"
                "{{ 'a b c'.split(none, 1) }}{{ 'aXbXc'.split('X', maxsplit=1) }}"
                "{{ 'x</think>y'.split('</think>')[-1] }}{{ ''.split() }}{{ ''.split(',') }}"
                "{{ '  a b  '.split(none, 1) }}"},
      {"startswith and endswith",
       "{{ 'abc'.startswith('ab') }}{{ 'abc'.endswith('bc') }}{{ 'abc'.startswith(('x', 'a')) }}"
       "{{ 'abc'.startswith('b', 1) }}{{ 'abc'.endswith('b', 0, 2) }}"
       "{{ 'héllo'.startswith('é', 1) }}{{ 'abc'.endswith(('x', 'y')) }}"},
      {"case methods",
       "{{ 'ab'.upper() }}{{ 'AB'.lower() }}{{ \"hello wORLD-foo it's ǆa ßa\".title() }}"
       "{{ 'ΑΣ ΑΣΑ'.lower() }}{{ 'ΑΣ'.title() }}{{ 'ΣA'.title() }}"},
      {"replace, count and find",
       "{{ 'aaa'.replace('a', 'b', 2) }}{{ 'ab'.replace('', '-') }}{{ 'banana'.count('an') }}"
       "{{ 'banana'.count('') }}{{ 'banana'.count('a', 2) }}{{ 'banana'.count('a', -3, -1) }}|"
       "{{ 'banana'.find('na') }}{{ 'banana'.find('x') }}{{ 'banana'.find('') }}"
       "{{ 'banana'.find('', 7) }}{{ 'banana'.find('a', 2, 4) }}{{ 'héllo'.find('l') }}"
       "{{ 'banana'.count('', 7) }}{{ 'banana'.find('', 6) }}"},
      {"mapping methods",
       "{{ map.get('b') }}|{{ map.get('zz') }}|{{ map.get('zz', 9) }}|{{ map.keys() | list }}|"
       "{{ map.values() | list }}|{% for k, v in map.items() %}{{ k }}={{ v }};{% endfor %}|"
       "{{ 'b' in map.keys() }}|{{ map.keys() | length }}|{{ map.items() | first }}|"
       "{{ map.keys() }}|{{ map.items() }}|{{ map.values() }}"},
      {"a method beside a key of its name",
       "{% for t in tools or [] %}{{ t.function.parameters.properties.tags.items is defined }}"
       "{{ t.function.parameters.properties.tags['items'] }}{% endfor %}"},
      // Globals.
      {"range",
       "{{ range(3) | list }}{{ range(1, 10, 3) | list }}{{ range(3)[1] }}{{ range(3) | length }}"
       "{{ range(2, 9, 3) }}{{ range(10)[::3] }}{{ range(5)[1:3] }}{{ range(3) | last }}"
       "{{ 1 in range(3) }}{{ range(-3) }}{{ range(5, 0, -2) | list }}{{ range(3) == range(3) }}"
       "{% for i in range(messages | length) %}{{ i }}{% endfor %}"},
      {"namespace",
       "{% set ns = namespace(n=0, seen=[]) %}{% for m in messages %}{% set ns.n = ns.n + 1 %}"
       "{% set ns.seen = ns.seen + [m.role] %}{% endfor %}{{ ns.n }}{{ ns.seen }}{{ ns }}"
       "{{ ns.missing }}{{ namespace({'a': 1}, b=2) }}"},
      {"strftime_now",
       "{{ strftime_now('%Y') }}|{{ strftime_now('%B %Y') }}|{{ strftime_now('%z%Z') }}|"},
      // Loops.
      // The neighbours are guarded: the reference refuses an attribute of the undefined next
      // item on the last pass.
      {"loop attributes",
       "{% for m in messages %}{{ loop.index }},{{ loop.index0 }},{{ loop.revindex }},"
       "{{ loop.revindex0 }},{{ loop.first }},{{ loop.last }},{{ loop.length }},"
       "{{ loop.previtem.role if loop.previtem is defined else '-' }}>"
       "{{ loop.nextitem.role if loop.nextitem is defined else '-' }};{% endfor %}|"
       "{% for w in words %}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.previtem }}"
       "{{ loop.nextitem is defined }};{% endfor %}"},
      {"loop attributes of a filtered loop",
       "{% for x in xs if x > 1 %}{{ loop.index }}/{{ loop.length }}:{{ loop.previtem }}>"
       "{{ loop.nextitem }};{% endfor %}|{% for x in [7] %}{{ loop }}{% endfor %}"},
      {"break and continue",
       "{% for m in messages %}{% if m.role == 'assistant' %}{% break %}{% endif %}{{ m.role }};"
       "{% endfor %}|{% for m in messages %}{% if loop.first %}{% continue %}{% endif %}"
       "{{ m.role }};{% endfor %}"},
      {"break and continue in nested loops",
       "{% for x in xs %}{% for y in xs %}{% if y == 1 %}{% break %}{% endif %}{{ x }}{{ y }} "
       "{% endfor %}{% if x == 1 %}{% continue %}{% endif %}/{% endfor %}"},
      {"break out of a filter block and a loop else",
       "{% for x in xs %}{% filter upper %}a{% if x == 1 %}{% break %}{% endif %}b{% endfilter %}"
       "{% endfor %}|{% for x in xs %}{% break %}{% else %}empty{% endfor %}|"
       "{% for x in [] %}{% else %}empty{% endfor %}|{% for x in xs if false %}{% else %}none"
       "{% endfor %}"},
      {"loop scope",
       "{% set c = 0 %}{% for m in messages %}{% set c = c + 1 %}{{ c }}{% endfor %}|{{ c }}|"
       "{% for x in xs %}{% if loop.first %}{% set y = 5 %}{% endif %}{{ y }};{% endfor %}"},
      {"loops over mappings, strings and pairs",
       "{% for key in map %}{{ key }}{% endfor %}|{% for c in 'héé' %}[{{ c }}]{% endfor %}|"
       "{% for a, b in [[1, 2], 'xy'] %}{{ a }}{{ b }};{% endfor %}"},
      // Blocks.
      {"call blocks",
       "{% macro box(title) %}[{{ title }}: {{ caller() }}]{% endmacro %}{% for m in messages %}"
       "{% call box(m.role) %}{{ m.content }} #{{ loop.index }}{% endcall %}{% endfor %}"},
      {"call blocks with arguments",
       "{% macro each(items) %}{% for i in items %}{{ caller(i, loop.index) }}{% endfor %}"
       "{% endmacro %}{% call(item, n) each(words) %}{{ n }}={{ item }};{% endcall %}|"
       "{% macro twice() %}{{ caller() }}{{ caller() }}{% endmacro %}{% call twice() %}x"
       "{% endcall %}|{% macro k(t) %}<{{ caller(t) }}>{% endmacro %}"
       "{% call(a, b='z') k('q') %}{{ a }}{{ b }}{% endcall %}"},
      {"filter blocks",
       "{% filter upper %}{{ messages | map(attribute='role') | join(',') }}{% endfilter %}|"
       "{% filter trim | replace('a', 'b') %}  aaa  {% endfilter %}|"
       "{% filter indent(2, true) %}x\ny{% endfilter %}"},
      {"block set", "{% set greeting %}Hello {{ words[0] }}{% endset %}[{{ greeting }}]|"
                    "{% set y | trim %}  a  {% endset %}[{{ y }}]|"
                    "{% set turns %}{% for m in messages %}{{ m.role }} {% endfor %}{% endset %}"
                    "{{ turns | trim | length }}"},
      {"macros",
       "{% macro turn(role, text='none given', end='.') %}<{{ role }}>{{ text }}{{ end }}"
       "{% endmacro %}{{ turn('a') }}{{ turn('b', 'hi') }}{{ turn('c', end='!') }}|"
       "{% macro f(a, b=a) %}{{ a }}{{ b }}{% endmacro %}{{ f(1) }}{{ f(1, 2) }}{{ f(b=3, a=4) }}|"
       "{% for m in messages %}{% macro g() %}{{ m.role }}{% endmacro %}{{ g() }}{% endfor %}|"
       "{% macro late() %}{{ after }}{% endmacro %}{{ late() }}{% set after = 2 %}{{ late() }}|"
       "{% macro m() %}{% endmacro %}{{ m }}"},
      // Operators and expressions.
      {"power", "{{ 2 ** 10 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ 2 ** -1 }} {{ 2.0 ** 0.5 }} "
                "{{ 0 ** 0 }} {{ (messages | length) ** 2 }} {{ 2 ** 3 | abs }}"},
      {"floor division and modulo",
       "{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 1 // 0.1 }} "
       "{{ -7.5 // 2 }} {{ 7.5 % -2 }} {{ 0.0 % -1 }} {{ 5.5 // 1 }} {{ -0.0 }}"},
      {"concatenation", "{{ 'a' ~ 1.0 ~ none ~ true ~ [1] ~ missing }}{{ 1 ~ 2 }}"
                        "{% for m in messages %}{{ m.role ~ ':' ~ loop.index }} {% endfor %}"},
      {"slices with a step",
       "{{ words[::-1] }}{{ words[::2] }}{{ 'héllo'[1:4:2] }}{{ words[-2:] }}"
       "{{ messages[::-1] | map(attribute='role') | list }}{{ xs[5:] }}{{ 'abc'[::-1] }}"
       "{{ (1, 2, 3)[1:] }}{{ words[1:-1] }}{{ words[10:0:-1] }}{{ xs[-10:] }}"},
      {"is not",
       "{{ n is not none }}{{ missing is not defined }}{{ n is not odd }}{{ n is not in xs }}"},
      {"not in", "{{ 2 not in xs }}{{ 'z' not in 'abc' }}{{ 'b' not in map }}"
                 "{% for m in messages if m.role not in ['system'] %}{{ m.role }}{% endfor %}"},
      {"indexing", "{{ words[0] }}{{ words[-1] }}{{ 'héllo'[-1] }}{{ map['a']['nested'][2] }}"
                   "{{ map.a.nested.0 }}{{ words[10] is defined }}{{ xs[1.5] is defined }}"
                   "{{ 'abc'.nothing is defined }}{{ none.anything is defined }}"},
      {"printing values",
       "{{ none }}|{{ true }}|{{ [1, 'a', none, false] }}|{{ {'k': 'v', 'q': \"it's\"} }}|"
       "{{ 1.0 }}|{{ 1e16 }}|{{ 1e15 }}|{{ 1e-5 }}|{{ 0.0001 }}|{{ undefined_name }}|"
       "{{ [missing] }}|{{ ['\\t\\x00\\x1f', \"a'b\", 'a\"b', \"a'\\\"b\"] }}|{{ {'k\\n': 'é'} }}|"
       "{{ ['\\xa0\\u200b\\u2028é\\x7f\\U0001F389'] }}|{{ (1,) }}{{ () }}|{{ map.keys() }}"},
      {"comparisons",
       "{{ 1 < 2 < 3 }}{{ 3 > 2 > 2 }}{{ (1, 2) < (1, 3) }}{{ [1, 2] < [1, 3] }}{{ 'B' < 'a' }}"
       "{{ none == 0 }}{{ 0 == false }}{{ [1] == [1.0] }}{{ {'a': 1} == {'a': 1.0} }}"
       "{{ (1, 2) == [1, 2] }}{{ missing == missing }}{{ missing == none }}{{ 'é' > 'z' }}"},
      {"logic and conditionals",
       "{{ 0 or 'x' }} {{ 'a' and 'b' }} {{ not [] }} {{ '' or [] }} "
       "{% if n > 10 %}big{% elif n > 5 %}medium{% else %}small{% endif %}"
       "{{ ' yes' if n is odd else ' no' }}{{ ' hidden' if false }}."},
      {"whitespace control",
       "<a>\n  {% if true %}\n    kept\n  {% endif %}\n<b>   {%- if true -%}   tight   {%- endif "
       "%}\n<c>{%+ if true %}plus{% endif +%}\nafter\n  {{- ' left' }}\n{# a comment #}\nend\n"},
      {"strings with escapes", "{{ 'it\\'s' }}|{{ \"a\\tb\" }}|{{ 'caf\\u00e9' }}|{{ 'x' 'y' }}"},
      // Failures both engines report.
      {"a generator has no length", "{{ xs | select('odd') | length }}", true},
      {"a generator cannot be read backwards", "{{ xs | select('odd') | last }}", true},
      {"an infinite number as an integer", "{{ 'inf' | int }}", true},
      {"unhashable items", "{{ [[1], [1]] | unique | list }}", true},
      {"mixed types sorted", "{{ [1, 'a'] | sort }}", true},
      {"a zero range step", "{{ range(1, 2, 0) }}", true},
      {"a range too long for the sandbox", "{{ range(100001) | length }}", true},
      {"zero to a negative power", "{{ 0 ** -1 }}", true},
      {"a float power that overflows", "{{ 2.0 ** 10000 }}", true},
      {"division by zero", "{{ 7 // 0 }}", true},
      {"a keyword where the method takes none", "{{ 'x'.strip(chars='x') }}", true},
      {"a call block on a macro that never calls caller",
       "{% macro n() %}x{% endmacro %}{% call n() %}b{% endcall %}", true},
      {"break outside a loop", "{% break %}", true},
      {"break in a macro inside a loop",
       "{% for x in xs %}{% macro q() %}{% break %}{% endmacro %}{% endfor %}", true},
      {"first of a number", "{{ 5 | first }}", true},
      {"indent of a number", "{{ 3 | indent }}", true},
      {"startswith of a list", "{{ 'abc'.startswith(['a']) }}", true},
      {"round by an unknown method", "{{ 2.5 | round(method='x') }}", true},
      {"too many macro arguments", "{% macro f(a) %}{% endmacro %}{{ f(1, 2) }}", true},
      {"an unknown macro keyword", "{% macro f(a) %}{% endmacro %}{{ f(z=1) }}", true},
      {"an attribute of an undefined value", "{{ missing.role }}", true},
      {"unpacking too many values", "{% for a, b in [[1, 2, 3]] %}{% endfor %}", true},
      {"an unknown test in select", "{{ xs | select('nosuchtest') | list }}", true},
      {"a loop target named loop", "{% for loop in xs %}{% endfor %}", true},
  };
}

TEST(ChatTemplateTests, RendersAsTheReferenceEngineDoes) {
  const auto cases = referenceCases();
  const auto contexts = conversations();
  // Pairs a source with its contexts. The position in this list is the only link between a case
  // and its results, so both groups of cases have to be read back in the order they are added
  // here.
  std::vector<std::pair<std::string, std::vector<json>>> input;
  for (const auto &c : cases) {
    // A fresh copy of every context for each case, since the vector is moved into the input.
    std::vector<json> all;
    for (const auto &context : contexts)
      all.push_back(context.second);
    input.emplace_back(c.source, std::move(all));
  }
  // Appended after the reference cases, each with its one context. The results for hand-worked
  // case i are therefore at cases.size() + i and have a single entry.
  for (const auto &c : handWorkedCases())
    input.push_back({c.source, {c.context}});
  std::string reason;
  const auto reference = renderWithJinja(input, reason);
  // GTEST_SKIP returns from the test, so the optional is not read below when it is empty.
  if (!reference)
    GTEST_SKIP() << reason << "; the comparison with the reference engine did not run";
  // Fatal, because the loops below index the results by the position of the input.
  ASSERT_EQ(reference->size(), input.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto &theirs = (*reference)[i];
    // A case that only fails shows nothing of the construct it names, unless failing is its
    // point.
    const bool anyRendered = std::any_of(theirs.begin(), theirs.end(), [](const auto &t) {
      // A rendering counts when it has neither prefix of the script's failures. A case whose real
      // output began with one of them would be taken for a failure.
      return t.rfind("error: ", 0) != 0 && t.rfind("raised: ", 0) != 0;
    });
    // Catches a typing mistake in a source: both engines would refuse it on every conversation and
    // the comparison below would pass without having tested the construct. The first result is
    // printed because it usually holds the reason.
    EXPECT_EQ(anyRendered, !cases[i].fails) << theirs.front();
    for (std::size_t k = 0; k < contexts.size(); ++k) {
      SCOPED_TRACE(contexts[k].first);
      // Matched by context index, as the script renders the contexts in the order they were sent.
      expectSameAsReference(renderOrError(cases[i].source, contexts[k].second), theirs[k]);
    }
  }
  // The hand-worked results are the reference's too.
  const auto handWorked = handWorkedCases();
  for (std::size_t i = 0; i < handWorked.size(); ++i) {
    SCOPED_TRACE(handWorked[i].name);
    // Compares the expected text itself, not a new rendering. Together with the test that renders
    // these cases, it ties the hand-worked text to both engines.
    expectSameAsReference(handWorked[i].expected, (*reference)[cases.size() + i][0]);
  }
}

// ---- Refusals

TEST(ChatTemplateTests, RefusesConstructsOutsideTheSubsetByName) {
  // The message is a part to be found in the error, not the whole of it, so rows can leave out the
  // line number or wording that is not their point.
  struct Case {
    const char *name;
    std::string source;
    std::string message;
  };
  // These are not sent to the reference, because several of them, such as `include`, `with` and
  // `raw`, are valid Jinja that this engine refuses on purpose. The two rows with characters
  // outside ASCII check that the error quotes the whole character: U+2018 takes three bytes in
  // UTF-8 and U+1F389 four, and quoting the first byte alone would give broken text.
  const Case cases[] = {
      {"include", "{% include 'other.jinja' %}", "unsupported tag 'include'"},
      {"import", "{% import 'macros' as m %}", "unsupported tag 'import'"},
      {"extends", "{% extends 'base' %}", "unsupported tag 'extends'"},
      {"with block", "{% with a = 1 %}{{ a }}{% endwith %}", "unsupported tag 'with'"},
      {"raw block", "{% raw %}x{% endraw %}", "unsupported tag 'raw'"},
      {"a filter outside the subset", "{{ 'x' | safe }}", "unsupported filter 'safe'"},
      {"a test outside the subset", "{{ 1 is sameas 1 }}", "unsupported test 'sameas'"},
      {"a string's class", "{{ ''.__class__ }}", "unsupported method '__class__' of a string"},
      {"a list's method", "{{ [1].append }}", "unsupported attribute 'append' of a 'list'"},
      {"a method outside the subset", "{{ 'x'.format(1) }}", "unsupported method 'format'"},
      {"a mapping's changing method", "{{ {'a': 1}.pop('a') }}",
       "unsupported method 'pop' of a mapping"},
      {"a global outside the subset", "{{ dict(a=1) }}", "'dict' is undefined"},
      {"a loop method outside the subset",
       "{% for x in xs %}{{ loop.cycle('a', 'b') }}{% endfor %}",
       "unsupported attribute 'cycle' of the loop"},
      {"string formatting", "{{ '%s' % 'x' }}", "formatting a string with '%'"},
      {"a list repeated", "{{ [1] * 2 }}", "unsupported operand types for *: 'list' and 'int'"},
      {"tojson's first argument by position", "{{ xs | tojson(2) }}", "tojson(indent=2)"},
      {"a generator printed", "{{ xs | select('odd') }}", "a generator cannot be printed"},
      {"a namespace in a list", "{% set ns = namespace() %}{{ [ns] }}",
       "a namespace cannot be put inside a list"},
      {"a namespace in a namespace",
       "{% set ns = namespace() %}{% set other = namespace() %}{% set ns.x = other %}",
       "a namespace cannot be put inside"},
      {"a macro used after its loop",
       "{% set ns = namespace(f=none) %}{% for x in xs %}{% macro g() %}{{ x }}{% endmacro %}"
       "{% set ns.f = g %}{% endfor %}{{ ns.f() }}",
       "is called after the block that defined it has ended"},
      {"an attribute of nothing", "{{ missing.content }}", "'missing' is undefined"},
      {"break outside a loop", "{% break %}", "'break' outside a loop"},
      {"continue in a macro",
       "{% for x in xs %}{% macro m() %}{% continue %}{% endmacro %}{% endfor %}",
       "'continue' outside a loop"},
      {"a call block without a call", "{% call m %}x{% endcall %}", "a call block needs a call"},
      {"an unclosed block", "{% if true %}x", "missing 'endif'"},
      {"an unclosed call block", "{% call m() %}x", "missing 'endcall'"},
      {"a stray end", "x{% endfor %}", "unexpected 'endfor'"},
      {"an unclosed expression", "{{ 1 + ", "not closed"},
      {"a bad character", "{{ 1 ; 2 }}", "unexpected character ';'"},
      {"a bad character outside ASCII", "x\n{{ \u2018hi\u2019 }}",
       "line 2: unexpected character '\u2018'"},
      {"a bad character of four bytes", "{{ 1 \U0001F389 }}", "unexpected character '\U0001F389'"},
      {"recursive loops", "{% for x in xs recursive %}{% endfor %}", "'recursive'"},
      {"a loop target named loop", "{% for x, loop in [[1, 2]] %}{% endfor %}",
       "cannot assign to its own 'loop'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // One item in `xs` is enough to run a loop's body, which rows such as the `loop.cycle` one
    // need: their error appears while rendering and not while parsing.
    const std::string result = renderOrError(c.source, {{"xs", {1}}});
    // Checked apart from the message, so that a template which merely printed the words would not
    // count as refused.
    EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
    EXPECT_NE(result.find(c.message), std::string::npos) << result;
  }
}

// ---- Limits

struct LimitCase {
  const char *name;
  std::string source;
  // A part of the expected error. It usually names the limit and its value, which shows that the
  // intended limit stopped the template and not another one.
  std::string message;
};

// Passes when the message appears anywhere in the result. The trace is set here, so callers need
// not name the case themselves.
void expectRefused(const LimitCase &c, const json &context, const ChatTemplate::Limits &limits) {
  SCOPED_TRACE(c.name);
  const std::string result = renderOrError(c.source, context, limits);
  // Shortened because a template that was not stopped could have printed many kilobytes.
  EXPECT_NE(result.find(c.message), std::string::npos) << result.substr(0, 200);
}

// Joins copies of a piece of source, to build chains and nestings of a chosen length. Zero or
// fewer times gives an empty string.
std::string repeated(const std::string &piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(ChatTemplateTests, StopsRunawayTemplatesAtTheirLimits) {
  // Each limit is set low enough to be reached quickly, yet the values are far enough apart that
  // every row runs into the one it names.
  ChatTemplate::Limits small;
  small.templateBytes = 4096;
  // Equals 65536, the number the messages quote. The limit applies to texts built along the way as
  // well as to the output.
  small.outputBytes = 64 * 1024;
  small.steps = 100'000;
  // Chains of 40 operators, filters or attributes and 20 nested blocks all lie past this, so they
  // are refused though none of them involves a macro.
  small.depth = 16;
  json many = json::array();
  // With 200 items, three nested loops would make 200^3 = 8,000,000 passes against 100,000 steps,
  // and two are enough to print too much.
  for (int i = 0; i < 200; ++i)
    many.push_back(i);
  const json context = {{"xs", many}, {"s", "abcdefgh"}};
  // How some rows reach their limit: a one-byte text doubled on every pass has 2^16 = 65536 bytes
  // after 16 passes and goes over on the 17th. The list doubled in the same way is stopped by
  // steps, because copying its items counts as work. The long output writes 8 bytes at a time and
  // is full after 8,192 writes, well before its 40,000 passes are done. For the largest repeat
  // count the size is 2 * (2^63 - 1), which would come out as -2 in signed 64-bit arithmetic and
  // must not be taken for a small one.
  const LimitCase cases[] = {
      {"a macro calling itself", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
       "nests too deep (more than 16 levels)"},
      {"a call block calling itself",
       "{% macro f() %}{% call f() %}{{ caller() }}{% endcall %}{% endmacro %}{{ f() }}",
       "nests too deep (more than 16 levels)"},
      {"nested loops",
       "{% for a in xs %}{% for b in xs %}{% for c in xs %}{% endfor %}"
       "{% endfor %}{% endfor %}",
       "ran more than 100000 steps"},
      {"a doubling text",
       "{% set ns = namespace(s='x') %}{% for a in xs %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       "built a text larger than 65536 bytes"},
      {"a growing list",
       "{% set ns = namespace(l=[1]) %}{% for a in xs %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
       "ran more than 100000 steps"},
      {"a long output", "{% for a in xs %}{% for b in xs %}{{ s }}{% endfor %}{% endfor %}",
       "output passes 65536 bytes"},
      {"a repeated text", "{{ s * 100000 }}", "built a text larger than 65536 bytes"},
      // Refused before anything is allocated for them.
      {"a text repeated 10^11 times", "{{ 'x' * 100000000000 }}",
       "built a text larger than 65536 bytes"},
      {"a text repeated the largest number of times", "{{ 9223372036854775807 * 'ab' }}",
       "built a text larger than 65536 bytes"},
      {"deep parentheses",
       std::string("{{ ") + std::string(40, '(') + "1" + std::string(40, ')') + " }}",
       "nests too deep (more than 16 levels)"},
      {"a long chain of operators", "{{ 1" + repeated(" + 1", 40) + " }}",
       "nests too deep (more than 16 levels)"},
      {"a long chain of filters", "{{ s" + repeated(" | trim", 40) + " }}",
       "nests too deep (more than 16 levels)"},
      {"a long chain of attributes", "{{ s" + repeated(".a", 40) + " }}",
       "nests too deep (more than 16 levels)"},
      {"deep blocks", repeated("{% if true %}", 20) + repeated("{% endif %}", 20),
       "nests too deep (more than 16 levels)"},
      {"a deep list literal", "{{ " + repeated("[", 20) + repeated("]", 20) + " }}",
       "nests too deep (more than 16 levels)"},
      {"a large template", std::string(5000, 'x'), "larger than 4096 bytes"},
  };
  for (const auto &c : cases)
    expectRefused(c, context, small);
}

// A value nested past the limit is refused where it is made, so that no walk over it (printing,
// JSON, comparing, membership, unique, sort, text) ever descends that far.
TEST(ChatTemplateTests, RefusesValuesNestedTooDeepWhateverWalksThem) {
  // Wraps the value in one more list on every pass. The limit is 64 levels, so the loop ends in an
  // error after a few dozen of its 50,000 passes. Were the check left to the code that walks a
  // value, the full nesting would be built and handed to the expression that follows.
  const std::string build = "{% set ns = namespace(d=[]) %}{% for c in 'x' * 50000 %}"
                            "{% set ns.d = [ns.d] %}{% endfor %}";
  // The rows differ in the walk that follows, or in how the nesting is made. Batching needs no
  // literal at all: batch(1) turns [1] into [[1]], then into [[[1]]], one level a pass, so values
  // made by filters have to be checked as well.
  const LimitCase cases[] = {
      {"printed", build + "{{ ns.d }}", "a value nests too deep (more than 64 levels)"},
      {"as JSON", build + "{{ ns.d | tojson }}", "a value nests too deep"},
      {"compared", build + "{{ ns.d == ns.d }}", "a value nests too deep"},
      {"searched", build + "{{ ns.d in [ns.d] }}", "a value nests too deep"},
      {"made unique", build + "{{ [ns.d] | unique | list }}", "a value nests too deep"},
      {"sorted", build + "{{ [ns.d, ns.d] | sort }}", "a value nests too deep"},
      {"as text", build + "{{ ns.d | string }}", "a value nests too deep"},
      {"in a mapping",
       "{% set ns = namespace(d={}) %}{% for c in 'x' * 50000 %}{% set ns.d = {'k': ns.d} %}"
       "{% endfor %}",
       "a value nests too deep"},
      {"in a tuple",
       "{% set ns = namespace(d=()) %}{% for c in 'x' * 50000 %}{% set ns.d = (ns.d,) %}"
       "{% endfor %}",
       "a value nests too deep"},
      {"by batches",
       "{% set ns = namespace(d=[1]) %}{% for c in 'x' * 50000 %}"
       "{% set ns.d = ns.d | batch(1) | list %}{% endfor %}",
       "a value nests too deep"},
  };
  // Default limits, which is where the 64 levels in the first message come from.
  for (const auto &c : cases)
    expectRefused(c, json::object(), {});
}

// The context comes from the caller: text that is not UTF-8 would be decoded past its end, and a
// value nested past the limit walked past the stack, so both are refused as the context is read.
TEST(ChatTemplateTests, RefusesAContextItCannotRead) {
  // Wraps a text as the content of a single user turn, so a row only has to give the bytes it is
  // about.
  const auto say = [](std::string content) {
    return json{{"messages", {{{"role", "user"}, {"content", std::move(content)}}}}};
  };
  struct Case {
    const char *name;
    json context;
    std::string message;
  };
  // What the byte rows hold: C3 begins a two-byte sequence that never ends, ED A0 80 would decode
  // to U+D800, C0 AF is a two-byte spelling of "/", and F4 90 80 80 would be U+110000. The stray
  // byte is written as two string literals because "\x80b" would be read as one longer hex escape.
  // A mapping's keys are checked like its texts.
  const Case cases[] = {
      {"a sequence cut off at the end", say("caf\xC3"), "a text is not valid UTF-8"},
      {"a surrogate", say("\xED\xA0\x80"), "a text is not valid UTF-8"},
      {"an overlong form", say("\xC0\xAF"), "a text is not valid UTF-8"},
      {"a stray continuation byte",
       say("a\x80"
           "b"),
       "a text is not valid UTF-8"},
      {"past U+10FFFF", say("\xF4\x90\x80\x80"), "a text is not valid UTF-8"},
      {"a key", json{{"messages", {{{"r\xFFle", "user"}}}}}, "a text is not valid UTF-8"},
      // Parsed whole: copying a JSON value that deep would overflow the test's own stack.
      {"nested 100,000 deep",
       json::parse("{\"messages\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
       "a value nests too deep"},
  };
  // Taken by reference on purpose: copying the deeply nested row would recurse through all of its
  // levels.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Asks for a length, which counts characters and so has to decode the text. The valid text at
    // the end of the test gives 9: five letters, two spaces, the emoji and U+10FFFF.
    const std::string result = renderOrError("{{ messages[0].content | length }}", c.context);
    // The prefix shows that the refusal came while the context was being read, before the template
    // had a chance to use it.
    EXPECT_EQ(result.rfind("error: chat template context: ", 0), 0u) << result;
    EXPECT_NE(result.find(c.message), std::string::npos) << result;
  }
  // Text that is valid, however far from ASCII, is read as it is.
  EXPECT_EQ(renderOrError("{{ messages[0].content | length }}", say("Grüße 🎉 \xF4\x8F\xBF\xBF")),
            "9");
}

// Statements are cheap to count and easy to keep few; the work behind them is what a step
// pays for, so each of these stops though it runs a handful of statements.
TEST(ChatTemplateTests, CountsWorkNotStatements) {
  ChatTemplate::Limits limits;
  limits.steps = 100'000;
  // The text is twice as long as the step limit, so going through it once is too much. The list
  // has 60,000 items and could be passed over once within the limit, but not sorted or read
  // several times.
  const json context = {{"long", std::string(200'000, 'a')},
                        {"many", json(std::vector<int>(60'000, 1))}};
  // Each source has only a few statements, so counting statements would let all of them through.
  // Three rounds of `unique` look at 3 * 60,000 = 180,000 items, and a hundred comparisons of the
  // list at up to 6,000,000, all against 100,000 steps.
  const LimitCase cases[] = {
      {"the characters of a long text", "{{ long | list | length }}", "ran more than"},
      {"a loop over a long text", "{% for c in long %}{% endfor %}", "ran more than"},
      {"a nested loop over a long text",
       "{% for a in long %}{% for b in long %}{% endfor %}{% endfor %}", "ran more than"},
      {"sorting a long list", "{{ many | sort | length }}", "ran more than"},
      {"a long list made unique again and again",
       "{% for i in range(3) %}{{ many | unique | list | length }}{% endfor %}", "ran more than"},
      {"splitting a long text into many pieces",
       "{{ (long | replace('a', 'a,')).split(',') | length }}", "ran more than"},
      {"searching a long text again and again",
       "{% for i in range(2000) %}{{ long.find('b') }}{% endfor %}", "ran more than"},
      {"a long text cased again and again",
       "{% for i in range(100) %}{{ (long | title) | length }}{% endfor %}", "ran more than"},
      {"comparing long lists again and again",
       "{% for i in range(100) %}{{ many == many }}{% endfor %}", "ran more than"},
  };
  for (const auto &c : cases)
    expectRefused(c, context, limits);

  // Each piece of a split is an item made and stored: 16,000 pieces pass the limit, 8,000 not.
  expectRefused({"splitting into 16,000 pieces", "{{ s.split(',') | length }}", "ran more than"},
                {{"s", std::string(15'999, ',')}}, limits);
  // 7,999 commas make 8,000 pieces. Together with the refusal of 16,000 pieces just before, this
  // brackets the cost of one piece: more than about 6 steps and no more than 12.5. A change to
  // what an item costs can move this boundary.
  EXPECT_EQ(renderOrError("{{ s.split(',') | length }}", {{"s", std::string(7'999, ',')}}, limits),
            "8000");

  // The nested loop of a million characters is refused by the default limits too.
  expectRefused({"a nested loop over a million characters",
                 "{% set s = 'x' * 1000000 %}{% for a in s %}{% for b in s %}{% endfor %}"
                 "{% endfor %}",
                 "ran more than 2000000 steps"},
                json::object(), {});
}

TEST(ChatTemplateTests, TheLimitsLeaveALongPassageWhole) {
  // A passage of half a mebibyte goes through the default limits unchanged.
  std::string passage;
  // Adds whole sentences until the size is reached, so the passage ends in a space. That also
  // shows that the content is not trimmed on its way through.
  while (passage.size() < 512 * 1024)
    passage += "The host asks the guest what changed over the years. ";
  const json context = {{"messages", {{{"role", "user"}, {"content", passage}}}},
                        {"add_generation_prompt", true}};
  // Calls the template directly, so a refusal escapes as an exception and fails the test with its
  // own message instead of a failed search.
  const std::string text = ChatTemplate(test::chatMLTemplate()).render(context);
  // Searches for the complete passage between its markers: a text cut short or altered in any
  // place would not be found.
  EXPECT_NE(text.find("<|im_start|>user\n" + passage + "<|im_end|>"), std::string::npos);
}

// Templates that nest as deep as the limits allow: macros calling macros (or call blocks their
// bodies) dozens deep, each call at the bottom of a 50-link chain that is evaluated around it.
// Within the depth limit, yet deep enough to pass a small stack.
std::vector<LimitCase> deepButAllowedTemplates() {
  // The first template goes from f(0) to f(60), 61 calls deep, just inside the limit of 64, with
  // 50 filters waiting around each inner call. The second goes through 31 macros, f(0) to f(30),
  // and then back out through 31 call block bodies, 62 levels in all. Both print "done" when there
  // is stack enough.
  return {
      {"macros calling macros under long chains of filters",
       "{% macro f(n) %}{% if n < 60 %}{{ f(n + 1)" + repeated(" | trim", 50) +
           " }}{% endif %}{% endmacro %}{{ f(0) }}done",
       "nests too deep"},
      // The innermost macro calls back through every call block's body, each calling the
      // caller of its macro (kept as `outer`: a body's own `caller` is undefined).
      {"call blocks inside call blocks under long chains of operators",
       "{% macro f(n) %}{% if n < 30 %}{% set outer = caller %}{% call f(n + 1) %}{{ outer()" +
           repeated(" ~ ''", 50) +
           " }}{% endcall %}{% else %}{{ caller() }}{% endif %}{% endmacro %}"
           "{% call f(0) %}done{% endcall %}",
       "nests too deep"},
  };
}

// Runs `work` on a thread with a stack of `bytes` and waits for it.
void onThreadWithStack(std::size_t bytes, const std::function<void()> &work) {
  // Uses pthreads directly because std::thread and std::jthread offer no way to choose the stack
  // size.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // Fails for a size below the system's minimum. The assertion then leaves this function without
  // having run the work, so a caller has to check that its results exist.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  // A copy on the heap, since a thread's entry point receives a single raw pointer. The new thread
  // takes ownership of it.
  auto *task = new std::function<void()>(work);
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void *argument) -> void * {
                  // Owns the copy from here on, so it is freed when the thread's function ends.
                  std::unique_ptr<std::function<void()>> own(
                      static_cast<std::function<void()> *>(argument));
                  (*own)();
                  return nullptr;
                },
                task),
            0);
  // The attributes are needed only while the thread is being created, so they can go before it has
  // finished.
  pthread_attr_destroy(&attributes);
  // Waiting is essential: the work refers to the caller's locals, which have to outlive the
  // thread, and the caller reads the results as soon as this returns.
  pthread_join(thread, nullptr);
}

// AddressSanitizer puts guard zones around every frame's objects: the same nesting takes several
// times the stack.
#if defined(__SANITIZE_ADDRESS__)
#define VKL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set by this nested check for compilers that report the sanitizer through __has_feature. It is
// nested because a preprocessor without that feature could not parse the call, even after a
// `defined` test on the same line.
#define VKL_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(VKL_ADDRESS_SANITIZER)
// Makes the ample stack 4 * 8 = 32 MiB, so the deep templates still render in a sanitized build.
// The small stack is not scaled, as it is meant to be too small.
constexpr std::size_t kFrameGrowth = 4;
#else
constexpr std::size_t kFrameGrowth = 1;
#endif

// The runner and the worker render on threads of their own (a std::jthread each, whose stack
// is what `ulimit -s` gives, 2 MiB when that is unlimited): a hostile template fails there with
// an error, never by overflowing the thread's stack, however small.
TEST(ChatTemplateTests, StaysWithinTheStackOfTheThreadThatRenders) {
  // Stopped by the limit on nested values, which does not depend on the stack, so the same error
  // is expected on every thread.
  const std::string deepValue = "{% set ns = namespace(d=[]) %}{% for c in 'x' * 50000 %}"
                                "{% set ns.d = [ns.d] %}{% endfor %}{{ ns.d | tojson }}";
  // 60,000 additions come to about 240 KB of source. A parser or evaluator that went one call
  // deeper for each operator without checking would run off any of these stacks.
  const std::string longChain = "{{ 1" + repeated(" + 1", 60'000) + " }}";
  // What to expect of the deep but allowed templates on a thread: that they render, that they are
  // refused, or either of the two.
  enum class Room { ample, small, theThreadsOwn };
  struct Thread {
    const char *name;
    std::size_t stackBytes; // 0: a std::jthread as it comes
    Room room;
  };
  const Thread threads[] = {
      {"an 8 MiB stack (more under AddressSanitizer)", kFrameGrowth * 8 * 1024 * 1024, Room::ample},
      {"a 256 KiB stack", 256 * 1024, Room::small},
      {"a std::jthread", 0, Room::theThreadsOwn},
  };
  for (const auto &thread : threads) {
    SCOPED_TRACE(thread.name);
    std::vector<std::string> results;
    // Runs on the thread under test and only collects texts; the assertions are made afterwards on
    // the test's own thread. The order is what the indexes below rely on: two deep templates, the
    // deep value, then the long chain.
    const auto work = [&] {
      for (const auto &c : deepButAllowedTemplates())
        results.push_back(renderOrError(c.source, json::object()));
      results.push_back(renderOrError(deepValue, json::object()));
      ChatTemplate::Limits roomy;
      // Raised to 1 MiB so that the size of the source cannot be the reason for refusing the
      // chain, which leaves its depth.
      roomy.templateBytes = 1024 * 1024;
      results.push_back(renderOrError(longChain, json::object(), roomy));
    };
    if (thread.stackBytes)
      onThreadWithStack(thread.stackBytes, work);
    else
      std::jthread(work).join();
    // Fatal, because the results are indexed below and would be missing if the thread could not be
    // set up.
    ASSERT_EQ(results.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
      // Allowed by the depth limit: a thread with room renders them, a small one refuses.
      const std::string &result = results[i];
      // This wording belongs to the check on the stack that is left. The depth limit says "more
      // than N levels" instead, and it must not be what stops these two templates.
      const bool refused = result.find("nests too deep for the stack") != std::string::npos;
      switch (thread.room) {
      // With this much stack a refusal would mean that the check is too cautious.
      case Room::ample:
        EXPECT_EQ(result, "done") << result.substr(0, 200);
        break;
      // Rendering to the end is not accepted here: the stack is expected to be too small, and the
      // check has to notice that before it overflows.
      case Room::small:
        EXPECT_TRUE(refused) << result.substr(0, 200);
        break;
      // The size of this stack depends on the system's settings, so either outcome is right, as
      // long as it is one of the two and not a crash.
      case Room::theThreadsOwn:
        EXPECT_TRUE(result == "done" || refused) << result.substr(0, 200);
        break;
      }
    }
    EXPECT_NE(results[2].find("a value nests too deep"), std::string::npos) << results[2];
    // A looser match than the one above: on a small stack the check on the stack may answer before
    // the depth limit does, and both messages contain these words.
    EXPECT_NE(results[3].find("nests too deep"), std::string::npos) << results[3];
  }
}

// What the title model's generation calls, on a thread of its own as the runner does it.
TEST(ChatTemplateTests, AHostileTemplateFailsTheTokenizerOnItsThread) {
  const std::string hostile = "{% set ns = namespace(d=[]) %}{% for c in 'x' * 50000 %}"
                              "{% set ns.d = [ns.d] %}{% endfor %}{{ ns.d }}";
  // The template is the last argument. It is valid in its syntax, so the tokenizer is created
  // without complaint and the failure comes only when the template is applied.
  const auto tokenizer = Tokenizer::fromText(
      test::tokenizerJSON({}).dump(),
      test::tokenizerConfigJSON(test::TokenizerStyle::byteLevel).dump(), hostile);
  // Written by the other thread and read after the join, so it needs no lock. It stays empty if
  // nothing is thrown, and the search at the end then fails.
  std::string message;
  std::jthread([&] {
    try {
      // The exception has to be caught inside the thread's function: one that left it would end
      // the whole program through std::terminate.
      tokenizer->applyChatTemplate({{"user", "Name this episode."}}, true);
    } catch (const ChatTemplateError &error) {
      message = error.what();
    }
  }).join();
  EXPECT_NE(message.find("a value nests too deep"), std::string::npos) << message;
}

TEST(ChatTemplateTests, RenderingIsRepeatableAndLeavesTheTemplateUnchanged) {
  // Namespaces made in one render are not seen by the next; nor is a generator's position.
  const ChatTemplate chat("{% set ns = namespace(n=0) %}{% for x in xs %}{% set ns.n = ns.n + x %}"
                          "{% endfor %}{{ ns.n }}{% set g = xs | select %}{{ g | first }}");
  // The namespace adds 1 + 2 = 3, and `select` without a test keeps the items that are true, the
  // first of which is 1, so the text is "31".
  EXPECT_EQ(chat.render({{"xs", {1, 2}}}), "31");
  // Were the namespace kept from the first render, the sum would go on from 3 and give 6; a
  // generator kept in its old position would give 2 instead of 1.
  EXPECT_EQ(chat.render({{"xs", {1, 2}}}), "31");
  // Another context on the same object: the sum and the first item are both 5, with nothing left
  // over from the earlier lists.
  EXPECT_EQ(chat.render({{"xs", {5}}}), "55");
}

} // namespace
} // namespace vkl::lm
