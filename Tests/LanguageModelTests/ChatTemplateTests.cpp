#include "LanguageModel/ChatTemplate.hpp"

#include "TokenizerFiles/TokenizerFiles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <unistd.h>

namespace vkl::lm {
namespace {

using nlohmann::json;

struct TemplateCase {
  const char *name;
  std::string source;
  json context;
  // What the template gives; none for a case whose result only the reference decides.
  std::optional<std::string> expected;
};

json messages(std::initializer_list<std::pair<const char *, const char *>> turns) {
  json list = json::array();
  for (const auto &[role, content] : turns)
    list.push_back({{"role", role}, {"content", content}});
  return list;
}

// The rendering of `c`, or "error: " and the message.
std::string renderOrError(const std::string &source, const json &context) {
  try {
    return ChatTemplate(source).render(context);
  } catch (const ChatTemplateError &error) {
    return std::string("error: ") + error.what();
  }
}

// Templates in the shapes chat models ship, and the constructs they are built from.
std::vector<TemplateCase> templateCases() {
  const json oneUser = {{"messages", messages({{"user", "Hello there"}})},
                        {"add_generation_prompt", true},
                        {"bos_token", "<s>"},
                        {"eos_token", "</s>"}};
  const json conversation = {{"messages", messages({{"system", "Be brief."},
                                                    {"user", "  What is the river called?  "},
                                                    {"assistant", "The Thames."},
                                                    {"user", "Grüße 🎉 and \"quotes\"\n"}})},
                             {"add_generation_prompt", true},
                             {"bos_token", "<s>"},
                             {"eos_token", "</s>"}};
  const json badRole = {{"messages", messages({{"user", "a"}, {"robot", "b"}})},
                        {"bos_token", "<s>"},
                        {"eos_token", "</s>"}};
  const json values = {{"xs", {3, 1, 2}},
                       {"words", {"alpha", "beta", "gamma"}},
                       {"text", "  Straße, naïve café  "},
                       {"map", {{"b", 1}, {"a", {{"nested", {true, nullptr, 1.5}}}}}},
                       {"n", 7}};
  return {
      {"chat turns with a default system turn", test::chatMLTemplate(), oneUser,
       "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
       "<|im_start|>user\nHello there<|im_end|>\n<|im_start|>assistant\n"},
      {"chat turns, system given", test::chatMLTemplate(), conversation, std::nullopt},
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
      {"header turns", test::headerTemplate(), oneUser, std::nullopt},
      {"header turns with a system message", test::headerTemplate(), conversation, std::nullopt},
      {"header turns without a user",
       test::headerTemplate(),
       {{"messages", messages({{"system", "x"}})}, {"bos_token", "<s>"}},
       "error: No user message"},
      {"thinking turns with tool branches",
       "{%- if tools %}\n"
       "    {{- '<|im_start|>system\\n' }}{% for tool in tools %}{{ tool | tojson }}{% endfor %}\n"
       "{%- endif %}\n"
       "{%- set ns = namespace(last_query=messages|length - 1) %}\n"
       "{%- for message in messages[::-1] %}\n"
       "    {%- set index = (messages|length - 1) - loop.index0 %}\n"
       "    {%- if message.role == 'user' and message.content is string and not "
       "message.content.startswith('<tool_response>') %}\n"
       "        {%- set ns.last_query = index %}\n"
       "    {%- endif %}\n"
       "{%- endfor %}\n"
       "{%- for message in messages %}\n"
       "    {%- set content = message.content if message.content is string else '' %}\n"
       "    {%- if message.role == 'assistant' and '</think>' in content %}\n"
       "        {%- set reasoning = content.split('</think>')[0].rstrip('\\n').split('<think>')[-1]"
       ".lstrip('\\n') %}\n"
       "        {%- set content = content.split('</think>')[-1].lstrip('\\n') %}\n"
       "        {{- '<|im_start|>assistant\\n' }}\n"
       "        {%- if loop.index0 > ns.last_query %}{{ '<think>\\n' + reasoning.strip() + "
       "'\\n</think>\\n\\n' }}{% endif %}\n"
       "        {{- content + '<|im_end|>\\n' }}\n"
       "    {%- else %}\n"
       "        {{- '<|im_start|>' + message.role + '\\n' + content + '<|im_end|>\\n' }}\n"
       "    {%- endif %}\n"
       "{%- endfor %}\n"
       "{%- if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}"
       "{%- if enable_thinking is defined and enable_thinking is false %}"
       "{{ '<think>\\n\\n</think>\\n\\n' }}{% endif %}{% endif %}\n",
       {{"messages", messages({{"user", "Name it."},
                               {"assistant", "<think>\nshort\n</think>\n\nThe river."},
                               {"user", "Again, shorter."}})},
        {"add_generation_prompt", true},
        {"enable_thinking", false}},
       std::nullopt},
      {"arithmetic",
       "{{ 1 + 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 1 / 4 }} "
       "{{ 2 * 3.5 }} {{ 'ab' * 3 }} {{ 10 - 2 - 3 }} {{ -n }} {{ 2 + 3 * 4 }}",
       values, "3 3 -4 1 2 0.25 7.0 ababab 5 -7 14"},
      {"printing values",
       "{{ none }}|{{ true }}|{{ [1, 'a', none, false] }}|{{ {'k': 'v', 'q': \"it's\"} }}|"
       "{{ 1.0 }}|{{ 1e20 }}|{{ 0.0001 }}|{{ undefined_name }}|",
       values, "None|True|[1, 'a', None, False]|{'k': 'v', 'q': \"it's\"}|1.0|1e+20|0.0001||"},
      {"comparisons and membership",
       "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 'a' in 'cat' }} {{ 2 not in [1, 3] }} {{ 1 == 1.0 }} "
       "{{ 'b' in map }} {{ 'abc' < 'abd' }} {{ [1, 2] == [1, 2] }} {{ none == none }}",
       values, "True False True True True True True True True"},
      {"logic returns operands", "{{ 0 or 'x' }} {{ 'a' and 'b' }} {{ not [] }} {{ '' or [] }}",
       values, "x b True []"},
      {"conditionals",
       "{% if n > 10 %}big{% elif n > 5 %}medium{% else %}small{% endif %}"
       "{{ ' yes' if n is odd else ' no' }}{{ ' hidden' if false }}.",
       values, "medium yes."},
      {"loop variables",
       "{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}"
       "{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}"
       "{{ loop.previtem is defined }}{{ loop.nextitem | default('-') }};{% endfor %}",
       values, std::nullopt},
      {"loop with a filter and else",
       "{% for x in xs if x > 1 %}{{ x }}{{ ',' if not loop.last }}{% endfor %}|"
       "{% for x in [] %}never{% else %}empty{% endfor %}",
       values, "3,2|empty"},
      {"loop over a mapping and a string",
       "{% for key in map %}{{ key }}{% endfor %}|{% for c in 'héé' %}[{{ c }}]{% endfor %}",
       values, "ab|[h][é][é]"},
      {"loop scope and namespace counters",
       "{% set count = 0 %}{% set ns = namespace(count=0, seen=[]) %}"
       "{% for x in xs %}{% set count = count + 1 %}{% set ns.count = ns.count + x %}"
       "{% set ns.seen = ns.seen + [x] %}{% endfor %}{{ count }} {{ ns.count }} {{ ns.seen }}",
       values, "0 6 [3, 1, 2]"},
      {"macros",
       "{% macro turn(role, text='none given', end='.') %}<{{ role }}>{{ text }}{{ end }}"
       "{% endmacro %}{{ turn('a') }}{{ turn('b', 'hi') }}{{ turn('c', end='!') }}",
       values, "<a>none given.<b>hi.<c>none given!"},
      {"block assignment", "{% set greeting %}Hello {{ words[0] }}{% endset %}[{{ greeting }}]",
       values, "[Hello alpha]"},
      {"filters",
       "{{ text | trim }}|{{ text | length }}|{{ words | length }}|{{ text | trim | upper }}|"
       "{{ 'ÀB' | lower }}|{{ words | join(', ') }}|{{ xs | join }}|{{ missing | default('d') }}|"
       "{{ '' | default('e', true) }}|{{ '' | default('e') }}|{{ words | first }}|"
       "{{ words | last }}|{{ 'xyz' | first }}|{{ map | length }}",
       values,
       "Straße, naïve café|22|3|STRASSE, NAÏVE CAFÉ|àb|alpha, beta, gamma|312|d|e||alpha|gamma|x|"
       "2"},
      {"tojson",
       "{{ map | tojson }}|{{ 'é \"q\"\\n\\t' | tojson }}|{{ words | tojson(indent=2) }}|"
       "{{ {} | tojson }}|{{ [] | tojson }}|{{ 2.5 | tojson }}",
       values, std::nullopt},
      {"string methods",
       "[{{ text.strip() }}][{{ 'xxhixx'.strip('x') }}][{{ 'xxhi'.lstrip('x') }}]"
       "[{{ 'hi  '.rstrip() }}]{{ 'abc'.startswith('ab') }}{{ 'abc'.endswith('bc') }}"
       "{{ 'abc'.startswith(('x', 'a')) }}{{ ' a  b c '.split() }}{{ 'a,b,,c'.split(',') }}"
       "{{ 'a,b,c'.split(',', 1) }}{{ 'aaa'.replace('a', 'b', 2) }}{{ "
       "'x</think>y'.split('</think>')[-1] }}",
       values, std::nullopt},
      {"indexing and slicing",
       "{{ words[0] }}{{ words[-1] }}{{ words[1:] }}{{ words[:1] }}{{ words[::-1] }}"
       "{{ words[::2] }}{{ 'héllo'[1:3] }}{{ 'héllo'[-1] }}{{ map['a']['nested'][2] }}"
       "{{ map.a.nested.0 }}{{ words[10] is defined }}",
       values, std::nullopt},
      {"tests",
       "{{ n is defined }}{{ nothing is undefined }}{{ none is none }}{{ 'a' is string }}"
       "{{ n is number }}{{ n is integer }}{{ 1.5 is float }}{{ map is mapping }}"
       "{{ words is iterable }}{{ n is odd }}{{ n is even }}{{ 9 is divisibleby 3 }}"
       "{{ n is eq 7 }}{{ n is not eq 7 }}{{ true is boolean }}{{ 2 is in xs }}",
       values, std::nullopt},
      {"whitespace control",
       "<a>\n  {% if true %}\n    kept\n  {% endif %}\n<b>   {%- if true -%}   tight   {%- endif "
       "%}\n"
       "<c>{%+ if true %}plus{% endif +%}\nafter\n  {{- ' left' }}\n{# a comment #}\nend\n",
       values, std::nullopt},
      {"one trailing newline dropped", "line\n\n", values, "line\n"},
      {"strings with escapes", "{{ 'it\\'s' }}|{{ \"a\\tb\" }}|{{ 'caf\\u00e9' }}|{{ 'x' 'y' }}",
       values, "it's|a\tb|café|xy"},
      {"raise_exception", "{{ raise_exception('Unknown role: ' ~ 'robot') }}", values,
       "error: Unknown role: robot"},
      {"other filters in a branch that does not run",
       "{% if tools is defined %}{{ tools | selectattr('type') | list }}{% endif %}ok", values,
       "ok"},
  };
}

TEST(ChatTemplateTests, RendersTheShapesChatModelsShip) {
  for (const auto &c : templateCases()) {
    if (!c.expected)
      continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderOrError(c.source, c.context), *c.expected);
  }
}

// Runs every case through Debian's python3-jinja2 in the environment chat models are rendered
// with (trimmed and left-stripped blocks, raise_exception, tojson keeping non-ASCII text).
std::optional<std::vector<std::string>> renderWithJinja(const std::vector<TemplateCase> &cases) {
  if (std::system("python3 -c 'import jinja2' >/dev/null 2>&1") != 0)
    return std::nullopt;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("chat-template-reference-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  json input = json::array();
  for (const auto &c : cases)
    input.push_back({{"template", c.source}, {"context", c.context}});
  std::ofstream(folder / "cases.json") << input.dump();
  std::ofstream(folder / "render.py") << R"(import json, sys
from jinja2.sandbox import ImmutableSandboxedEnvironment
from jinja2.exceptions import TemplateError
def raise_exception(message):
    raise TemplateError(message)
def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)
env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)
env.filters["tojson"] = tojson
env.globals["raise_exception"] = raise_exception
results = []
for case in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        results.append("" + env.from_string(case["template"]).render(**case["context"]))
    except Exception as error:
        results.append("error: " + str(error))
json.dump(results, open(sys.argv[2], "w", encoding="utf-8"))
)";
  const std::string command = "python3 '" + (folder / "render.py").string() + "' '" +
                              (folder / "cases.json").string() + "' '" +
                              (folder / "results.json").string() + "'";
  const int status = std::system(command.c_str());
  std::vector<std::string> results;
  if (status == 0) {
    std::ifstream in(folder / "results.json");
    results = json::parse(in).get<std::vector<std::string>>();
  }
  std::filesystem::remove_all(folder);
  if (status != 0)
    return std::nullopt;
  return results;
}

