// glosk-train: builds the text-language model's resources from texts that Debian packages
// install (see Tools/glosk-resources), and the committed table of discarded code points.
#include "Corpus.hpp"
#include "RangesSource.hpp"
#include "Training.hpp"

#include "Glosk/Glosk.hpp"
#include "Glosk/Hashing.hpp"
#include "Glosk/Normalize/Normalizer.hpp"
#include "Glosk/Router.hpp"
#include "JSON/JSON.hpp"

#include <algorithm>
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

// Catalogues kept out of training: their messages measure the model.
const std::vector<std::string> kHeldOutDomains{"diffutils", "findutils", "grep",
                                               "sed",       "tar",       "wget"};
// Below this many catalogue and manual lines, dictionary words fill in.
constexpr std::size_t kThinLines = 20000;
constexpr std::size_t kWordLines = 15000;
constexpr std::size_t kMaxWordsPerLine = 6;
// A language with fewer lines than this is left out of the model.
constexpr std::size_t kMinLines = 2000;
constexpr std::size_t kMaxTrainingLines = 40000;
constexpr std::size_t kSelectionLines = 5000;
// Every tenth line (by hash) validates the choice of n-gram orders.
constexpr std::uint32_t kValidationShare = 10;
constexpr std::size_t kHeldOutPerLanguage = 100;
constexpr double kLatinShare = 0.8;
constexpr std::uint64_t kSeed = 20260101;

struct LanguageLines {
  std::vector<std::string> train, validation, heldOut;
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
  std::vector<std::string> heldOut;
};

