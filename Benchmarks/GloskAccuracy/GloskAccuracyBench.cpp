// The shipped text-language model on held-out texts (other packages and other kinds of text than
// it was trained on: programs' messages, manual pages, prose documentation, fortunes), graded
// per language at three lengths beside the identifiers a user could run instead, on the same
// items: libcld2 in this process; python3-langdetect and the npm packages eld, franc-all, tinyld
// and cld through the scripts in peers/ (Tools/setup-bench installs them). Each peer is compared
// on the languages it shares with glosk. Then detection throughput on one thread, rounds
// alternated with libcld2's.
//
//   build/bench/GloskAccuracyBench [--rounds N] [--accuracy-only] [--speed-only]
//                                  [--resources DIR] [--wrong]
//
// --resources measures another bundle's two files (an earlier model) on the same items; --wrong
// lists glosk's wrong answers (language, answer, source, text) instead of the tables.
//
// Pin it for figures: taskset -c 2 build/bench/GloskAccuracyBench --speed-only
#include "BenchPrograms/BenchPrograms.hpp"
#include "Glosk/Glosk.hpp"

#ifdef VKL_HAVE_CLD2
#include <cld2/internal/generated_language.h>
#include <cld2/internal/lang_script.h>
#include <cld2/public/compact_lang_det.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vkl::glosk::Glosk;
using vkl::glosk::Reliability;

const char *const kLengths[] = {"phrase", "sentence", "paragraph"};
constexpr int kLengthCount = 3;
// The runner's default number of candidates.
constexpr std::int64_t kTopK = 3;

struct Item {
  std::string language;
  int length;       // index into kLengths
  std::string kind; // the last word of the source: messages, manual, documentation, fortunes
  std::string text;
};

std::vector<Item> heldOut() {
  std::vector<Item> items;
  std::ifstream in(VKL_GLOSK_HELD_OUT);
  std::string line;
  while (std::getline(in, line)) {
    // language, length, source, text
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      const auto tab = line.find('\t', start);
      if (tab == std::string::npos) {
        break;
      }
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (fields.size() != 3) {
      continue;
    }
    const auto at = std::find(std::begin(kLengths), std::end(kLengths), fields[1]);
    if (at != std::end(kLengths)) {
      items.push_back({fields[0], static_cast<int>(at - std::begin(kLengths)),
                       fields[2].substr(fields[2].rfind(' ') + 1), line.substr(start)});
    }
  }
  return items;
}

const char *resources = VKL_GLOSK_RESOURCES_DIR;

const Glosk &model() {
  static const Glosk g = Glosk::fromDirectory(resources);
  return g;
}

// One identifier's answers to every item, and the languages it can name.
struct Answers {
  std::string name;
  std::set<std::string> languages;
  std::vector<std::string> language;
  // Whether it called its answer sure (glosk: "confident"); none when it says nothing.
  std::vector<std::optional<bool>> sure;
};

Answers gloskAnswers(const std::vector<Item> &items) {
  Answers a{"glosk", {}, {}, {}};
  for (const auto &label : model().metadata.labels) {
    a.languages.insert(label);
  }
  for (const Item &item : items) {
    const auto d = model().detect(item.text, kTopK);
    a.language.push_back(d.language().value_or(""));
    a.sure.push_back(d.reliability == Reliability::confident);
  }
  return a;
}

#ifdef VKL_HAVE_CLD2
std::string cld2Code(CLD2::Language language) {
  static const std::map<std::string, std::string> renamed{{"no", "nb"}, {"iw", "he"}};
  std::string code = CLD2::LanguageCode(language);
  const auto it = renamed.find(code);
  return it == renamed.end() ? code : it->second;
}

Answers cld2Answers(const std::vector<Item> &items) {
  Answers a{"libcld2", {}, {}, {}};
  for (int i = 0; i < CLD2::NUM_LANGUAGES; ++i) {
    a.languages.insert(cld2Code(static_cast<CLD2::Language>(i)));
  }
  for (const Item &item : items) {
    bool reliable = false;
    a.language.push_back(cld2Code(CLD2::DetectLanguage(
        item.text.data(), static_cast<int>(item.text.size()), true, &reliable)));
    a.sure.push_back(reliable);
  }
  return a;
}
#endif

