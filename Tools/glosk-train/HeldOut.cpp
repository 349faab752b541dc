/*
 * Turns a folder of packages into labelled documents, then draws a repeatable sample of test items
 * from them. readHeldOut picks a reader and a language from each file's path and, as it goes,
 * fills the `english` set with normalised English sentences. heldOutItems needs that set complete,
 * so that English text left in other languages' documents can be rejected. Text is compared in its
 * normalised form throughout, while the items keep the wording as read. sentenceLanguages records
 * which languages hold a sentence, both for the ambiguity test here and in the shape
 * removeHeldOutElsewhere takes.
 */
#include "HeldOut.hpp"
#include "Training.hpp"

#include "Corpus.hpp"

#include "Glosk/Normalize/Normalizer.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "Regex/Regex.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

namespace vkl::glosk::train {
namespace {

// Reads in binary mode so the bytes arrive unchanged before repairUTF8 sees them. A file that
// cannot be opened raises no error and counts as empty text.
std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return repairUTF8(text.str());
}

// A final newline adds no extra entry, while blank lines inside the text are kept as empty
// strings, which readPlainText relies on to find its blocks.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, of which only
// C3 counts, giving 1. The length limits in heldOutItems thus mean the same for every script.
std::size_t characters(const std::string &s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80;
  }
  return n;
}

std::string oneLine(std::string s) {
  for (char &c : s) {
    if (c == '\t' || c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return s;
}

// Copies the gaps between matches and puts `with` in place of each match. The matches must come in
// ascending order without overlap, or the unsigned subtraction below would wrap.
std::string replaced(const std::string &text, const Pattern &pattern, const char *with) {
  std::string out;
  std::size_t copied = 0;
  for (const auto &m : pattern.matches(text)) {
    out.append(text, copied, m.range().start - copied);
    out += with;
    copied = m.range().end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// The class leaves out tab (09) and newline (0A), because readPlainText still has to split the
// text into lines afterwards. Carriage return is included and becomes a space.
const Pattern &controls() {
  static const Pattern pattern = builtInPattern("[\\x00-\\x08\\x0B-\\x1F]");
  return pattern;
}

// A block without a usable sentence adds nothing, so callers may pass empty blocks, such as those
// between two blank lines.
void addParagraph(Document &d, const std::string &text) {
  std::vector<std::string> sentences = splitSentences(withoutIdentifiers(oneLine(text)));
  if (!sentences.empty()) {
    d.paragraphs.push_back(std::move(sentences));
  }
}

// Blocks separated by blank lines (or by a line "%" in a fortune file).
void readPlainText(const std::string &text, bool fortune, Document &d) {
  const std::string clean = replaced(text, controls(), " ");
  std::string block;
  for (const std::string &line : linesOf(clean)) {
    const bool separator =
        fortune ? line == "%" : line.find_first_not_of(" \t\r") == std::string::npos;
    if (separator) {
      addParagraph(d, block);
      block.clear();
    } else {
      // The space stands in for the line break, so the last word of a line does not run into the
      // first word of the next.
      block += line + " ";
    }
  }
  // The last block has no separator after it and would be lost without this call.
  addParagraph(d, block);
}

// One paragraph per message, in catalogue order; the source strings are English.
void readCatalogue(const std::string &po, Document &d, Document &sources,
                   std::set<std::string> &english) {
  for (const Message &m : parseCatalogue(po)) {
    std::vector<std::string> source = cleanMessage(m.source);
    for (const auto &s : source) {
      // Stored normalised because heldOutItems looks sentences up in that form.
      english.insert(Normalizer::normalize(s));
    }
    if (!source.empty()) {
      sources.paragraphs.push_back(source);
    }
    for (const std::string &translation : m.translations) {
      // An empty translation or one equal to its source is an untranslated entry and says nothing
      // about the catalogue's language.
      if (translation.empty() || translation == m.source) {
        continue;
      }
      std::vector<std::string> sentences;
      // cleanTranslation splits at line breaks only, so each piece is split again at sentence
      // ends. All pieces of one translation form one paragraph, and each plural form gets its own.
      for (const auto &line : cleanTranslation(translation, m.source)) {
        for (auto &s : splitSentences(line)) {
          sentences.push_back(std::move(s));
        }
      }
      if (!sentences.empty()) {
        d.paragraphs.push_back(std::move(sentences));
      }
    }
  }
}

// "fr" from "ch01.fr.html", "mc.hint.pt_BR", "README.fr"; empty when the name has no such
// suffix.
std::string suffixLanguage(const std::filesystem::path &path) {
  // "ch01.fr.html" loses its extension to become "ch01.fr", and the part after the last dot gives
  // "fr". "index.html" becomes "index", which has no dot left, so the result is empty.
  std::string name = path.filename().string();
  if (name.ends_with(".html")) {
    name.resize(name.size() - 5);
  } else if (name.ends_with(".txt")) {
    name.resize(name.size() - 4);
  }
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) {
    return {};
  }
  const std::string suffix = name.substr(dot + 1);
  if (suffix.size() < 2 || suffix.size() > 6 || suffix == "hlp" || suffix == "hint") {
    return {};
  }
  // Only the part before a hyphen is passed on, "zh" for "zh-CN". Without a hyphen, find returns
  // npos and substr keeps the whole suffix.
  return languageOfLocale(suffix.substr(0, suffix.find('-')));
}

// The folder name after `marker` in the path ("locale", "man", "fortunes"), if any.
std::string folderAfter(const std::filesystem::path &path, const std::string &marker) {
  // The flag carries a match over to the next path component, so the first folder below `marker`
  // is returned. Only the parent path is walked: a file lying directly in the marker folder gives
  // an empty result, never its own name.
  bool next = false;
  for (const auto &part : path.parent_path()) {
    if (next) {
      return part.string();
    }
    next = part == marker;
  }
  return {};
}

// "fr" or "zh" from a folder named "fr" or "zh_CN" that holds the file; empty otherwise.
std::string folderLanguage(const std::filesystem::path &path) {
  const std::string folder = path.parent_path().filename().string();
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The exact shape keeps ordinary folders from passing as languages: "zh_CN" fits, "html" and
  // "zh_cn" do not.
  const bool code = folder.size() >= 2 && lower(folder[0]) && lower(folder[1]) &&
                    (folder.size() == 2 || (folder.size() == 5 && folder[2] == '_' &&
                                            upper(folder[3]) && upper(folder[4])));
  return code ? languageOfLocale(folder) : std::string();
}

bool isLocaleName(const std::string &name) {
  return name.size() >= 2 && name.size() <= 8 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || c == '_' || (c >= 'A' && c <= 'Z') || c == '@';
         });
}

} // namespace

