// glosk-train: builds the text-language model's resources from texts that Debian packages
// install (see Tools/glosk-resources), and the committed table of discarded code points.
#include "Corpus.hpp"
#include "HeldOut.hpp"
#include "RangesSource.hpp"
#include "Training.hpp"

#include "Glosk/Glosk.hpp"
#include "Glosk/Hashing.hpp"
#include "Glosk/Normalize/Normalizer.hpp"
#include "Glosk/Router.hpp"
#include "JSON/JSON.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vkl::glosk::train {
namespace {

// Below this many catalogue and manual lines, dictionary words fill in. Only then: a word list
// spreads its n-grams over every form alike, without the weight of the small words of running
// text, and so draws in the texts of its neighbours (Aragonese took Spanish and Italian).
constexpr std::size_t kThinLines = 2000;
constexpr std::size_t kWordLines = 15000;
constexpr std::size_t kMaxWordsPerLine = 6;
// A language with fewer lines than this is left out of the model.
constexpr std::size_t kMinLines = 2000;
constexpr std::size_t kMaxTrainingLines = 80000;
// Every tenth line (by hash) validates the choice of n-gram orders.
constexpr std::uint32_t kValidationShare = 10;
constexpr std::size_t kHeldOutPerLength = 60;
constexpr double kLatinShare = 0.8;
// Share of English lines mixed into every other language's text (see mixInEnglish).
constexpr double kEnglishShare = 0.03;
constexpr std::uint64_t kSeed = 20260101;

struct LanguageLines {
  std::vector<std::string> train, validation;
};

void shuffleStrings(std::vector<std::string> &v, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (std::size_t i = v.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(static_cast<double>(rng() >> 11) * 0x1.0p-53 *
                                            static_cast<double>(i));
    std::swap(v[i - 1], v[j]);
  }
}

std::vector<std::string> normalisedUnique(const std::vector<std::string> &lines) {
  std::set<std::string> seen;
  for (const auto &line : lines) {
    std::string n = Normalizer::normalize(line);
    if (!n.empty()) {
      seen.insert(std::move(n));
    }
  }
  return {seen.begin(), seen.end()};
}

double latinShare(const std::vector<std::string> &lines) {
  std::int64_t latin = 0, all = 0;
  for (std::size_t i = 0; i < lines.size(); i += 7) {
    for (const auto &[script, count] : Router::histogram(lines[i])) {
      all += count;
      latin += script == Script::latin ? count : 0;
    }
  }
  return all > 0 ? static_cast<double>(latin) / static_cast<double>(all) : 0;
}

std::vector<std::string> wordLines(std::vector<std::string> words, std::uint64_t seed) {
  shuffleStrings(words, seed);
  std::vector<std::string> lines;
  std::size_t at = 0, length = 1;
  while (at < words.size() && lines.size() < kWordLines) {
    std::string line;
    for (std::size_t k = 0; k < length && at < words.size(); ++k) {
      line += (k ? " " : "") + words[at++];
    }
    lines.push_back(line);
    length = length % kMaxWordsPerLine + 1;
  }
  return lines;
}

std::set<std::string> narrowingLanguages() {
  std::set<std::string> codes;
  for (const auto &[script, list] : ScriptTables::narrowing()) {
    codes.insert(list.begin(), list.end());
  }
  return codes;
}

struct Plan {
  std::vector<std::string> labels, latin;
  std::map<std::string, LanguageLines> lines;
  std::map<std::string, std::string> sources; // language -> which kinds of text it has
  // Lines left out because several languages have them; the held-out set stays clear of them.
  std::set<std::string> shared;
};

// The declaration's summary speaks of 84 languages; the script alone decides some of them.
constexpr std::size_t kDeclaredLanguages = 84;

std::size_t decisiveLanguageCount() {
  std::set<std::string> codes;
  for (const auto &[script, code] : ScriptTables::decisive()) {
    codes.insert(code);
  }
  return codes.size();
}

struct Candidate {
  std::string language;
  bool narrowing;
  std::vector<std::string> lines;
  std::string sources;
};

std::vector<Candidate> candidates(const std::map<std::string, LanguageTexts> &corpus) {
  const std::set<std::string> narrowing = narrowingLanguages();
  std::vector<Candidate> found;
  for (const auto &[language, texts] : corpus) {
    std::vector<std::string> running = texts.catalogue;
    running.insert(running.end(), texts.manual.begin(), texts.manual.end());
    running.insert(running.end(), texts.prose.begin(), texts.prose.end());
    std::vector<std::string> all = normalisedUnique(running);
    std::string sources = texts.catalogue.empty() ? "" : "catalogues";
    for (const auto &[kind, has] : {std::pair{"manual pages", !texts.manual.empty()},
                                    std::pair{"help pages", !texts.prose.empty()}}) {
      if (has) {
        sources += (sources.empty() ? "" : ", ") + std::string(kind);
      }
    }
    if (all.size() < kThinLines && !texts.words.empty()) {
      const auto extra = normalisedUnique(wordLines(texts.words, kSeed ^ all.size()));
      all.insert(all.end(), extra.begin(), extra.end());
      sources += sources.empty() ? "dictionary" : ", dictionary";
    }
    const bool isNarrowing = narrowing.contains(language);
    if (all.size() < kMinLines || (!isNarrowing && latinShare(all) < kLatinShare)) {
      continue;
    }
    found.push_back({language, isNarrowing, std::move(all), sources});
  }
  return found;
}

// `heldOutLanguages`: the languages whose held-out documents hold each sentence.
Plan plan(const std::map<std::string, LanguageTexts> &corpus,
          const std::map<std::string, std::set<std::string>> &heldOutLanguages) {
  std::vector<Candidate> found = candidates(corpus);
  // Every narrowing language the data covers, then the Latin-script languages with the most
  // text, up to the declared count.
  std::stable_sort(found.begin(), found.end(), [](const Candidate &a, const Candidate &b) {
    if (a.narrowing != b.narrowing) {
      return a.narrowing;
    }
    return a.lines.size() > b.lines.size();
  });
  const std::size_t room = kDeclaredLanguages - decisiveLanguageCount();
  if (found.size() > room) {
    found.resize(room);
  }
  std::sort(found.begin(), found.end(),
            [](const Candidate &a, const Candidate &b) { return a.language < b.language; });
  Plan p;
  std::vector<std::vector<std::string>> texts;
  for (Candidate &c : found) {
    texts.push_back(std::move(c.lines));
  }
  {
    std::set<std::string> once;
    for (const auto &list : texts) {
      for (const auto &line : list) {
        if (!once.insert(line).second) {
          p.shared.insert(line);
        }
      }
    }
  }
  const std::vector<std::size_t> removed = removeSharedLines(texts);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::string &language = found[i].language;
    const std::size_t fromHeldOut =
        removeHeldOutElsewhere(texts[i], language, heldOutLanguages, p.shared);
    found[i].lines = std::move(texts[i]);
    std::fprintf(stderr,
                 "%s: %zu lines shared with other languages left out, %zu with other languages' "
                 "held-out texts\n",
                 language.c_str(), removed[i], fromHeldOut);
  }