// A peer script's answers (peers/npm-peers.mjs, peers/langdetect-peer.py): a "languages" line,
// then one "code<TAB>1|0|-" line per item. None when it did not answer every item.
std::optional<Answers> scriptAnswers(const std::string &name, std::vector<std::string> argv,
                                     std::size_t count) {
  std::istringstream out(vkl::bench::runAndRead(std::move(argv)));
  Answers a{name, {}, {}, {}};
  std::string line;
  if (!std::getline(out, line) || line.rfind("languages\t", 0) != 0) {
    return std::nullopt;
  }
  std::istringstream codes(line.substr(10));
  for (std::string code; std::getline(codes, code, ',');) {
    a.languages.insert(code);
  }
  while (std::getline(out, line)) {
    const auto tab = line.find('\t');
    const std::string flag = tab == std::string::npos ? "-" : line.substr(tab + 1);
    a.language.push_back(line.substr(0, tab));
    a.sure.push_back(flag == "-" ? std::nullopt : std::optional<bool>(flag == "1"));
  }
  if (a.language.size() != count) {
    return std::nullopt;
  }
  return a;
}

std::vector<Answers> peerAnswers(const std::vector<Item> &items) {
  std::vector<Answers> peers;
#ifdef VKL_HAVE_CLD2
  peers.push_back(cld2Answers(items));
#else
  std::printf("libcld2 is not installed (Tools/setup-bench installs it): peer skipped\n");
#endif
  const std::string file = vkl::bench::dataFolder() + "/glosk-items.txt";
  {
    std::ofstream out(file, std::ios::trunc);
    for (const Item &item : items) {
      out << item.text << '\n';
    }
  }
  const std::string peersDir = VKL_GLOSK_PEERS_DIR;
  if (const auto python = vkl::bench::debianPython()) {
    if (auto a = scriptAnswers("langdetect", {*python, peersDir + "/langdetect-peer.py", file},
                               items.size())) {
      peers.push_back(std::move(*a));
    } else {
      std::printf("python3-langdetect did not answer (Tools/setup-bench installs it): skipped\n");
    }
  }
  const auto node = vkl::bench::findOnPath("node");
  const std::string modules = VKL_BENCH_NODE_MODULES;
  for (const char *peer : {"eld", "franc-all", "tinyld", "cld"}) {
    std::optional<Answers> a;
    if (node && std::filesystem::is_directory(modules + "/" + peer)) {
      a = scriptAnswers(peer, {*node, peersDir + "/npm-peers.mjs", peer, file, modules},
                        items.size());
    }
    if (a) {
      peers.push_back(std::move(*a));
    } else {
      std::printf("npm %s is not installed in %s (Tools/setup-bench installs it): skipped\n", peer,
                  modules.c_str());
    }
  }
  return peers;
}

struct Tally {
  std::size_t all = 0, right = 0;
  double accuracy() const { return all ? static_cast<double>(right) / all : 0; }
};

// Accuracy per language and length of one identifier.
using Tallies = std::map<std::string, Tally>[kLengthCount];

void tally(const std::vector<Item> &items, const Answers &a, Tallies &out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    Tally &t = out[items[i].length][items[i].language];
    ++t.all;
    t.right += a.language[i] == items[i].language;
  }
}

std::string cell(const Tallies &t, int length, const std::string &language, bool count) {
  const auto it = t[length].find(language);
  if (it == t[length].end() || it->second.all == 0) {
    return "–";
  }
  char text[32];
  if (count) {
    std::snprintf(text, sizeof text, "%.3f (%zu)", it->second.accuracy(), it->second.all);
  } else {
    std::snprintf(text, sizeof text, "%.3f", it->second.accuracy());
  }
  return text;
}

// Mean of the languages' accuracies at one length, over the languages both name.
double macro(const Tallies &t, int length, const std::set<std::string> &languages) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto &[language, tally] : t[length]) {
    if (languages.contains(language) && tally.all > 0) {
      sum += tally.accuracy();
      ++n;
    }
  }
  return n ? sum / static_cast<double>(n) : 0;
}

std::set<std::string> sharedLanguages(const Tallies &ours, int length, const Answers &peer) {
  std::set<std::string> shared;
  for (const auto &[language, tally] : ours[length]) {
    if (peer.languages.contains(language) && tally.all > 0) {
      shared.insert(language);
    }
  }
  return shared;
}

void printPerLanguage(const Tallies &ours, const std::vector<Answers> &peers,
                      const std::vector<Tallies> &theirs) {
  const Answers *cld2 = nullptr;
  const Tallies *cld2Tallies = nullptr;
  for (std::size_t p = 0; p < peers.size(); ++p) {
    if (peers[p].name == "libcld2") {
      cld2 = &peers[p];
      cld2Tallies = &theirs[p];
    }
  }
  std::set<std::string> languages;
  for (const auto &byLength : ours) {
    for (const auto &[language, t] : byLength) {
      languages.insert(language);
    }
  }
  std::printf("| language | phrase | sentence | paragraph |%s\n|---|---|---|---|%s\n",
              cld2 ? " libcld2 phrase | libcld2 sentence | libcld2 paragraph |" : "",
              cld2 ? "---|---|---|" : "");
  for (const auto &language : languages) {
    std::printf("| %s |", language.c_str());
    for (int l = 0; l < kLengthCount; ++l) {
      std::printf(" %s |", cell(ours, l, language, true).c_str());
    }
    if (cld2) {
      for (int l = 0; l < kLengthCount; ++l) {
        std::printf(" %s |", cld2->languages.contains(language)
                                 ? cell(*cld2Tallies, l, language, false).c_str()
                                 : "–");
      }
    }
    std::printf("\n");
  }
}