const char *lengthName(Length length) {
  switch (length) {
  case Length::phrase:
    return "phrase";
  case Length::sentence:
    return "sentence";
  case Length::paragraph:
    return "paragraph";
  }
  return "";
}

std::vector<Document> readHeldOut(const std::filesystem::path &root,
                                  std::set<std::string> &english) {
  std::vector<Document> documents;
  std::vector<std::filesystem::path> packages;
  for (const auto &entry : std::filesystem::directory_iterator(root)) {
    packages.push_back(entry.path());
  }
  // Directory iteration has no defined order. Sorting here and for the files below fixes the
  // document order, which decides which copy of a repeated text heldOutItems keeps and what its
  // seeded shuffle starts from.
  std::sort(packages.begin(), packages.end());
  for (const auto &package : packages) {
    const std::string name = package.filename().string();
    std::string packageLanguage;
    // Takes the first word of the file. If the file is missing or empty, the string stays empty
    // and the branches below fall back on other evidence.
    std::ifstream(package / ".language") >> packageLanguage;
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(package)) {
      if (entry.is_regular_file() && entry.path().filename() != ".language") {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto &file : files) {
      const std::string path = file.string();
      Document d;
      if (path.ends_with(".dat") || path.ends_with(".u8")) {
        continue;
      }
      // The order of these tests matters, as a path can satisfy several: an HTML file below a
      // "man" folder is read as a manual page, and whatever matches nothing ends up as plain text.
      if (const std::string locale = folderAfter(file, "locale"); !locale.empty()) {
        d.language = languageOfLocale(locale);
        d.source = name + " messages";
        Document sources{"en", name + " messages", {}, {}};
        readCatalogue(readFile(file), d, sources, english);
        // The source strings form an English document of their own even when the locale is one the
        // model does not learn. For an English catalogue they are not added, as `d` already
        // carries that label. Sources repeated across a package's locales are reduced to one by
        // heldOutItems.
        if (d.language != "en") {
          documents.push_back(std::move(sources));
        }
      } else if (path.find("/man/") != std::string::npos) {
        const std::string folder = folderAfter(file, "man");
        // A section folder such as "man1" directly below "man" holds the untranslated pages,
        // whereas "man/de/man1" yields "de".
        d.language = folder.rfind("man", 0) == 0 ? "en" : languageOfLocale(folder);
        d.source = name + " manual";
        d.paragraphs = manualParagraphs(readFile(file));
      } else if (path.ends_with(".html")) {
        d.language = suffixLanguage(file);
        if (d.language.empty()) {
          d.language = folderLanguage(file);
        }
        d.source = name + " documentation";
        d.paragraphs = markupParagraphs(readFile(file));
      } else if (path.find("/fortunes/") != std::string::npos &&
                 path.find("/off/") != std::string::npos) {
        continue; // offensive fortunes, kept rot13-encoded
      } else if (path.find("/fortunes/") != std::string::npos) {
        const std::string folder = folderAfter(file, "fortunes");
        d.language =
            isLocaleName(folder) && folder.size() <= 3 ? languageOfLocale(folder) : packageLanguage;
        d.source = name + " fortunes";
        const std::string stem = file.filename().string();
        // Accepts exactly two characters after the last hyphen: in "x-de" the size is 4 and the
        // hyphen is at 1, so the difference is 3. itemLanguage later prefers this language to the
        // folder's if it is among those tested.
        if (const auto hyphen = stem.rfind('-');
            hyphen != std::string::npos && stem.size() - hyphen == 3) {
          d.namedLanguage = languageOfLocale(stem.substr(hyphen + 1));
        }
        readPlainText(readFile(file), true, d);
      } else {
        d.language = suffixLanguage(file);
        if (d.language.empty()) {
          // Plain text without any language mark counts as English, whereas an HTML page without
          // one stays unlabelled and is dropped below.
          d.language = packageLanguage.empty() ? "en" : packageLanguage;
        }
        d.source = name + " documentation";
        readPlainText(readFile(file), false, d);
      }
      if (d.language.empty() || d.paragraphs.empty()) {
        continue;
      }
      if (d.language == "en") {
        for (const auto &paragraph : d.paragraphs) {
          for (const auto &s : paragraph) {
            english.insert(Normalizer::normalize(s));
          }
        }
      }
      documents.push_back(std::move(d));
    }
  }
  return documents;
}