TEST(ChatTemplateTests, RendersAsTheReferenceEngineDoes) {
  const auto cases = templateCases();
  const auto reference = renderWithJinja(cases);
  if (!reference)
    GTEST_SKIP() << "python3-jinja2 is not installed";
  ASSERT_EQ(reference->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string ours = renderOrError(cases[i].source, cases[i].context);
    const std::string &theirs = (*reference)[i];
    // A case without a written result is one that renders.
    if (!cases[i].expected) {
      EXPECT_NE(theirs.rfind("error: ", 0), 0u) << theirs;
    }
    if (theirs.rfind("error: ", 0) == 0) {
      // Both fail; the template's own raise_exception message is kept exactly.
      EXPECT_EQ(ours.rfind("error: ", 0), 0u) << ours;
      if (cases[i].expected) {
        EXPECT_EQ(ours, theirs);
      }
    } else {
      EXPECT_EQ(ours, theirs);
    }
  }
}

TEST(ChatTemplateTests, RefusesConstructsOutsideTheSubsetByName) {
  struct Case {
    const char *name;
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {"include", "{% include 'other.jinja' %}", "unsupported tag 'include'"},
      {"import", "{% import 'macros' as m %}", "unsupported tag 'import'"},
      {"extends", "{% extends 'base' %}", "unsupported tag 'extends'"},
      {"call block", "{% call m() %}x{% endcall %}", "unsupported tag 'call'"},
      {"a filter outside the subset", "{{ 'x' | safe }}", "unsupported filter 'safe'"},
      {"a test outside the subset", "{{ 1 is sameas 1 }}", "unsupported test 'sameas'"},
      {"power operator", "{{ 2 ** 8 }}", "unsupported operator '**'"},
      {"a string's class", "{{ ''.__class__ }}", "unsupported method '__class__' of a string"},
      {"a list's attribute", "{{ [1].append }}", "unsupported attribute 'append' of a 'list'"},
      {"a method outside the subset", "{{ 'x'.format(1) }}", "unsupported method 'format'"},
      {"a global outside the subset", "{{ range(3) }}", "'range' is undefined"},
      {"an attribute of nothing", "{{ missing.content }}", "'missing' is undefined"},
      {"an unclosed block", "{% if true %}x", "missing 'endif'"},
      {"a stray end", "x{% endfor %}", "unexpected 'endfor'"},
      {"an unclosed expression", "{{ 1 + ", "not closed"},
      {"a bad character", "{{ 1 ; 2 }}", "unexpected character ';'"},
      {"recursive loops", "{% for x in xs recursive %}{% endfor %}", "'recursive'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result = renderOrError(c.source, {{"xs", {1}}});
    EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
    EXPECT_NE(result.find(c.message), std::string::npos) << result;
  }
}

TEST(ChatTemplateTests, StopsRunawayTemplatesAtTheirLimits) {
  ChatTemplate::Limits small;
  small.templateBytes = 4096;
  small.outputBytes = 64 * 1024;
  small.steps = 100'000;
  small.depth = 16;
  json many = json::array();
  for (int i = 0; i < 200; ++i)
    many.push_back(i);
  const json context = {{"xs", many}, {"s", "abcdefgh"}};
  struct Case {
    const char *name;
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {"a macro calling itself", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
       "nests deeper than 16 levels"},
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
      {"deep parentheses",
       std::string("{{ ") + std::string(40, '(') + "1" + std::string(40, ')') + " }}",
       "nests deeper than 16 levels"},
      {"deep blocks",
       [] {
         std::string source;
         for (int i = 0; i < 20; ++i)
           source += "{% if true %}";
         for (int i = 0; i < 20; ++i)
           source += "{% endif %}";
         return source;
       }(),
       "nests deeper than 16 levels"},
      {"a large template", std::string(5000, 'x'), "larger than 4096 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ChatTemplate(c.source, small).render(context);
      ADD_FAILURE() << "rendered without error";
    } catch (const ChatTemplateError &error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

TEST(ChatTemplateTests, TheLimitsLeaveALongPassageWhole) {
  // A passage of half a mebibyte goes through the default limits unchanged.
  std::string passage;
  while (passage.size() < 512 * 1024)
    passage += "The host asks the guest what changed over the years. ";
  const json context = {{"messages", {{{"role", "user"}, {"content", passage}}}},
                        {"add_generation_prompt", true}};
  const std::string text = ChatTemplate(test::chatMLTemplate()).render(context);
  EXPECT_NE(text.find("<|im_start|>user\n" + passage + "<|im_end|>"), std::string::npos);
}

TEST(ChatTemplateTests, RenderingIsRepeatableAndLeavesTheTemplateUnchanged) {
  // Namespaces made in one render are not seen by the next.
  const ChatTemplate chat("{% set ns = namespace(n=0) %}{% for x in xs %}{% set ns.n = ns.n + x %}"
                          "{% endfor %}{{ ns.n }}");
  EXPECT_EQ(chat.render({{"xs", {1, 2}}}), "3");
  EXPECT_EQ(chat.render({{"xs", {1, 2}}}), "3");
  EXPECT_EQ(chat.render({{"xs", {5}}}), "5");
}

} // namespace
} // namespace vkl::lm
