// The shipped text-language model on held-out texts (other packages and other kinds of text
// than it was trained on), graded per language at three lengths beside libcld2 on the same
// items; then detection throughput on one thread, rounds alternated with libcld2's.
//
//   build/bench/GloskAccuracyBench [--rounds N] [--accuracy-only] [--speed-only]
//                                  [--resources DIR]
//
// --resources measures another bundle's two files (an earlier model) on the same items.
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
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using vkl::glosk::Glosk;
using vkl::glosk::Reliability;

const char *const kLengths[] = {"phrase", "sentence", "paragraph"};
constexpr std::size_t kConfidentLength = 18;
// The runner's default number of candidates.
constexpr std::int64_t kTopK = 3;

struct Item {
  std::string language;
  int length; // index into kLengths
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
      items.push_back({fields[0], static_cast<int>(at - std::begin(kLengths)), line.substr(start)});
    }
  }
  return items;
}

const char *resources = VKL_GLOSK_RESOURCES_DIR;

const Glosk &model() {
  static const Glosk g = Glosk::fromDirectory(resources);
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

std::set<std::string> cld2Languages() {
  std::set<std::string> codes;
  for (int i = 0; i < CLD2::NUM_LANGUAGES; ++i) {
    codes.insert(cld2Code(static_cast<CLD2::Language>(i)));
  }
  return codes;
}
#endif

struct Tally {
  std::size_t all = 0, right = 0;
  std::size_t peerAll = 0, peerRight = 0;
  double accuracy() const { return all ? static_cast<double>(right) / all : 0; }
  double peerAccuracy() const { return peerAll ? static_cast<double>(peerRight) / peerAll : 0; }
};

struct Grades {
  std::size_t right = 0, rightConfident = 0, wrong = 0, wrongBelow = 0;
  std::size_t peerWrong = 0, peerWrongUnreliable = 0;
};

void printAccuracy(const std::vector<Item> &items) {
  std::map<std::string, Tally> tallies[3];
  Grades grades;
#ifdef VKL_HAVE_CLD2
  const std::set<std::string> peer = cld2Languages();
#endif
  for (const Item &item : items) {
    Tally &t = tallies[item.length][item.language];
    const auto d = model().detect(item.text, kTopK);
    const bool right = d.language() == item.language;
    ++t.all;
    t.right += right;
    if (scalars(d.normalized) >= kConfidentLength) {
      const bool confident = d.reliability == Reliability::confident;
      (right ? grades.right : grades.wrong) += 1;
      (right ? grades.rightConfident : grades.wrongBelow) += right ? confident : !confident;
    }
#ifdef VKL_HAVE_CLD2
    if (peer.contains(item.language)) {
      bool reliable = false;
      const std::string answer = cld2Code(CLD2::DetectLanguage(
          item.text.data(), static_cast<int>(item.text.size()), true, &reliable));
      ++t.peerAll;
      t.peerRight += answer == item.language;
      if (answer != item.language && scalars(d.normalized) >= kConfidentLength) {
        ++grades.peerWrong;
        grades.peerWrongUnreliable += !reliable;
      }
    }
#endif
  }
  std::set<std::string> languages;
  for (const auto &byLength : tallies) {
    for (const auto &[language, t] : byLength) {
      languages.insert(language);
    }
  }
  std::printf("| language | phrase | sentence | paragraph | libcld2 phrase | libcld2 sentence | "
              "libcld2 paragraph |\n|---|---|---|---|---|---|---|\n");
  for (const auto &language : languages) {
    std::printf("| %s |", language.c_str());
    for (int peerSide = 0; peerSide < 2; ++peerSide) {
      for (const auto &byLength : tallies) {
        const auto it = byLength.find(language);
        if (it == byLength.end() || (peerSide ? it->second.peerAll : it->second.all) == 0) {
          std::printf(" – |");
        } else if (peerSide) {
          std::printf(" %.3f |", it->second.peerAccuracy());
        } else {
          std::printf(" %.3f (%zu) |", it->second.accuracy(), it->second.all);
        }
      }
    }
    std::printf("\n");
  }
  std::printf("\n| length | items | glosk macro | lowest | libcld2 macro, shared languages | glosk "
              "macro, same languages |\n|---|---|---|---|---|---|\n");
  for (int l = 0; l < 3; ++l) {
    double macro = 0, lowest = 1, peerMacro = 0, sharedMacro = 0;
    std::size_t count = 0, shared = 0, itemCount = 0;
    std::string lowestLanguage;
    for (const auto &[language, t] : tallies[l]) {
      macro += t.accuracy();
      ++count;
      itemCount += t.all;
      if (t.accuracy() < lowest) {
        lowest = t.accuracy();
        lowestLanguage = language;
      }
      if (t.peerAll > 0) {
        peerMacro += t.peerAccuracy();
        sharedMacro += t.accuracy();
        ++shared;
      }
    }
    std::printf("| %s | %zu | %.4f (%zu languages) | %s %.3f | ", kLengths[l], itemCount,
                count ? macro / count : 0.0, count, lowestLanguage.c_str(), lowest);
    if (shared) {
      std::printf("%.4f (%zu) | %.4f |\n", peerMacro / shared, shared, sharedMacro / shared);
    } else {
      std::printf("– | – |\n");
    }
  }
  std::printf("\nGrades (texts of %zu scalars or more): %.1f %% of %zu right answers confident; "
              "%.1f %% of %zu wrong answers below confident",
              kConfidentLength, grades.right ? 100.0 * grades.rightConfident / grades.right : 0.0,
              grades.right, grades.wrong ? 100.0 * grades.wrongBelow / grades.wrong : 0.0,
              grades.wrong);
#ifdef VKL_HAVE_CLD2
  std::printf("; libcld2 flags %.1f %% of its %zu wrong answers unreliable\n",
              grades.peerWrong ? 100.0 * grades.peerWrongUnreliable / grades.peerWrong : 0.0,
              grades.peerWrong);
#else
  std::printf("\nlibcld2 is not installed (Tools/setup-bench installs it): peer skipped\n");
#endif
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
  std::printf("\nThroughput, %zu lines, one thread (affinity %d CPUs), %d rounds alternated\n",
              lines.size(), vkl::bench::benchThreads(), rounds);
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

int main(int argc, char **argv) {
  int rounds = 7;
  bool accuracy = true, speed = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--accuracy-only") == 0) {
      speed = false;
    } else if (std::strcmp(argv[i], "--speed-only") == 0) {
      accuracy = false;
    } else if (std::strcmp(argv[i], "--resources") == 0 && i + 1 < argc) {
      resources = argv[++i];
    }
  }
  const std::vector<Item> items = heldOut();
  std::printf("model: %s\n\n", resources);
  if (accuracy) {
    printAccuracy(items);
  }
  if (speed) {
    printThroughput(items, rounds);
  }
  return 0;
}