  for (Candidate &c : found) {
    LanguageLines &l = p.lines[c.language];
    for (auto &line : c.lines) {
      (Hashing::fnv1a(line) % kValidationShare == 0 ? l.validation : l.train)
          .push_back(std::move(line));
    }
    shuffleStrings(l.train, kSeed + p.labels.size());
    if (l.train.size() > kMaxTrainingLines) {
      l.train.resize(kMaxTrainingLines);
    }
    p.labels.push_back(c.language);
    if (!c.narrowing) {
      p.latin.push_back(c.language);
    }
    p.sources[c.language] = c.sources;
    std::fprintf(stderr, "%s: %zu training lines (%s)\n", c.language.c_str(), l.train.size(),
                 c.sources.c_str());
  }
  return p;
}

std::vector<Example> examplesOf(const Plan &p, std::size_t perLanguage) {
  std::vector<Example> examples;
  for (std::size_t i = 0; i < p.labels.size(); ++i) {
    const auto &train = p.lines.at(p.labels[i]).train;
    for (std::size_t k = 0; k < train.size() && k < perLanguage; ++k) {
      examples.push_back({train[k], i});
    }
  }
  return examples;
}

std::size_t scalars(const std::string &s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80;
  }
  return n;
}

// The shortest text the grade "confident" allows.
constexpr std::size_t kConfidentLength = 18;