// Per length and peer: glosk's and the peer's macro accuracy over the languages they share.
void printBesidePeers(const Tallies &ours, const std::vector<Answers> &peers,
                      const std::vector<Tallies> &theirs) {
  std::printf("\n| length | identifier | shared languages | glosk | identifier's | glosk − "
              "identifier |\n|---|---|---|---|---|---|\n");
  for (int l = 0; l < kLengthCount; ++l) {
    std::set<std::string> all;
    for (const auto &[language, t] : ours[l]) {
      all.insert(language);
    }
    std::printf("| %s | glosk alone | %zu | %.4f | – | – |\n", kLengths[l], all.size(),
                macro(ours, l, all));
    for (std::size_t p = 0; p < peers.size(); ++p) {
      const auto shared = sharedLanguages(ours, l, peers[p]);
      const double a = macro(ours, l, shared), b = macro(theirs[p], l, shared);
      std::printf("| %s | %s | %zu | %.4f | %.4f | %+.4f |\n", kLengths[l], peers[p].name.c_str(),
                  shared.size(), a, b, a - b);
    }
  }
}

// Per kind of text and length, the share of right answers on the items of the languages each
// peer shares with glosk: glosk's, then the peer's.
void printByKind(const std::vector<Item> &items, const Answers &ours,
                 const std::vector<Answers> &peers) {
  std::set<std::string> kinds;
  for (const Item &item : items) {
    kinds.insert(item.kind);
  }
  std::printf("\nRight answers per kind of text (items), glosk / identifier on the items of the "
              "languages they share:\n\n| kind | length | items |");
  for (const auto &p : peers) {
    std::printf(" %s |", p.name.c_str());
  }
  std::printf("\n|---|---|---|");
  for (std::size_t p = 0; p < peers.size(); ++p) {
    std::printf("---|");
  }
  std::printf("\n");
  for (const auto &kind : kinds) {
    for (int l = 0; l < kLengthCount; ++l) {
      std::size_t count = 0;
      for (const Item &item : items) {
        count += item.kind == kind && item.length == l;
      }
      if (count == 0) {
        continue;
      }
      std::printf("| %s | %s | %zu |", kind.c_str(), kLengths[l], count);
      for (const auto &p : peers) {
        std::size_t n = 0, oursRight = 0, theirsRight = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (items[i].kind == kind && items[i].length == l &&
              p.languages.contains(items[i].language)) {
            ++n;
            oursRight += ours.language[i] == items[i].language;
            theirsRight += p.language[i] == items[i].language;
          }
        }
        if (n == 0) {
          std::printf(" – |");
        } else {
          std::printf(" %.3f / %.3f |", static_cast<double>(oursRight) / n,
                      static_cast<double>(theirsRight) / n);
        }
      }
      std::printf("\n");
    }
  }
}

// How often a wrong answer is called sure: glosk's "confident" beside each peer's own flag, on
// the items of the languages the peer shares with glosk.
void printGrades(const std::vector<Item> &items, const Answers &ours,
                 const std::vector<Answers> &peers) {
  std::printf("\nWrong answers called sure (glosk: \"confident\"; the identifier: its own "
              "reliable flag), on the items of the languages they share:\n\n| identifier | "
              "items | glosk wrong | glosk wrong and confident | identifier wrong | identifier "
              "wrong and reliable |\n|---|---|---|---|---|---|\n");
  for (const auto &p : peers) {
    if (std::none_of(p.sure.begin(), p.sure.end(), [](const auto &s) { return s.has_value(); })) {
      continue; // says nothing about its answers
    }
    std::size_t n = 0, oursWrong = 0, oursSure = 0, theirsWrong = 0, theirsSure = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!p.languages.contains(items[i].language)) {
        continue;
      }
      ++n;
      if (ours.language[i] != items[i].language) {
        ++oursWrong;
        oursSure += ours.sure[i].value_or(false);
      }
      if (p.language[i] != items[i].language) {
        ++theirsWrong;
        theirsSure += p.sure[i].value_or(false);
      }
    }
    const auto share = [](std::size_t part, std::size_t whole) {
      return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    };
    std::printf("| %s | %zu | %zu | %.1f %% | %zu | %.1f %% |\n", p.name.c_str(), n, oursWrong,
                share(oursSure, oursWrong), theirsWrong, share(theirsSure, theirsWrong));
  }
  std::size_t right = 0, rightSure = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ours.language[i] == items[i].language) {
      ++right;
      rightSure += ours.sure[i].value_or(false);
    }
  }
  std::printf("\nglosk: %.1f %% of its %zu right answers confident.\n",
              right ? 100.0 * static_cast<double>(rightSure) / static_cast<double>(right) : 0.0,
              right);
}

