// The trainer of the shipped resources (Tools/glosk-train), on corpora made here: what it makes
// must rank a language's text the same way however long the text grows, whatever the share of
// each language in the training text.
#include "Training.hpp"

#include "Corpus.hpp"
#include "Glosk/Glosk.hpp"
#include "Glosk/Normalize/Normalizer.hpp"
#include "HeldOut.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace vkl::glosk::train {
namespace {

// Lines of made-up words from one alphabet: a language as the n-grams see it.
std::vector<std::string> linesOf(const std::string &alphabet, std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line;
    const std::size_t words = 1 + rng() % 6;
    for (std::size_t w = 0; w < words; ++w) {
      const std::size_t length = 2 + rng() % 6;
      for (std::size_t k = 0; k < length; ++k) {
        line += alphabet[rng() % alphabet.size()];
      }
      line += ' ';
    }
    line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The lines linesOf gives, appended to `examples` under `label`.
void addLines(std::vector<Example> &examples, const std::string &alphabet, std::size_t count,
              unsigned seed, std::size_t label) {
  for (auto &line : linesOf(alphabet, count, seed)) {
    examples.push_back({std::move(line), label});
  }
}

Glosk loaded(const TrainedModel &t) {
  nlohmann::json meta{{"labels", t.metadata.labels},
                      {"num_buckets", t.metadata.numBuckets},
                      {"dim", t.metadata.dimension},
                      {"ngram_orders", t.metadata.ngramOrders},
                      {"embed_scale", t.metadata.embeddingScale},
                      {"latin_labels", t.metadata.latinLabels}};
  return Glosk::fromMemory(meta.dump(), t.weightBytes);
}

// "aa" has twenty times the text of "bb"; the alphabets overlap, so the scores are close.
std::vector<Example> unevenCorpus() {
  std::vector<Example> examples;
  addLines(examples, "abcdefghik", 2000, 1, 0);
  addLines(examples, "efghiklmno", 100, 2, 1);
  addLines(examples, "klmnopqrst", 400, 3, 2);
  return examples;
}

const std::vector<std::string> kLabels{"aa", "bb", "cc"};

TEST(TrainingTests, AnswersDoNotTurnAsTheTextIsRepeated) {
  struct Case {
    const char *name;
    std::int64_t dimension;
    double priorCount;
  };
  const Case cases[] = {{"one column per label", 0, 0},
                        {"projected on two directions", 2, 0},
                        {"Dirichlet smoothing", 0, 5000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TrainingOptions options;
    options.numBuckets = 1 << 12;
    options.dimension = c.dimension;
    options.priorCount = c.priorCount;
    const TrainedModel trained = trainModel(unevenCorpus(), kLabels, kLabels, options);
    const Glosk g = loaded(trained);
    for (float bias : g.weights.linearBias) {
      EXPECT_EQ(bias, 0.0f);
    }
    // Fresh texts of every language, each alone and repeated up to twelve times: the same
    // answer, held at least as firmly. (Below the answer, scores far enough behind underflow to
    // a probability of 0 and then fall back to label order.)
    for (const char *alphabet : {"efghiklmno", "abcdefghik", "klmnopqrst"}) {
      for (const std::string &text : linesOf(alphabet, 20, 9)) {
        SCOPED_TRACE(text);
        const auto once = g.detect(text, 3);
        ASSERT_FALSE(once.candidates.empty());
        std::string repeated = text;
        double previous = once.candidates[0].probability;
        for (int times = 2; times <= 12; ++times) {
          repeated += " " + text;
          const auto d = g.detect(repeated, 3);
          ASSERT_FALSE(d.candidates.empty());
          EXPECT_EQ(d.language(), once.language()) << times << " times";
          EXPECT_GE(d.candidates[0].probability, previous) << times << " times";
          previous = d.candidates[0].probability;
        }
      }
    }
  }
}

TEST(TrainingTests, TellsTheLanguagesApartAndGivesTheSameBytesAgain) {
  for (double priorCount : {0.0, 5000.0}) {
    SCOPED_TRACE(priorCount > 0 ? "Dirichlet smoothing" : "uniform share");
    TrainingOptions options;
    options.numBuckets = 1 << 12;
    options.priorCount = priorCount;
    const TrainedModel first = trainModel(unevenCorpus(), kLabels, kLabels, options);
    EXPECT_EQ(trainModel(unevenCorpus(), kLabels, kLabels, options).weightBytes, first.weightBytes);
    const Glosk g = loaded(first);
    struct Case {
      const char *alphabet;
      const char *language;
    };
    for (const Case &c :
         {Case{"abcdefghik", "aa"}, Case{"efghiklmno", "bb"}, Case{"klmnopqrst", "cc"}}) {
      SCOPED_TRACE(c.language);
      std::size_t right = 0;
      const auto texts = linesOf(c.alphabet, 50, 77);
      for (const auto &text : texts) {
        right += g.detect(text, 1).language() == c.language;
      }
      EXPECT_GE(right, 45u);
    }
  }
}

TEST(TrainingTests, PooledSymbolsGiveNoLanguageEvidence) {
  // "bb" writes quotes, colons and dashes around its words, "aa" none.
  std::vector<Example> examples;
  addLines(examples, "abcdefghik", 800, 11, 0);
  for (auto &line : linesOf("klmnopqrst", 800, 12)) {
    examples.push_back({"'" + line + "': -", 1});
  }
  const std::vector<std::string> labels{"aa", "bb"};
  struct Case {
    const char *name;
    bool pooled;
    // Least margin of "bb" over "aa" on symbols alone, and most.
    double least, most;
  };
  const Case cases[] = {{"counted per language", false, 0.9, 1.0}, {"pooled", true, -1e-6, 1e-6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TrainingOptions options;
    // Buckets enough that the symbols' n-grams share none with the words'.
    options.numBuckets = 1 << 20;
    options.orders = {2, 3};
    options.pooledSymbols = c.pooled;
    const Glosk g = loaded(trainModel(examples, labels, labels, options));
    for (const char *text : {"'-' ':' '='", "-- :: ''"}) {
      SCOPED_TRACE(text);
      const Detection d = g.detect(text, 2);
      ASSERT_EQ(d.candidates.size(), 2u);
      const double bb = d.candidates[0].language == "bb" ? d.candidates[0].probability
                                                         : d.candidates[1].probability;
      const double margin = bb - (1 - bb);
      EXPECT_GE(margin, c.least);
      EXPECT_LE(margin, c.most);
    }
    // Words of "aa" written in "bb"'s manner: counted per language, the symbols draw them to
    // "bb"; pooled, they keep their language.
    std::size_t right = 0;
    const auto lines = linesOf("abcdefghik", 20, 13);
    for (const auto &line : lines) {
      right += g.detect("'" + line + "': -", 1).language() == "aa";
    }
    if (c.pooled) {
      EXPECT_EQ(right, lines.size());
    } else {
      EXPECT_LT(right, lines.size());
    }
  }
}

TEST(TrainingTests, PoolingSymbolsChangesNothingWithoutThem) {
  // The pooled count takes the n-grams apart itself: it must find the runtime's buckets.
  TrainingOptions options;
  options.numBuckets = 1 << 12;
  options.orders = {2, 3, 4, 5};
  const TrainedModel plain = trainModel(unevenCorpus(), kLabels, kLabels, options);
  options.pooledSymbols = true;
  EXPECT_EQ(trainModel(unevenCorpus(), kLabels, kLabels, options).weightBytes, plain.weightBytes);
}

TEST(TrainingTests, EnglishMixedInDoesNotOutvoteALanguage) {
  // "en" and "aa" share half their letters; a text of "aa" with English passages around it.
  std::vector<Example> examples;
  addLines(examples, "abcdefghik", 1500, 21, 0);
  addLines(examples, "efghiklmno", 1500, 22, 1);
  const std::vector<std::string> labels{"en", "aa"};
  std::vector<Example> mixed = examples;
  mixInEnglish(mixed, 0, 0.3);
  // As many English scalars as three tenths of "aa"'s, under "aa", and nothing else changed.
  std::size_t own = 0, added = 0;
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    if (i < examples.size()) {
      EXPECT_EQ(mixed[i].text, examples[i].text);
      EXPECT_EQ(mixed[i].label, examples[i].label);
      own += mixed[i].label == 1 ? mixed[i].text.size() : 0;
    } else {
      EXPECT_EQ(mixed[i].label, 1u);
      EXPECT_EQ(mixed[i].text, examples[i - examples.size()].text);
      added += mixed[i].text.size();
    }
  }
  EXPECT_GE(added, own * 3 / 10);
  EXPECT_LT(added, own * 3 / 10 + 100);

  TrainingOptions options;
  options.numBuckets = 1 << 14;
  const Glosk plain = loaded(trainModel(examples, labels, labels, options));
  const Glosk tolerant = loaded(trainModel(mixed, labels, labels, options));
  const auto english = linesOf("abcdefghik", 200, 23);
  const auto texts = linesOf("efghiklmno", 40, 24);
  std::size_t plainRight = 0, tolerantRight = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string text = english[3 * i] + " " + texts[i] + " " + english[3 * i + 1];
    plainRight += plain.detect(text, 1).language() == "aa";
    tolerantRight += tolerant.detect(text, 1).language() == "aa";
  }
  EXPECT_GT(tolerantRight, plainRight + 5);
  // English alone stays English.
  std::size_t englishRight = 0;
  for (const auto &line : linesOf("abcdefghik", 50, 25)) {
    englishRight += tolerant.detect(line, 1).language() == "en";
  }
  EXPECT_GE(englishRight, 48u);
}

TEST(TrainingTests, LeavesOutLinesThatSeveralLanguagesHave) {
  struct Case {
    const char *name;
    std::vector<std::vector<std::string>> lines, kept;
    std::vector<std::size_t> removed;
  };
  const Case cases[] = {
      {"a line in two languages leaves both",
       {{"dobar dan", "Save file", "hvala"}, {"Save file", "takk"}},
       {{"dobar dan", "hvala"}, {"takk"}},
       {1, 1}},
      {"a line repeated within one language stays",
       {{"hvala", "hvala", "dobar dan"}, {"takk"}},
       {{"hvala", "hvala", "dobar dan"}, {"takk"}},
       {0, 0}},
      {"a line in three languages, one of them twice",
       {{"OK now", "a"}, {"OK now", "OK now", "b"}, {"c", "OK now"}},
       {{"a"}, {"b"}, {"c"}},
       {1, 2, 1}},
      {"an empty language", {{}, {"takk"}}, {{}, {"takk"}}, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = c.lines;
    EXPECT_EQ(removeSharedLines(lines), c.removed);
    EXPECT_EQ(lines, c.kept);
  }
}

TEST(TrainingTests, TellsEnglishLeftInATranslation) {
  struct Case {
    const char *name, *sentence;
    bool english;
  };
  const Case cases[] = {
      {"English running text", "The caches contain information relevant to the current state.",
       true},
      {"English with its common words",
       "If the variable is set, then man will print the messages that it runs.", true},
      {"capitals count", "THE FILE AND THE FOLDER", true},
      {"a long sentence of a manual page",
       "As this is unfortunate, it is now possible to put the pages in the correct section, and "
       "to assign a specific extension to them, in this case, exit(3tcl).",
       true},
      {"German with will and die",
       "Wer das Programm starten will, muss die Datei und den Ordner vorher mit dem Werkzeug "
       "anlegen, sonst will es nicht",
       false},
      {"Danish with a name", "Brug The GIMP til at redigere billedet", false},
      {"Dutch shares is and of", "Het is niet duidelijk of het bestand bestaat", false},
      {"one English word among many", "Dette er en tekst med the ord og mange andre danske ord",
       false},
      {"empty", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(looksEnglish(c.sentence), c.english);
  }
}

// Two languages close enough that some answers are wrong: the calibrated factor is the
// smallest that keeps the asked share of right answers confident.
TEST(TrainingTests, CalibratesTheScoreFactorToTheConfidentShare) {
  std::vector<Example> examples;
  addLines(examples, "abcdefghik", 1500, 1, 0);
  addLines(examples, "cdefghiklm", 1500, 2, 1);
  const std::vector<std::string> labels{"aa", "bb"};
  TrainingOptions options;
  options.numBuckets = 1 << 12;
  const TrainedModel model = trainModel(examples, labels, labels, options);
  LabelledTexts texts;
  for (const auto &[alphabet, language] :
       {std::pair{"abcdefghik", "aa"}, std::pair{"cdefghiklm", "bb"}}) {
    const auto lines = linesOf(alphabet, 400, 11);
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
      texts.emplace_back(language, lines[i] + " " + lines[i + 1]);
    }
  }
  const Glosk raw = loaded(model);
  std::size_t wrong = 0;
  for (const auto &[language, text] : texts) {
    wrong += raw.detect(text, 1).language() != language;
  }
  ASSERT_GT(wrong, 0u) << "the fixture must hold close calls";
  float previous = 0;
  for (double share : {0.5, 0.9, 0.98}) {
    SCOPED_TRACE(share);
    const float factor = calibratedFactor(model, texts, share);
    EXPECT_GE(confidentShareOfRight(loaded(withTemperature(model, factor)), texts), share);
    EXPECT_LT(confidentShareOfRight(loaded(withTemperature(model, factor * 0.9f)), texts), share);
    EXPECT_GT(factor, previous);
    previous = factor;
  }
}

// A catalogue message keeps the words a program shows: no context before a bar, markup,
// placeholders or accelerator marks.
TEST(TrainingTests, CleansCatalogueMessages) {
  struct Case {
    const char *name, *message;
    std::vector<std::string> sentences;
  };
  const Case cases[] = {
      {"context qualifiers", "ButtonBar|Märgi ButtonBar|Menüü", {"Märgi Menüü"}},
      {"a bar between words stays", "Yes | No or maybe", {"Yes | No or maybe"}},
      {"an accelerator and a placeholder", "_Open %s now", {"Open   now"}},
      {"too few letters", "ab|", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanMessage(c.message), c.sentences);
  }
}

// The held-out texts take their language from where a package keeps them; a fortune file named
// for another language (fortunes/cs/klasik-sk) is that language, a name that is no language of
// the model (klasik-cz) changes nothing, and English left in a translation is left out.
TEST(TrainingTests, LabelsHeldOutTextsByWhereTheyAre) {
  char pattern[] = "/tmp/glosk-heldout-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const std::filesystem::path folder = root / "fortunes-cs/usr/share/games/fortunes/cs";
  std::filesystem::create_directories(folder);
  const auto write = [&](const char *name, const char *text) {
    std::ofstream(folder / name) << text;
  };
  write("klasik-sk", "Nič neuschne rýchlejšie ako slzy.\n%\nKto sa nenarodil, je šťastný.\n%\n");
  write("klasik-cz", "Nic neuschne rychleji než slzy.\n%\n");
  write("citace", "Tohle je věta, kterou napsal někdo.\n%\n"
                  "When the file is there and you have read it, the program will go on.\n%\n");
  std::set<std::string> english;
  const auto documents = readHeldOut(root, english);
  const auto items = heldOutItems(documents, {"cs", "sk", "en"}, {}, english, 60, 1);
  std::multiset<std::pair<std::string, std::string>> found;
  for (const auto &item : items) {
    found.emplace(item.language, item.text);
  }
  const std::multiset<std::pair<std::string, std::string>> expected{
      {"sk", "Nič neuschne rýchlejšie ako slzy."},
      {"sk", "Kto sa nenarodil, je šťastný."},
      {"cs", "Nic neuschne rychleji než slzy."},
      {"cs", "Tohle je věta, kterou napsal někdo."}};
  EXPECT_EQ(found, expected);
  std::filesystem::remove_all(root);
}

// A message two languages' catalogues translate alike (Bosnian and Croatian share many) tells
// neither apart: it is no held-out item of either, at any length, and no training line either.
TEST(TrainingTests, LeavesOutHeldOutTextsThatSeveralLanguagesHave) {
  char pattern[] = "/tmp/glosk-heldout-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const std::string shared = "Ukloni odabrani paket";
  const auto catalogue = [&](const char *locale, const std::vector<std::string> &translations) {
    const auto folder = root / "tool/usr/share/locale" / locale / "LC_MESSAGES";
    std::filesystem::create_directories(folder);
    std::ofstream po(folder / "tool.po");
    for (std::size_t i = 0; i < translations.size(); ++i) {
      po << "msgid \"Message number " << i << "\"\nmsgstr \"" << translations[i] << "\"\n\n";
    }
  };
  // Enough Bosnian around the shared message for a paragraph.
  std::vector<std::string> bosnian{shared, "Nije moguće pročitati datoteku"};
  for (const char *word : {"prvi", "drugi", "treći", "četvrti", "peti", "šesti", "sedmi", "osmi",
                           "deveti", "deseti"}) {
    bosnian.push_back(std::string("Ovo je ") + word + " red poruke koja opisuje paket");
  }
  catalogue("bs", bosnian);
  catalogue("hr", {shared, "Ne mogu pročitati datoteku"});
  std::set<std::string> english;
  const auto documents = readHeldOut(root, english);
  const auto languages = sentenceLanguages(documents, {"bs", "hr"});
  EXPECT_EQ(languages.at(Normalizer::normalize(shared)), (std::set<std::string>{"bs", "hr"}));
  EXPECT_EQ(languages.at(Normalizer::normalize("Ne mogu pročitati datoteku")),
            std::set<std::string>{"hr"});

  const auto items = heldOutItems(documents, {"bs", "hr"}, {}, english, 60, 1);
  std::set<std::pair<std::string, std::string>> phrases;
  bool paragraph = false;
  for (const auto &item : items) {
    EXPECT_EQ(item.text.find(shared), std::string::npos) << item.language << ": " << item.text;
    if (item.length == Length::phrase) {
      phrases.emplace(item.language, item.text);
    }
    paragraph = paragraph || item.length == Length::paragraph;
  }
  EXPECT_TRUE(paragraph);
  EXPECT_EQ(phrases,
            (std::set<std::pair<std::string, std::string>>{{"bs", "Nije moguće pročitati datoteku"},
                                                           {"hr", "Ne mogu pročitati datoteku"}}));

  // In training, a language keeps the lines only its own held-out texts have.
  struct Case {
    const char *language;
    std::vector<std::string> kept;
  };
  for (const Case &c :
       {Case{"hr", {Normalizer::normalize("Ne mogu pročitati datoteku")}}, Case{"sr", {}}}) {
    std::vector<std::string> lines{Normalizer::normalize(shared),
                                   Normalizer::normalize("Ne mogu pročitati datoteku")};
    std::set<std::string> removed;
    EXPECT_EQ(removeHeldOutElsewhere(lines, c.language, languages, removed), 2 - c.kept.size())
        << c.language;
    EXPECT_EQ(lines, c.kept) << c.language;
    EXPECT_TRUE(removed.contains(Normalizer::normalize(shared))) << c.language;
  }
  std::filesystem::remove_all(root);
}

// A translation keeps its own words only: those its English source has too are left out with
// the punctuation around them, short ones (a, de, no) stay, and so do line breaks.
TEST(TrainingTests, LeavesOutWordsATranslationKeptFromItsSource) {
  struct Case {
    const char *name, *translation, *source;
    std::vector<std::string> sentences;
  };
  const Case cases[] = {
      {"identifiers in a list",
       "Рэдактар:       editnormal, editbold, editmarked,",
       "Editor:       editnormal, editbold, editmarked,",
       {"Рэдактар:"}},
      {"a name and a short word",
       "No se pudo abrir Aptitude a tiempo",
       "Could not open Aptitude in a moment",
       {"No se pudo abrir   a tiempo"}},
      {"line breaks stay", "Fichier cible\nmarked", "Target file\nmarked", {"Fichier cible"}},
      {"nothing shared", "Datei nicht gefunden", "File not found", {"Datei nicht gefunden"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanTranslation(c.translation, c.source), c.sentences);
  }
}

// A manual page's running text (requests and their lines leave nothing), its accented letters
// written as escapes read as the letters.
TEST(TrainingTests, ReadsTheLettersOfManualPageEscapes) {
  const std::string page =
      ".TH APTITUDE 8\n.SH JM\\('ENO\n"
      "aptitude \\- vysoko\\('urovňov\\('e rozhran\\('i\n"
      ".PP\n\\fBTexte\\fR \\(:uber \\[u00E9]t\\[u00E9] \\(`a la \\(oqfin\\(cq\\&.\n";
  const std::vector<std::vector<std::string>> expected{{"aptitude  vysokoúrovňové rozhraní"},
                                                       {"Texte über été à la fin."}};
  auto paragraphs = manualParagraphs(page);
  for (auto &paragraph : paragraphs) {
    for (auto &sentence : paragraph) {
      sentence = Normalizer::normalize(sentence);
    }
  }
  std::vector<std::vector<std::string>> normalised = expected;
  for (auto &paragraph : normalised) {
    for (auto &sentence : paragraph) {
      sentence = Normalizer::normalize(sentence);
    }
  }
  EXPECT_EQ(paragraphs, normalised);
}

// Font macros set words of the running text: a sentence reads the same whether a page marks a
// word with ".B" on its own line or with "\\fB" inline (so a translation that kept the English
// is found to be English). Other requests set no text, and neither do a display (commands and
// their output) and a synopsis's alternatives.
TEST(TrainingTests, ReadsTheWordsOfFontMacros) {
  struct Case {
    const char *name, *page, *sentence;
  };
  const Case cases[] = {
      {"one font", "This option causes\n.B man\nto update its caches.\n",
       "This option causes man to update its caches."},
      {"alternating fonts", "A device such as\n.BR ascii \", \" latin1 \", or \" utf8\nworks.\n",
       "A device such as ascii, latin1, or utf8 works."},
      {"quoted words", "Set\n.I \"two words\" here\nnow.\n", "Set two words here now."},
      {"quote in quotes", "Say\n.RB \"\"\"hi\"\"\" .\n", "Say \"hi\"."},
      {"inline", "This option causes \\fBman\\fP to update its caches.\n",
       "This option causes man to update its caches."},
      {"other requests", "Text\n.ft B\n.in 4\ngoes on.\n", "Text goes on."},
      {"synopsis",
       "\\fBaptitude\\fR [<\\fIoptions\\fR>...] {autoclean | clean | forget\\-new} now\n",
       "aptitude [<options>...]   now"},
      {"displays",
       "Run it so:\n.nf\n$ aptitude why foo\nPackages requiring foo:\n.fi\n"
       ".EX\nfoo \\-v\n.EE\n",
       "Run it so:"},
  };
  for (const Case &c : cases) {
    const auto paragraphs = manualParagraphs(c.page);
    ASSERT_EQ(paragraphs.size(), 1u) << c.name;
    EXPECT_EQ(paragraphs[0], std::vector<std::string>{c.sentence}) << c.name;
  }
}

// Help pages and HTML documentation are read as their paragraphs' running text: the words a tag
// wraps stay, literals that are no language's own words go.
TEST(TrainingTests, ReadsTheRunningTextOfMarkupPages) {
  struct Case {
    const char *name;
    std::string page;
    std::vector<std::vector<std::string>> paragraphs;
  };
  const Case cases[] = {
      {"a Mallard page",
       "<page><title>Wallpaper</title><p>Open the <gui>Settings</gui> window. Click "
       "<link xref=\"bg\">Background</link>.</p>\n<p its:translate=\"no\">Press "
       "<keyseq><key>Ctrl</key><key>A</key></keyseq> to\nchoose all.</p></page>",
       {{"Open the Settings window.", "Click Background."}, {"Press   to choose all."}}},
      {"commands, files and entities",
       "<p>Run <cmd>ls -l</cmd> in <file>/tmp</file> &amp; wait&nbsp;here.</p>",
       {{"Run   in     wait here."}}},
      {"an HTML paragraph with a class",
       "<div><p class=\"x\">Une phrase\u00a0ici.</p></div>",
       {{"Une phrase\u00a0ici."}}},
      {"no paragraphs", "<page><title>Only a title</title></page>", {}},
      {"a paragraph without three letters", "<p>OK</p><p>Yes it is.</p>", {{"Yes it is."}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markupParagraphs(c.page), c.paragraphs);
  }
}

TEST(TrainingTests, TemperatureKeepsTheRanking) {
  TrainingOptions options;
  options.numBuckets = 1 << 10;
  const TrainedModel t = trainModel(unevenCorpus(), kLabels, kLabels, options);
  const Glosk sharp = loaded(withTemperature(t, 2.0f)), soft = loaded(withTemperature(t, 0.25f));
  // The factor goes into the classifier: the embedding scale stays the power of two that lets
  // ranking add rows as integers.
  for (const Glosk *g : {&sharp, &soft}) {
    EXPECT_EQ(g->metadata.embeddingScale, 1.0f);
    EXPECT_TRUE(g->weights.exactScale);
    EXPECT_TRUE(g->weights.diagonalClassifier);
  }
  EXPECT_FLOAT_EQ(sharp.weights.linearWeight[0], 8 * soft.weights.linearWeight[0]);
  for (const std::string &text : linesOf("abcdefghiklmnopqrst", 30, 5)) {
    SCOPED_TRACE(text);
    const auto a = sharp.detect(text, 3), b = soft.detect(text, 3);
    ASSERT_EQ(a.candidates.size(), 3u);
    ASSERT_EQ(b.candidates.size(), 3u);
    EXPECT_EQ(a.language(), b.language());
    EXPECT_GE(a.candidates[0].probability, b.candidates[0].probability);
  }
}

} // namespace
} // namespace vkl::glosk::train