struct Score {
  std::size_t right = 0, all = 0;
  // Among texts long enough to be graded confident.
  std::size_t rightConfident = 0, rightLong = 0, wrongConfident = 0, wrongLong = 0;
  double accuracy() const { return all ? static_cast<double>(right) / all : 0; }
  void add(const Detection &d, const std::string &language) {
    const bool ok = d.language() == language;
    ++all;
    right += ok;
    if (scalars(d.normalized) >= kConfidentLength) {
      const bool confident = d.reliability == Reliability::confident;
      (ok ? rightLong : wrongLong) += 1;
      (ok ? rightConfident : wrongConfident) += confident;
    }
  }
};

// Macro accuracy over the languages of the plan, and the grades.
struct Summary {
  double macro = 0, lowest = 1;
  std::string lowestLanguage;
  Score total;
};

Summary summarise(const std::map<std::string, Score> &scores) {
  Summary s;
  std::size_t counted = 0;
  for (const auto &[language, score] : scores) {
    if (score.all == 0) {
      continue;
    }
    s.macro += score.accuracy();
    ++counted;
    if (score.accuracy() < s.lowest) {
      s.lowest = score.accuracy();
      s.lowestLanguage = language;
    }
    s.total.right += score.right;
    s.total.all += score.all;
    s.total.rightConfident += score.rightConfident;
    s.total.rightLong += score.rightLong;
    s.total.wrongConfident += score.wrongConfident;
    s.total.wrongLong += score.wrongLong;
  }
  s.macro = counted ? s.macro / static_cast<double>(counted) : 0;
  return s;
}

// Validation lines of every language, and longer texts made of consecutive ones, so that the
// choices below see the lengths users give.
struct Validation {
  std::vector<std::pair<std::string, std::string>> lines, passages;
};

constexpr std::size_t kValidationLines = 600;
constexpr std::size_t kPassageLines = 6;

Validation validationOf(const Plan &p) {
  Validation v;
  for (const auto &language : p.labels) {
    const auto &lines = p.lines.at(language).validation;
    for (std::size_t i = 0; i < lines.size() && i < kValidationLines; ++i) {
      v.lines.emplace_back(language, lines[i]);
    }
    for (std::size_t i = 0; i + kPassageLines <= lines.size() && i < kValidationLines;
         i += kPassageLines) {
      std::string passage;
      for (std::size_t k = i; k < i + kPassageLines; ++k) {
        passage += (passage.empty() ? "" : " ") + lines[k];
      }
      v.passages.emplace_back(language, passage);
    }
  }
  return v;
}

std::map<std::string, Score> scoreOf(const Glosk &g,
                                     const std::vector<std::pair<std::string, std::string>> &set) {
  std::map<std::string, Score> scores;
  for (const auto &[language, text] : set) {
    scores[language].add(g.detect(text, 1), language);
  }
  return scores;
}

void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