void printAccuracy(const std::vector<Item> &items) {
  const Answers ours = gloskAnswers(items);
  const std::vector<Answers> peers = peerAnswers(items);
  Tallies oursTallies;
  tally(items, ours, oursTallies);
  std::vector<Tallies> theirs(peers.size());
  for (std::size_t p = 0; p < peers.size(); ++p) {
    tally(items, peers[p], theirs[p]);
  }
  std::printf("\n");
  printPerLanguage(oursTallies, peers, theirs);
  printBesidePeers(oursTallies, peers, theirs);
  printByKind(items, ours, peers);
  printGrades(items, ours, peers);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Lines per second of each side, one thread, the same lines, rounds alternated: ours, then the
// peer's, round after round; each side's best round and the ratio per round pair.
void printThroughput(const std::vector<Item> &items, int rounds) {
  std::vector<std::string> lines;
  for (const Item &item : items) {
    lines.push_back(item.text);
  }
  std::size_t sink = 0;
  const auto ours = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (const auto &line : lines) {
      sink += model().detect(line, kTopK).candidates.size();
    }
    return lines.size() / seconds(std::chrono::steady_clock::now() - start);
  };
  // Warm both sides: tables, patterns and caches made once per process.
  ours();
#ifdef VKL_HAVE_CLD2
  const auto theirs = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (const auto &line : lines) {
      bool reliable = false;
      sink += static_cast<std::size_t>(
          CLD2::DetectLanguage(line.data(), static_cast<int>(line.size()), true, &reliable));
    }
    return lines.size() / seconds(std::chrono::steady_clock::now() - start);
  };
  theirs();
#endif
  std::vector<double> ratios;
  double bestOurs = 0, bestTheirs = 0;
  std::printf("\nThroughput, %zu lines, one thread (affinity %d CPUs), %d rounds alternated, "
              "load average %s\n",
              lines.size(), vkl::bench::benchThreads(), rounds, vkl::bench::loadAverage().c_str());
  for (int r = 0; r < rounds; ++r) {
    const double a = ours();
    bestOurs = std::max(bestOurs, a);
#ifdef VKL_HAVE_CLD2
    const double b = theirs();
    bestTheirs = std::max(bestTheirs, b);
    ratios.push_back(a / b);
    std::printf("round %d: glosk %.0f lines/s, libcld2 %.0f lines/s, ratio %.3f\n", r + 1, a, b,
                a / b);
#else
    std::printf("round %d: glosk %.0f lines/s\n", r + 1, a);
#endif
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("best round: glosk %.0f lines/s", bestOurs);
  if (!ratios.empty()) {
    std::printf(", libcld2 %.0f lines/s; ratio of best rounds %.3f, median ratio per round pair "
                "%.3f (%.3f–%.3f)\n",
                bestTheirs, bestOurs / bestTheirs, ratios[ratios.size() / 2], ratios.front(),
                ratios.back());
  } else {
    std::printf("; libcld2 is not installed: peer skipped\n");
  }
  if (sink == 42) {
    std::printf("\n");
  }
}

} // namespace

void printWrong(const std::vector<Item> &items) {
  const Answers ours = gloskAnswers(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ours.language[i] != items[i].language) {
      std::printf("%s\t%s\t%s\t%s\t%s\n", items[i].language.c_str(), ours.language[i].c_str(),
                  kLengths[items[i].length], items[i].kind.c_str(), items[i].text.c_str());
    }
  }
}

int main(int argc, char **argv) {
  int rounds = 7;
  bool accuracy = true, speed = true, wrong = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--accuracy-only") == 0) {
      speed = false;
    } else if (std::strcmp(argv[i], "--speed-only") == 0) {
      accuracy = false;
    } else if (std::strcmp(argv[i], "--resources") == 0 && i + 1 < argc) {
      resources = argv[++i];
    } else if (std::strcmp(argv[i], "--wrong") == 0) {
      wrong = true;
    }
  }
  const std::vector<Item> items = heldOut();
  if (wrong) {
    printWrong(items);
    return 0;
  }
  std::printf("model: %s\n", resources);
  if (accuracy) {
    printAccuracy(items);
  }
  if (speed) {
    printThroughput(items, rounds);
  }
  return 0;
}