namespace {

// The language an item of the document is labelled with, or empty when it is none of
// `languages`.
const std::string &itemLanguage(const Document &d, const std::set<std::string> &languages) {
  // Returning a reference needs an empty string that outlives the call. In the other cases the
  // reference points into `d`, which must stay alive while the result is used.
  static const std::string none;
  const std::string &language = languages.contains(d.namedLanguage) ? d.namedLanguage : d.language;
  return languages.contains(language) ? language : none;
}

} // namespace

std::map<std::string, std::set<std::string>>
sentenceLanguages(const std::vector<Document> &documents, const std::set<std::string> &languages) {
  std::map<std::string, std::set<std::string>> found;
  for (const Document &d : documents) {
    const std::string &language = itemLanguage(d, languages);
    if (language.empty()) {
      continue;
    }
    for (const auto &sentences : d.paragraphs) {
      for (const auto &s : sentences) {
        // Sentences that normalise to nothing would otherwise share one empty key and look like
        // text common to several languages.
        if (std::string n = Normalizer::normalize(s); !n.empty()) {
          found[std::move(n)].insert(language);
        }
      }
    }
  }
  return found;
}

// Drops the lines that held-out text has under another language: with "da" and "nb" recorded, the
// line goes from both; with "da" alone, it stays for "da" and goes for "nb". Lines are looked up
// as they stand, so they must be in the form of the map's keys. The result counts repeated lines,
// while `removed` gathers distinct ones over several calls.
std::size_t removeHeldOutElsewhere(std::vector<std::string> &lines, const std::string &language,
                                   const std::map<std::string, std::set<std::string>> &heldOut,
                                   std::set<std::string> &removed) {
  return std::erase_if(lines, [&](const std::string &line) {
    const auto it = heldOut.find(line);
    if (it == heldOut.end() || (it->second.size() == 1 && it->second.contains(language))) {
      return false;
    }
    removed.insert(line);
    return true;
  });
}