// Candidate settings, tried on the validation lines. Detection reads one n-gram per order and
// scalar and one table row per distinct n-gram, so among settings that score within
// kEquallyGood of the best, the one that reads the fewest orders, then the smallest table, wins;
// of equally cheap ones the best, then the first.
struct Setting {
  std::vector<std::int64_t> orders;
  double uniformShare;
  double priorCount = 0;
  std::int64_t buckets = 1 << 16;
  // 0: one column per label. (A projection on 48 directions lost whole small languages.)
  std::int64_t dimension = 0;
};
// No table beyond 2^17 rows: its size is what loading the model costs.
const Setting kSettings[] = {
    {{1, 2, 3, 4, 5}, 0.005, 2e4, 1 << 16},
    {{1, 2, 3, 4}, 0.005, 2e4, 1 << 17},
    {{2, 3, 4, 5}, 0.005, 2e4, 1 << 17},
    {{2, 3, 4}, 0.005, 2e4, 1 << 17},
    // More pseudo-counts lean a language with little text harder on what all languages share,
    // so that the few kinds of text it has weigh less.
    {{2, 3, 4, 5}, 0.005, 5e4, 1 << 17},
    {{2, 3, 4, 5}, 0.005, 1e5, 1 << 17},
};
// Validation lines and passages each score a macro accuracy; their sum is compared.
constexpr double kEquallyGood = 0.002;
// One column per label: a projection on fewer directions keeps the contrasts between scripts
// and loses those between close languages (bn and as, hr and bs), which matter here.
constexpr std::int64_t kDimension = 0;
// Right answers of the validation that must stay "confident" when the scores are softened.
constexpr double kConfidentShare = 0.98;

