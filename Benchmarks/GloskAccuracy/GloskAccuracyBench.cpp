// Top-1 accuracy of the shipped text-language model on held-out catalogue sentences, per
// language and overall, beside libcld2 on the languages both cover; then detection throughput
// on 100,000 short lines against libcld2.
#include "Glosk/Glosk.hpp"

#include <benchmark/benchmark.h>

#ifdef VKL_HAVE_CLD2
#include <cld2/internal/generated_language.h>
#include <cld2/internal/lang_script.h>
#include <cld2/public/compact_lang_det.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using vkl::glosk::Glosk;

struct Sentence {
  std::string language;
  std::string text;
};

constexpr std::size_t kThroughputLines = 100000;
constexpr std::size_t kLongSentence = 18;

std::vector<Sentence> heldOut() {
  std::vector<Sentence> sentences;
  std::ifstream in(VKL_GLOSK_HELD_OUT);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) {
      sentences.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
  }
  return sentences;
}

const Glosk &model() {
  static const Glosk g = Glosk::fromDirectory(VKL_GLOSK_RESOURCES_DIR);
  return g;
}

std::size_t scalars(const std::string &s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80;
  }
  return n;
}

#ifdef VKL_HAVE_CLD2
std::string cld2Code(CLD2::Language language) {
  static const std::map<std::string, std::string> renamed{{"no", "nb"}, {"iw", "he"}};
  std::string code = CLD2::LanguageCode(language);
  const auto it = renamed.find(code);
  return it == renamed.end() ? code : it->second;
}

std::string cld2Detect(const std::string &text) {
  bool reliable = false;
  return cld2Code(
      CLD2::DetectLanguage(text.data(), static_cast<int>(text.size()), true, &reliable));
}

std::set<std::string> cld2Languages() {
  std::set<std::string> codes;
  for (int i = 0; i < CLD2::NUM_LANGUAGES; ++i) {
    codes.insert(cld2Code(static_cast<CLD2::Language>(i)));
  }
  return codes;
}
#endif

struct Tally {
  std::size_t right = 0, all = 0, longRight = 0, longAll = 0, peerRight = 0;
};

void printAccuracy(const std::vector<Sentence> &sentences) {
  std::map<std::string, Tally> tallies;
#ifdef VKL_HAVE_CLD2
  const std::set<std::string> peer = cld2Languages();
#endif
  for (const auto &s : sentences) {
    Tally &t = tallies[s.language];
    const auto d = model().detect(s.text, 1);
    const bool right = d.language() == s.language;
    ++t.all;
    t.right += right;
    if (scalars(d.normalized) >= kLongSentence) {
      ++t.longAll;
      t.longRight += right;
    }
#ifdef VKL_HAVE_CLD2
    t.peerRight += peer.contains(s.language) && cld2Detect(s.text) == s.language;
#endif
  }
  std::printf("| language | sentences | glosk | libcld2 |\n|---|---|---|---|\n");
  Tally all, shared;
  for (const auto &[language, t] : tallies) {
    bool covered = false;
#ifdef VKL_HAVE_CLD2
    covered = peer.contains(language);
#endif
    std::printf(
        "| %s | %zu | %.3f | %s |\n", language.c_str(), t.all, static_cast<double>(t.right) / t.all,
        covered ? std::to_string(static_cast<double>(t.peerRight) / t.all).substr(0, 5).c_str()
                : "–");
    all.right += t.right;
    all.all += t.all;
    all.longRight += t.longRight;
    all.longAll += t.longAll;
    if (covered) {
      shared.right += t.right;
      shared.all += t.all;
      shared.peerRight += t.peerRight;
    }
  }
  std::printf("\nglosk overall %.3f over %zu sentences; %.3f over the %zu of %zu scalars or more\n",
              static_cast<double>(all.right) / all.all, all.all,
              all.longAll ? static_cast<double>(all.longRight) / all.longAll : 0.0, all.longAll,
              kLongSentence);
#ifdef VKL_HAVE_CLD2
  std::printf("on the %zu sentences of languages both cover: glosk %.3f, libcld2 %.3f\n",
              shared.all, static_cast<double>(shared.right) / shared.all,
              static_cast<double>(shared.peerRight) / shared.all);
#else
  std::printf("libcld2 is not installed (Tools/setup-bench installs it): peer skipped\n");
#endif
}

std::vector<std::string> shortLines(const std::vector<Sentence> &sentences) {
  std::vector<std::string> lines;
  lines.reserve(kThroughputLines);
  for (std::size_t i = 0; lines.size() < kThroughputLines && !sentences.empty(); ++i) {
    lines.push_back(sentences[i % sentences.size()].text);
  }
  return lines;
}

void BM_GloskDetect(benchmark::State &state) {
  static const auto lines = shortLines(heldOut());
  for (auto _ : state) {
    for (const auto &line : lines) {
      benchmark::DoNotOptimize(model().detect(line, 1));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_GloskDetect)->Unit(benchmark::kMillisecond);

#ifdef VKL_HAVE_CLD2
void BM_Cld2Detect(benchmark::State &state) {
  static const auto lines = shortLines(heldOut());
  for (auto _ : state) {
    for (const auto &line : lines) {
      benchmark::DoNotOptimize(cld2Detect(line));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_Cld2Detect)->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char **argv) {
  printAccuracy(heldOut());
#ifndef VKL_HAVE_CLD2
  std::printf("BM_Cld2Detect skipped: libcld2 is not installed\n");
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