std::vector<Candidate> candidates(const std::map<std::string, LanguageTexts> &corpus) {
  const std::set<std::string> narrowing = narrowingLanguages();
  std::vector<Candidate> found;
  for (const auto &[language, texts] : corpus) {
    std::vector<std::string> running = texts.catalogue;
    running.insert(running.end(), texts.manual.begin(), texts.manual.end());
    std::vector<std::string> all = normalisedUnique(running);
    std::string sources = texts.catalogue.empty() ? "" : "catalogues";
    if (!texts.manual.empty()) {
      sources += sources.empty() ? "manual pages" : ", manual pages";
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
    found.push_back({language, isNarrowing, std::move(all), sources, texts.heldOut});
  }
  return found;
}

Plan plan(const std::map<std::string, LanguageTexts> &corpus) {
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
    // A held-out message that other catalogues share word for word measures nothing new.
    const std::set<std::string> seen(l.train.begin(), l.train.end());
    std::set<std::string> unseen;
    for (const auto &text : c.heldOut) {
      const std::string n = Normalizer::normalize(text);
      if (!n.empty() && !seen.contains(n)) {
        unseen.insert(text);
      }
    }
    l.heldOut.assign(unseen.begin(), unseen.end());
    shuffleStrings(l.heldOut, kSeed);
    if (l.heldOut.size() > kHeldOutPerLanguage) {
      l.heldOut.resize(kHeldOutPerLanguage);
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

Glosk modelOf(const TrainedModel &t) {
  nlohmann::json meta{{"labels", t.metadata.labels},
                      {"num_buckets", t.metadata.numBuckets},
                      {"dim", t.metadata.dimension},
                      {"ngram_orders", t.metadata.ngramOrders},
                      {"embed_scale", jsonNumber(t.metadata.embeddingScale)},
                      {"latin_labels", t.metadata.latinLabels}};
  return Glosk::fromMemory(writeJSON(meta, {.pretty = true, .escapeSlashes = false}),
                           t.weightBytes);
}

struct Score {
  std::size_t right = 0, all = 0, longRight = 0, longAll = 0;
  double accuracy() const { return all ? static_cast<double>(right) / all : 0; }
};

constexpr std::int64_t kLongSentence = 18;

std::size_t scalars(const std::string &s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80;
  }
  return n;
}

std::map<std::string, Score> evaluate(const Glosk &g, const Plan &p, bool heldOut) {
  std::map<std::string, Score> scores;
  for (const auto &language : p.labels) {
    const auto &l = p.lines.at(language);
    Score &s = scores[language];
    for (const auto &text : heldOut ? l.heldOut : l.validation) {
      const Detection d = g.detect(text, 1);
      const bool right = d.language() == language;
      s.all += 1;
      s.right += right;
      if (static_cast<std::int64_t>(scalars(d.normalized)) >= kLongSentence) {
        s.longAll += 1;
        s.longRight += right;
      }
    }
  }
  return scores;
}

Score overall(const std::map<std::string, Score> &scores) {
  Score total;
  for (const auto &[language, s] : scores) {
    total.right += s.right;
    total.all += s.all;
    total.longRight += s.longRight;
    total.longAll += s.longAll;
  }
  return total;
}

void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

int runTrain(const std::string &corpusRoot, const std::string &outDir, const std::string &heldOut,
             const std::string &report) {
  const auto corpus = readCorpus(corpusRoot, kHeldOutDomains);
  const Plan p = plan(corpus);
  std::fprintf(stderr, "%zu languages in the model (%zu Latin-script)\n", p.labels.size(),
               p.latin.size());

  const std::vector<std::vector<std::int64_t>> candidates{{1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3, 4, 5}};
  TrainingOptions options;
  double bestAccuracy = -1;
  for (const auto &orders : candidates) {
    TrainingOptions trial = options;
    trial.orders = orders;
    trial.epochs = 2;
    trial.refitEpochs = 1;
    const Glosk g = modelOf(trainModel(examplesOf(p, kSelectionLines), p.labels, p.latin, trial));
    const double accuracy = overall(evaluate(g, p, false)).accuracy();
    std::fprintf(stderr, "orders of %zu: validation accuracy %.4f\n", orders.size(), accuracy);
    if (accuracy > bestAccuracy) {
      bestAccuracy = accuracy;
      options.orders = orders;
    }
  }
  const TrainedModel trained =
      trainModel(examplesOf(p, kMaxTrainingLines), p.labels, p.latin, options);
  const Glosk g = modelOf(trained);

  nlohmann::json meta{{"labels", trained.metadata.labels},
                      {"num_buckets", trained.metadata.numBuckets},
                      {"dim", trained.metadata.dimension},
                      {"ngram_orders", trained.metadata.ngramOrders},
                      {"embed_scale", jsonNumber(trained.metadata.embeddingScale)},
                      {"latin_labels", trained.metadata.latinLabels}};
  writeFile(outDir + "/glosk_meta.json",
            writeJSON(meta, {.pretty = true, .escapeSlashes = false}) + "\n");
  writeFile(outDir + "/glosk_int8.bin",
            std::string(trained.weightBytes.begin(), trained.weightBytes.end()));

  std::string heldOutText;
  for (const auto &language : p.labels) {
    for (const auto &text : p.lines.at(language).heldOut) {
      heldOutText += language + "\t" + text + "\n";
    }
  }
  writeFile(heldOut, heldOutText);

  const auto validation = overall(evaluate(g, p, false));
  const auto scores = evaluate(g, p, true);
  std::string table = "| language | sources | held-out sentences | top-1 accuracy |\n"
                      "|---|---|---|---|\n";
  char row[256];
  for (const auto &language : p.labels) {
    const Score &s = scores.at(language);
    if (s.all == 0) {
      std::snprintf(row, sizeof row, "| %s | %s | 0 | – |\n", language.c_str(),
                    p.sources.at(language).c_str());
    } else {
      std::snprintf(row, sizeof row, "| %s | %s | %zu | %.3f |\n", language.c_str(),
                    p.sources.at(language).c_str(), s.all, s.accuracy());
    }
    table += row;
  }
  const Score total = overall(scores);
  std::snprintf(row, sizeof row,
                "\nOrders %s; held-out overall %.3f over %zu sentences, %.3f over the %zu of 18 "
                "scalars or more; validation (every tenth training-source line) %.3f.\n",
                writeJSON(nlohmann::json(options.orders)).c_str(), total.accuracy(), total.all,
                total.longAll ? static_cast<double>(total.longRight) / total.longAll : 0.0,
                total.longAll, validation.accuracy());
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
