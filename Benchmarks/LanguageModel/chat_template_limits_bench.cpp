// How soon the default limits refuse a runaway chat template (the target: within a second), and
// the bound none can beat: making the million-character text the worst of them asks for before
// any limit can see what follows. The render runs on the calling thread; there is no peer to
// race, since the reference engine has no step limit and runs such a template for hours.
#include "LanguageModel/ChatTemplate.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string repeated(const std::string &piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

const std::string &runaway(int index) {
  static const std::string templates[] = {
      // A nested loop over a million characters.
      "{% set s = 'x' * 1000000 %}{% for a in s %}{% for b in s %}{% endfor %}{% endfor %}",
      // About the longest loop the steps allow, over the characters of a long text.
      "{% set s = 'x' * 400000 %}{% for a in s %}{{ a }}{% endfor %}",
      // A long text split into 300,000 pieces again and again.
      "{% set s = 'ab ' * 300000 %}{% for i in range(1000) %}{% set t = s.split() %}"
      "{% endfor %}",
      // A list nested 50,000 deep, printed.
      "{% set ns = namespace(d=[]) %}{% for c in 'x' * 50000 %}{% set ns.d = [ns.d] %}"
      "{% endfor %}{{ ns.d | tojson }}",
      // 60,000 operators in one expression.
      "{{ 1" + repeated(" + 1", 60'000) + " }}",
      // A macro calling itself.
      "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
  };
  return templates[index];
}

const char *const runawayNames[] = {"nested loop over 1M characters",
                                    "loop over 400K characters",
                                    "split into 300K pieces, repeated",
                                    "list nested 50K deep",
                                    "60K operators",
                                    "macro recursion"};

void BM_RefuseRunaway(benchmark::State &state) {
  const std::string &source = runaway(static_cast<int>(state.range(0)));
  state.SetLabel(runawayNames[state.range(0)]);
  for (auto _ : state) {
    try {
      // Parsing is part of the work: a template refused at its parse never renders.
      vkl::lm::ChatTemplate(source).render(nlohmann::json::object());
      state.SkipWithError("rendered without refusal");
      return;
    } catch (const vkl::lm::ChatTemplateError &) {
    }
  }
}
BENCHMARK(BM_RefuseRunaway)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// The bound: the million-character text the first case builds, alone.
void BM_BuildMillionCharacters(benchmark::State &state) {
  const vkl::lm::ChatTemplate build("{% set s = 'x' * 1000000 %}{{ s | length }}");
  for (auto _ : state)
    benchmark::DoNotOptimize(build.render(nlohmann::json::object()));
}
BENCHMARK(BM_BuildMillionCharacters)->Unit(benchmark::kMillisecond);

} // namespace