int runTrain(const std::string &corpusRoot, const std::string &outDir, const std::string &heldOut,
             const std::string &report) {
  const auto corpus = readCorpus(corpusRoot, {});
  // The held-out items: other packages, other kinds of text.
  std::set<std::string> english, seen;
  const std::vector<Document> documents = readHeldOut(corpusRoot + "/heldout", english);
  std::set<std::string> corpusLanguages;
  for (const auto &[language, texts] : corpus) {
    corpusLanguages.insert(language);
  }
  const Plan p = plan(corpus, sentenceLanguages(documents, corpusLanguages));
  std::fprintf(stderr, "%zu languages in the model (%zu Latin-script)\n", p.labels.size(),
               p.latin.size());
  const Validation validation = validationOf(p);
  std::vector<Example> examples = examplesOf(p, kMaxTrainingLines);
  if (const auto en = std::find(p.labels.begin(), p.labels.end(), "en"); en != p.labels.end()) {
    mixInEnglish(examples, static_cast<std::size_t>(en - p.labels.begin()), kEnglishShare);
  }

  TrainingOptions options;
  options.dimension = kDimension;
  options.pooledSymbols = true;
  std::vector<double> accuracies;
  for (const Setting &setting : kSettings) {
    TrainingOptions trial = options;
    trial.orders = setting.orders;
    trial.uniformShare = setting.uniformShare;
    trial.priorCount = setting.priorCount;
    trial.numBuckets = setting.buckets;
    trial.dimension = setting.dimension;
    const Glosk g = loadedModel(trainModel(examples, p.labels, p.latin, trial));
    const Summary lines = summarise(scoreOf(g, validation.lines));
    const Summary passages = summarise(scoreOf(g, validation.passages));
    const double accuracy = lines.macro + passages.macro;
    std::fprintf(stderr,
                 "orders %s, %lld buckets, width %lld, uniform share %g, prior count %g: lines "
                 "%.4f (lowest %s %.3f), passages %.4f\n",
                 writeJSON(nlohmann::json(setting.orders)).c_str(),
                 static_cast<long long>(setting.buckets), static_cast<long long>(setting.dimension),
                 setting.uniformShare, setting.priorCount, lines.macro,
                 lines.lowestLanguage.c_str(), lines.lowest, passages.macro);
    accuracies.push_back(accuracy);
  }
  const double best = *std::max_element(accuracies.begin(), accuracies.end());
  const Setting *chosen = nullptr;
  double chosenAccuracy = 0;
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    const Setting &s = kSettings[i];
    const auto cost = [](const Setting &x) { return std::pair(x.orders.size(), x.buckets); };
    if (accuracies[i] >= best - kEquallyGood &&
        (!chosen || cost(s) < cost(*chosen) ||
         (cost(s) == cost(*chosen) && accuracies[i] > chosenAccuracy))) {
      chosen = &s;
      chosenAccuracy = accuracies[i];
    }
  }
  options.orders = chosen->orders;
  options.uniformShare = chosen->uniformShare;
  options.priorCount = chosen->priorCount;
  options.numBuckets = chosen->buckets;
  options.dimension = chosen->dimension;
  const TrainedModel raw = trainModel(examples, p.labels, p.latin, options);
  LabelledTexts calibration = validation.lines;
  calibration.insert(calibration.end(), validation.passages.begin(), validation.passages.end());
  const float temperature = calibratedFactor(raw, calibration, kConfidentShare);
  const TrainedModel trained = withTemperature(raw, temperature);
  std::fprintf(stderr, "temperature %g\n", static_cast<double>(temperature));
  const Glosk g = loadedModel(trained);
  writeFile(outDir + "/glosk_meta.json", metadataText(trained));
  writeFile(outDir + "/glosk_int8.bin",
            std::string(trained.weightBytes.begin(), trained.weightBytes.end()));

  for (const auto &[language, l] : p.lines) {
    seen.insert(l.train.begin(), l.train.end());
    seen.insert(l.validation.begin(), l.validation.end());
  }
  seen.insert(p.shared.begin(), p.shared.end());
  const std::set<std::string> labels(p.labels.begin(), p.labels.end());
  const std::vector<HeldOutItem> items =
      heldOutItems(documents, labels, seen, english, kHeldOutPerLength, kSeed);
  std::string heldOutText;
  std::map<std::string, std::map<Length, Score>> scores;
  std::map<std::string, std::set<std::string>> heldOutSources;
  for (const HeldOutItem &item : items) {
    heldOutText += item.language + "\t" + lengthName(item.length) + "\t" + item.source + "\t" +
                   item.text + "\n";
    scores[item.language][item.length].add(g.detect(item.text, 1), item.language);
    heldOutSources[item.language].insert(item.source.substr(0, item.source.find(' ')));
  }
  writeFile(heldOut, heldOutText);

  std::string table = "| language | training texts | held-out packages | phrase | sentence | "
                      "paragraph |\n|---|---|---|---|---|---|\n";
  char row[512];
  const auto cell = [](const std::map<Length, Score> &s, Length length) {
    const auto it = s.find(length);
    if (it == s.end() || it->second.all == 0) {
      return std::string("–");
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f (%zu)", it->second.accuracy(), it->second.all);
    return std::string(text);
  };
  for (const auto &language : p.labels) {
    const auto &s = scores[language];
    std::string packages;
    for (const auto &package : heldOutSources[language]) {
      packages += (packages.empty() ? "" : ", ") + package;
    }
    std::snprintf(row, sizeof row, "| %s | %s | %s | %s | %s | %s |\n", language.c_str(),
                  p.sources.at(language).c_str(), packages.empty() ? "–" : packages.c_str(),
                  cell(s, Length::phrase).c_str(), cell(s, Length::sentence).c_str(),
                  cell(s, Length::paragraph).c_str());
    table += row;
  }
  std::snprintf(row, sizeof row,
                "\nOrders %s, %lld buckets of width %lld, uniform share %g, prior count %g, score "
                "factor %g.\n",
                writeJSON(nlohmann::json(options.orders)).c_str(),
                static_cast<long long>(options.numBuckets),
                static_cast<long long>(trained.metadata.dimension), options.uniformShare,
                options.priorCount, static_cast<double>(temperature));
  table += row;
  writeFile(report, table);
  std::fputs(table.c_str(), stderr);
  return 0;
}

int usage() {
  std::fputs("usage: glosk-train discarded-ranges <out.cpp>\n"
             "       glosk-train train <corpus folder> <resource folder> <held-out file> "
             "<report file>\n",
             stderr);
  return 2;
}

} // namespace
} // namespace vkl::glosk::train

int main(int argc, char **argv) {
  using namespace vkl::glosk::train;
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "discarded-ranges") {
      writeFile(args[1], discardedRangesSource(vkl::glosk::deriveDiscardedRanges()));
      return 0;
    }
    if (args.size() == 5 && args[0] == "train") {
      return runTrain(args[1], args[2], args[3], args[4]);
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "glosk-train: %s\n", e.what());
    return 1;
  }
  return usage();
}