std::vector<HeldOutItem> heldOutItems(const std::vector<Document> &documents,
                                      const std::set<std::string> &languages,
                                      const std::set<std::string> &seen,
                                      const std::set<std::string> &english, std::size_t perLength,
                                      std::uint64_t seed) {
  // A sentence that the documents of two languages hold (a neighbour's translation copied over,
  // a name) is evidence of neither: it is left out of both, at every length.
  const auto sentenceSources = sentenceLanguages(documents, languages);
  const auto ambiguous = [&](const std::string &normalised) {
    const auto it = sentenceSources.find(normalised);
    return it != sentenceSources.end() && it->second.size() > 1;
  };
  // Candidates per language, length and kind of text, each text once: every kind the packages
  // have for a language gets its share, however much text each kind has.
  std::map<std::tuple<std::string, Length, std::string>, std::vector<HeldOutItem>> found;
  std::set<std::string> taken;
  // The insertion into `taken` comes last, so a text refused for another reason is not marked as
  // used. That set spans all languages and lengths, so the first offer of a text wins.
  const auto offer = [&](const Document &d, const std::string &language, Length length,
                         const std::string &text, bool leftInEnglish) {
    std::string n = Normalizer::normalize(text);
    if (n.empty() || leftInEnglish || seen.contains(n) || ambiguous(n) ||
        !taken.insert(std::move(n)).second) {
      return;
    }
    // The kind is the last word of the source: "foo manual" gives "manual", even if the package
    // name itself holds spaces.
    const std::string kind = d.source.substr(d.source.rfind(' ') + 1);
    found[{language, length, kind}].push_back({language, length, d.source, text});
  };
  for (const Document &d : documents) {
    const std::string &language = itemLanguage(d, languages);
    if (language.empty()) {
      continue;
    }
    const auto isEnglish = [&](const std::string &s) {
      return language != "en" && (looksEnglish(s) || english.contains(Normalizer::normalize(s)));
    };
    // The text gathers across the document's own paragraph borders until it is long enough, so
    // short paragraphs are joined. What remains too short at the end of the document is dropped.
    std::string paragraph;
    bool paragraphInEnglish = false;
    for (const auto &sentences : d.paragraphs) {
      for (const auto &s : sentences) {
        if (ambiguous(Normalizer::normalize(s))) {
          continue;
        }
        const std::size_t n = characters(s);
        const bool inEnglish = isEnglish(s);
        // A phrase has two words at least: one word says little about its language.
        if (n <= kPhraseMaxCharacters && s.find(' ') != std::string::npos && n >= 12) {
          // Shorter or one-word pieces are not offered alone but still count towards a paragraph.
          // A sentence that reaches the paragraph minimum by itself is offered only as part of
          // one.
          offer(d, language, Length::phrase, s, inEnglish);
        } else if (n > kPhraseMaxCharacters && n < kParagraphMinCharacters) {
          offer(d, language, Length::sentence, s, inEnglish);
        }
        paragraph += (paragraph.empty() ? "" : " ") + s;
        // One English sentence rules out the whole gathered paragraph, until the next one starts
        // afresh.
        paragraphInEnglish = paragraphInEnglish || inEnglish;
        if (characters(paragraph) >= kParagraphMinCharacters) {
          // English sentences cut short by the splitter can still read as English together.
          offer(d, language, Length::paragraph, paragraph,
                paragraphInEnglish || isEnglish(paragraph));
          paragraph.clear();
          paragraphInEnglish = false;
        }
      }
    }
  }
  std::vector<HeldOutItem> items;
  for (auto &[key, candidates] : found) {
    // Seeding anew for each group makes its draw depend on its own candidates alone, so more text
    // in one language does not change the sample of another.
    std::mt19937_64 rng(seed);
    for (std::size_t i = candidates.size(); i > 1; --i) {
      // A Fisher-Yates shuffle. The top 53 random bits scaled by 2^-53 give a fraction below 1, so
      // j lies in 0 to i - 1: 0.5 with i = 7 gives 3.5, cut to 3. The standard distributions may
      // give different results in different libraries, which this arithmetic avoids.
      const auto j = static_cast<std::size_t>(static_cast<double>(rng() >> 11) * 0x1.0p-53 *
                                              static_cast<double>(i));
      std::swap(candidates[i - 1], candidates[j]);
    }
    // The limit holds per kind of text, so a language with three kinds can get three times as many
    // items. Paragraphs get half, rounded down: 5 becomes 2.
    const std::size_t keep = std::get<Length>(key) == Length::paragraph ? perLength / 2 : perLength;
    if (candidates.size() > keep) {
      candidates.resize(keep);
    }
    for (auto &c : candidates) {
      // Tabs and line breaks become spaces only now, so each item's text fits on one line.
      c.text = oneLine(c.text);
      items.push_back(std::move(c));
    }
  }
  return items;
}

} // namespace vkl::glosk::train
