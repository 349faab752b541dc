/*
 * Builds training texts for each language from a folder of message catalogues, manual pages, help
 * pages and spelling dictionaries. readCorpus walks the subfolders po, man, help and dic in that
 * order, passes each file to the parser for its format and files the result under the language
 * code. The message, manual and help paths replace markup, placeholders and identifiers by the
 * shared patterns of cleaning() and end in keepSentences, which drops pieces with too few letters.
 * Sentences that look English are kept out of the other languages, and catalogues of held-out
 * domains are stored apart from the rest.
 */
#include "Corpus.hpp"
#include "Training.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "Regex/Regex.hpp"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace vkl::glosk::train {
namespace {

std::string readFile(const std::filesystem::path &path) {
  // A file that cannot be opened reads as empty text, so a missing file yields no sentences rather
  // than an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::filesystem::path> sortedEntries(const std::filesystem::path &folder) {
  std::vector<std::filesystem::path> entries;
  // A folder that does not exist counts as empty, which makes each part of the corpus optional.
  if (!std::filesystem::is_directory(folder)) {
    return entries;
  }
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    entries.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting gives the same corpus order on every run.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::size_t letterCount(std::string_view text) {
  std::size_t letters = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    // nextScalar moves p past one character, so letters are counted rather than bytes: "é" is one
    // letter in two bytes. Digits and punctuation do not count.
    letters += u_isalpha(static_cast<UChar32>(nextScalar(p))) ? 1 : 0;
  }
  return letters;
}

std::string replaceAll(const std::string &text, const Pattern &pattern, const char *with) {
  const auto found = pattern.matches(text);
  if (found.empty()) {
    return text;
  }
  std::string out;
  std::size_t copied = 0;
  // Copies the text between matches and puts `with` in place of each match. For "a%db" with "%d"
  // matched at 1 to 3 and a space as replacement, it appends "a", " " and then "b". This relies on
  // matches that come in order and do not overlap.
  for (const auto &m : found) {
    out.append(text, copied, m.range().start - copied);
    out += with;
    copied = m.range().end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string trimmed(const std::string &s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// A quoted string of the catalogue text, unescaped.
std::string unquoted(std::string_view line) {
  const auto open = line.find('"');
  const auto close = line.rfind('"');
  // Covers a line with no quote and one with a single quote, where both searches find the same
  // position.
  if (open == std::string_view::npos || close <= open) {
    return {};
  }
  std::string out;
  for (std::size_t i = open + 1; i < close; ++i) {
    if (line[i] == '\\' && i + 1 < close) {
      const char c = line[++i];
      // "\n" becomes a line feed, at which keepSentences later splits; "\t" becomes a space, and
      // any other escaped character, such as a quote or a backslash, stands for itself.
      out += c == 'n' ? '\n' : c == 't' ? ' ' : c;
    } else {
      out += line[i];
    }
  }
  return out;
}

struct CleaningPatterns {
  // The limit of 80 characters keeps a stray "<" from swallowing the text up to some distant ">".
  Pattern tags = builtInPattern("<[^<>]{0,80}>");
  Pattern entities = builtInPattern("&(?:[a-zA-Z]{2,8}|#[0-9]{1,6}|#x[0-9a-fA-F]{1,6});");
  // Covers forms such as "%s", "%1$s", "%-5.2f", "%<PRIu64>", "%(name)s", "%{name}" and "%1".
  Pattern printf =
      builtInPattern("%(?:[0-9]+\\$)?[-+ #0']*(?:[0-9]+|\\*)?(?:\\.(?:[0-9]+|\\*))?"
                     "(?:hh|h|ll|l|L|q|j|z|t|I64|I32)?[diouxXeEfFgGaAcspnmCS%]|"
                     "%<PRI[a-zA-Z0-9]+>|%\\([a-zA-Z0-9_]+\\)[a-z]|%\\{[^}]*\\}|%[0-9]+");
  // Covers "{0}", "${name}", "$HOME" and "@VERSION@".
  Pattern braces = builtInPattern("\\$?\\{[^{}]{0,40}\\}|\\$[A-Za-z_][A-Za-z0-9_]*|@[A-Za-z_]+@");
  // The first alternative removes a whole appended key such as "(_F)"; the second removes only the
  // marker, so "_File" becomes "File".
  Pattern accelerators =
      builtInPattern("\\(\\s*[_&~][\\p{L}\\p{N}]\\s*\\)|[_&~](?=[\\p{L}\\p{N}])");
  // The lookbehind spares a hyphen inside a word: "--help" matches, "well-known" does not.
  Pattern options = builtInPattern("(?<![\\p{L}\\p{N}])--?[A-Za-z0-9][-A-Za-z0-9=_]*");
  Pattern identifiers = builtInPattern("\\S*[_/\\\\]\\S*");
  // A command's alternatives in its synopsis: "{update | full-upgrade}".
  Pattern alternatives = builtInPattern("\\{[^{}|]*(?:\\|[^{}|]*)+\\}");
  // A message's context written before a bar ("ButtonBar|Copy"), which programs cut off before
  // showing the rest.
  Pattern qualifiers =
      builtInPattern("(?<![\\p{L}\\p{N}|])[A-Za-z][A-Za-z0-9]*\\|(?=[\\p{L}\\p{N}])");
  // The longer escapes come before the last alternative, which takes any backslash with one
  // character. "\fBfoo\fR" thus becomes "foo", where the last alternative alone would leave "Bfoo"
  // and "R".
  Pattern roffRequests =
      builtInPattern("\\\\f(?:\\[[^\\]]*\\]|\\(..|.)|\\\\\\*(?:\\[[^\\]]*\\]|\\(..|.)|"
                     "\\\\\\[[^\\]]*\\]|\\\\\\(..|\\\\[-&e|^~ 0cdu%]|\\\\s[-+]?[0-9]+|"
                     "\\\\[nkmgw]\\S*|\\\\.");
  // The lookbehind leaves the punctuation with its sentence and matches only the white space after
  // it, so "3.5" is not split.
  Pattern sentenceEnd = builtInPattern("(?<=[.!?])\\s+");
  // White space or ">" must follow the "p", so "<pre>" does not open a paragraph; the lazy group
  // stops at the first "</p>".
  Pattern paragraph = builtInPattern("(?s)<p(?:\\s[^<>]*)?>(.*?)</p>");
  // The back reference demands the closing tag of the same name, and the word boundary keeps
  // "<keyseq>" from being read as "<key>".
  Pattern literal =
      builtInPattern("(?s)<(code|pre|tt|kbd|cmd|sys|file|key|keyseq|input|output|var)\\b[^>]*>"
                     ".*?</\\1>");
  Pattern anyTag = builtInPattern("<[^<>]*>");
  // Tab (09) and line feed (0A) are left out of the set.
  Pattern controls = builtInPattern("[\\x00-\\x08\\x0B-\\x1F]");
};

const CleaningPatterns &cleaning() {
  // The patterns are built on the first call and then shared by all later ones.
  static const CleaningPatterns patterns;
  return patterns;
}

void keepSentences(const std::string &text, std::vector<std::string> &out) {
  for (const std::string &piece : splitLines(text)) {
    std::string t = trimmed(piece);
    // "OK" has two letters and is dropped; "Yes" has three and stays.
    if (letterCount(t) >= 3) {
      out.push_back(std::move(t));
    }
  }
}

} // namespace

std::string languageOfLocale(const std::string &locale) {
  // Variants such as "sr@latin" give an empty name, which callers skip or which readCorpus erases
  // at the end.
  if (locale.find('@') != std::string::npos) {
    return {};
  }
  // The region is cut off, so "pt_BR" and "pt" share one entry; the table then maps some codes to
  // the one used here, such as "no" to "nb".
  std::string language = locale.substr(0, locale.find('_'));
  static const std::map<std::string, std::string> renamed{
      {"kmr", "ku"}, {"fil", "tl"}, {"no", "nb"}, {"nb_NO", "nb"}};
  if (const auto it = renamed.find(language); it != renamed.end()) {
    language = it->second;
  }
  return language;
}

std::vector<Message> parseCatalogue(const std::string &poText) {
  std::vector<Message> messages;
  Message current;
  // The string that following lines of bare quotes extend, or null when their text is to be
  // ignored.
  std::string *open = nullptr;
  bool inEntry = false;
  const auto finish = [&] {
    // The source is tested only when the entry ends, because a long message starts with an empty
    // msgid and gets its text from the lines after it. A catalogue's header keeps an empty source
    // and is dropped.
    if (inEntry && !current.source.empty()) {
      messages.push_back(current);
    }
    current = {};
    open = nullptr;
    inEntry = false;
  };
  for (const std::string &line : splitLines(poText)) {
    // A context line comes before its msgid and so closes the previous entry; its own text is not
    // kept.
    if (line.rfind("msgctxt", 0) == 0) {
      finish();
      open = nullptr;
    } else if (line.rfind("msgid_plural", 0) == 0) {
      current.translations.reserve(2);
      open = nullptr; // the plural source repeats the singular's wording
    } else if (line.rfind("msgid", 0) == 0) {
      // Without a context line, the next msgid is what shows that the previous entry, which
      // already has translations, is complete.
      if (inEntry && !current.translations.empty()) {
        finish();
      }
      inEntry = true;
      current.source = unquoted(line);
      open = &current.source;
    } else if (line.rfind("msgstr", 0) == 0) {
      // The prefix also matches "msgstr[0]" and "msgstr[1]", so each plural form becomes a
      // translation of its own.
      current.translations.push_back(unquoted(line));
      // Taken after push_back, which may move the strings and leave older pointers dangling.
      open = &current.translations.back();
    } else if (!line.empty() && line[0] == '"' && open) {
      *open += unquoted(line);
    }
  }
  finish();
  return messages;
}

std::vector<std::string> cleanMessage(const std::string &text) {
  const CleaningPatterns &p = cleaning();
  std::string t = repairUTF8(text);
  t = replaceAll(t, p.qualifiers, "");
  t = replaceAll(t, p.tags, " ");
  t = replaceAll(t, p.entities, " ");
  t = replaceAll(t, p.printf, " ");
  t = replaceAll(t, p.braces, " ");
  // Runs before the identifiers pattern, which would remove "_File" whole because of its
  // underscore. The replacement is empty so that a marker inside a word, as in "Sa_ve", leaves
  // "Save"; most other patterns leave a space to keep neighbours apart.
  t = replaceAll(t, p.accelerators, "");
  t = replaceAll(t, p.options, " ");
  t = replaceAll(t, p.identifiers, " ");
  std::vector<std::string> out;
  keepSentences(t, out);
  return out;
}

namespace {

// A token without the ASCII punctuation around it ("marked," is "marked").
std::string_view coreOf(std::string_view token) {
  constexpr std::string_view kPunctuation = "\"'`([{<,.;:!?)]}>*";
  const auto first = token.find_first_not_of(kPunctuation);
  // A token of punctuation alone has an empty core.
  if (first == std::string_view::npos) {
    return {};
  }
  return token.substr(first, token.find_last_not_of(kPunctuation) - first + 1);
}

// Calls visit(token) for each run of bytes between white space, and keep(space) for the rest.
template <class Token, class Space>
void forEachToken(std::string_view text, Token &&token, Space &&space) {
  constexpr std::string_view kWhite = " \t\r\n";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find_first_of(kWhite, at), text.size());
    if (end > at) {
      token(text.substr(at, end - at));
    }
    // Each white space character is passed on singly and in order, so a caller that appends both
    // tokens and spaces rebuilds the text exactly.
    if (end < text.size()) {
      space(text[end]);
    }
    at = end + 1;
  }
}

} // namespace

std::vector<std::string> cleanTranslation(const std::string &translation,
                                          const std::string &source) {
  // std::less<> lets contains() look up a string_view without building a string.
  std::set<std::string, std::less<>> sourceWords;
  forEachToken(
      source,
      [&](std::string_view t) {
        // Only cores of three letters or more are collected, so short words that two languages may
        // share by chance are not taken out of the translation.
        if (const std::string_view core = coreOf(t); letterCount(core) >= 3) {
          sourceWords.emplace(core);
        }
      },
      [](char) {});
  std::string kept;
  forEachToken(
      translation,
      [&](std::string_view t) {
        // A word also found in the source, such as a name or a command, goes together with the
        // punctuation around it. The comparison is case-sensitive, and a token of punctuation
        // alone is kept, since the set holds no empty core.
        if (sourceWords.contains(coreOf(t))) {
          kept += ' ';
        } else {
          kept += t;
        }
      },
      [&](char c) { kept += c; });
  return cleanMessage(kept);
}

namespace {

// The accented letters a manual page spells as escapes, before the other escapes go: "\\('e"
// (é), "\\(vs" (š) and the other accents written before the letters groff composes with them,
// and "\\[u00ED]" (í). The letter is written with a combining mark, which normalisation
// composes. Other names of two characters ("\\(oq", a quote) stay escapes.
std::string withRoffLetters(const std::string &line) {
  if (line.find("\\(") == std::string::npos && line.find("\\[u") == std::string::npos) {
    return line;
  }
  struct Accent {
    char name;
    char32_t mark;
    std::string_view letters;
  };
  static constexpr Accent kAccents[] = {{'\'', 0x0301, "aeiouycACEIOUY"},
                                        {'`', 0x0300, "aeiouAEIOU"},
                                        {'^', 0x0302, "aeiouAEIOU"},
                                        {'~', 0x0303, "anoANO"},
                                        {':', 0x0308, "aeiouyAEIOUY"},
                                        {',', 0x0327, "cC"},
                                        {'v', 0x030C, "szSZ"},
                                        {'o', 0x030A, "aA"}};
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    // Needs two characters after "\(": the accent's name and its letter. For "\('e", line[i + 2]
    // is the quote and line[i + 3] the "e".
    if (line.compare(i, 2, "\\(") == 0 && i + 3 < line.size()) {
      const auto accent =
          std::find_if(std::begin(kAccents), std::end(kAccents), [&](const Accent &a) {
            return a.name == line[i + 2] && a.letters.find(line[i + 3]) != std::string_view::npos;
          });
      if (accent != std::end(kAccents)) {
        // A combining mark follows its base letter in Unicode, so the letter is written first.
        out += line[i + 3];
        appendUTF8(out, accent->mark);
        i += 4;
        continue;
      }
    }
    // "\[u00ED]" gives the hex digits "00ED" and so U+00ED. Anything but four to six upper-case
    // digits, such as "u0065_0301", is copied unchanged and later removed by roffRequests.
    if (line.compare(i, 3, "\\[u") == 0) {
      const auto close = line.find(']', i);
      const std::string hex =
          close == std::string::npos ? std::string() : line.substr(i + 3, close - i - 3);
      if (hex.size() >= 4 && hex.size() <= 6 &&
          hex.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
        const auto c = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
        // Surrogates and values above 10FFFF have no UTF-8 form.
        if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
          appendUTF8(out, c);
          i = close + 1;
          continue;
        }
      }
    }
    out += line[i++];
  }
  return out;
}

// The words a font macro sets in the running text (".B man", ".BR ascii \", \" latin1"): its
// arguments, quotes removed, joined by a space, or without one by the macros that alternate two
// fonts. Empty for any other request.
std::string fontMacroText(const std::string &line) {
  static const std::set<std::string, std::less<>> kSpaced{"B", "I", "SM", "SB"};
  static const std::set<std::string, std::less<>> kAlternating{"BR", "BI", "IB", "IR", "RB", "RI"};
  const auto nameEnd = std::min(line.find_first_of(" \t"), line.size());
  // The line must start with the dot, which is skipped here: in ".B man" nameEnd is 2 and the name
  // is "B".
  const std::string_view name = std::string_view(line).substr(1, nameEnd - 1);
  const bool alternating = kAlternating.contains(name);
  if (!alternating && !kSpaced.contains(name)) {
    return {};
  }
  std::vector<std::string> arguments;
  for (std::size_t i = nameEnd; i < line.size();) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string argument;
    if (line[i] == '"') {
      // Quoted: "" inside stands for one quote.
      for (++i; i < line.size(); ++i) {
        // A quote ends the argument unless another follows it. For a doubled quote, one is
        // appended and the extra step below passes the second, so "a""b" in quotes gives a"b.
        if (line[i] == '"' && (i + 1 >= line.size() || line[i + 1] != '"')) {
          ++i;
          break;
        }
        argument += line[i];
        i += line[i] == '"';
      }
    } else {
      for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) {
        argument += line[i];
      }
    }
    arguments.push_back(std::move(argument));
  }
  std::string text;
  for (const auto &argument : arguments) {
    // ".BR ls (1)" alternates fonts and gives "ls(1)"; ".B two words" gives "two words".
    text += (text.empty() || alternating ? "" : " ") + argument;
  }
  return text;
}

} // namespace

std::vector<std::vector<std::string>> manualParagraphs(const std::string &roff) {
  const CleaningPatterns &p = cleaning();
  // The text so far, in which a line feed marks a paragraph's end and a space stands for each line
  // end inside a paragraph.
  std::string running;
  // Lines between ".nf" and ".fi" (or ".EX" and ".EE") are displays: commands, their output,
  // files; no running text.
  bool display = false;
  for (const std::string &line : splitLines(repairUTF8(roff))) {
    if (line.rfind(".nf", 0) == 0 || line.rfind(".EX", 0) == 0) {
      display = true;
    } else if (line.rfind(".fi", 0) == 0 || line.rfind(".EE", 0) == 0) {
      display = false;
      running += '\n';
      continue;
    }
    if (display) {
      continue;
    }
    // Font macros carry running text, so they are handled before the branch below, which discards
    // lines that begin with a dot.
    if (line.size() > 1 && line[0] == '.') {
      if (const std::string text = fontMacroText(line); !text.empty()) {
        // The accented letters must be converted first, because roffRequests would delete their
        // escapes.
        running += replaceAll(withRoffLetters(text), p.roffRequests, "");
        running += ' ';
        continue;
      }
    }
    // An apostrophe at the start of a line also introduces a request. Other requests, such as
    // ".br", are skipped without a break, so the sentence around them stays whole.
    if (line.empty() || line[0] == '.' || line[0] == '\'') {
      // Requests end a sentence run only when they start a paragraph or a section.
      if (line.rfind(".SH", 0) == 0 || line.rfind(".PP", 0) == 0 || line.rfind(".TP", 0) == 0 ||
          line.rfind(".IP", 0) == 0 || line.rfind(".SS", 0) == 0 || line.empty()) {
        running += '\n';
      }
      continue;
    }
    running += replaceAll(withRoffLetters(line), p.roffRequests, "");
    running += ' ';
  }
  std::vector<std::vector<std::string>> paragraphs;
  for (const std::string &paragraph : splitLines(running)) {
    std::vector<std::string> sentences = splitSentences(withoutIdentifiers(paragraph));
    if (!sentences.empty()) {
      paragraphs.push_back(std::move(sentences));
    }
  }
  return paragraphs;
}

std::vector<std::string> manualSentences(const std::string &roff) {
  std::vector<std::string> out;
  for (auto &paragraph : manualParagraphs(roff)) {
    for (auto &sentence : paragraph) {
      out.push_back(std::move(sentence));
    }
  }
  return out;
}

std::string withoutIdentifiers(const std::string &text) {
  const CleaningPatterns &p = cleaning();
  // Each removal leaves a space so that the words on both sides do not run together.
  return replaceAll(replaceAll(replaceAll(text, p.alternatives, " "), p.options, " "),
                    p.identifiers, " ");
}

std::vector<std::vector<std::string>> markupParagraphs(const std::string &page) {
  const CleaningPatterns &p = cleaning();
  const std::string html = repairUTF8(page);
  std::vector<std::vector<std::string>> paragraphs;
  for (const auto &m : p.paragraph.matches(html)) {
    const auto inner = m[1].substring;
    if (!inner) {
      continue;
    }
    std::string text = *inner;
    // Literal elements go while their tags still show where they end; if anyTag ran first, their
    // commands and file names would stay in the text.
    text = replaceAll(text, p.literal, " ");
    // Replaced by nothing, since a tag may stand inside a word: "<b>S</b>ave" gives "Save".
    text = replaceAll(text, p.anyTag, "");
    text = replaceAll(text, p.entities, " ");
    text = replaceAll(text, p.controls, " ");
    // Markup wraps its lines freely, and keepSentences would otherwise split at each line feed.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::vector<std::string> sentences = splitSentences(withoutIdentifiers(text));
    if (!sentences.empty()) {
      paragraphs.push_back(std::move(sentences));
    }
  }
  return paragraphs;
}

std::vector<std::string> splitSentences(const std::string &text) {
  std::vector<std::string> out;
  // Sentence ends become line feeds, so keepSentences does the splitting; line feeds already in
  // the text split it too.
  keepSentences(replaceAll(text, cleaning().sentenceEnd, "\n"), out);
  return out;
}

std::vector<std::string> dictionaryWords(const std::filesystem::path &dic,
                                         const std::filesystem::path &aff) {
  // Used when the .aff file is missing or has no SET line.
  std::string encoding = "UTF-8";
  for (const std::string &line : splitLines(readFile(aff))) {
    if (line.rfind("SET ", 0) == 0) {
      encoding = trimmed(line.substr(4));
      break;
    }
  }
  std::string bytes = readFile(dic);
  if (encoding != "UTF-8") {
    UErrorCode status = U_ZERO_ERROR;
    // Leaves room for three UTF-8 bytes for each input byte, with a little to spare.
    std::string converted(bytes.size() * 3 + 16, '\0');
    const std::int32_t n = ucnv_convert("UTF-8", encoding.c_str(), converted.data(),
                                        static_cast<std::int32_t>(converted.size()), bytes.data(),
                                        static_cast<std::int32_t>(bytes.size()), &status);
    // An unknown encoding name or a failed conversion yields no words instead of garbled ones.
    if (U_FAILURE(status)) {
      return {};
    }
    converted.resize(static_cast<std::size_t>(n));
    bytes = std::move(converted);
  }
  std::vector<std::string> words;
  bool first = true;
  for (const std::string &line : splitLines(repairUTF8(bytes))) {
    if (first) {
      first = false; // the entry count
      continue;
    }
    // Affix flags follow a slash: "walk/DGS" gives "walk". A line without a separator is taken
    // whole.
    const std::string word = line.substr(0, line.find_first_of("/\t "));
    if (letterCount(word) >= 2 && word.find_first_of("0123456789.") == std::string::npos) {
      words.push_back(word);
    }
  }
  return words;
}

std::map<std::string, LanguageTexts> readCorpus(const std::filesystem::path &root,
                                                const std::vector<std::string> &heldOutDomains) {
  std::map<std::string, LanguageTexts> corpus;
  const std::set<std::string> heldOut(heldOutDomains.begin(), heldOutDomains.end());
  // The same English messages recur in the catalogue of every locale; a set for each domain keeps
  // one copy of each sentence.
  std::map<std::string, std::set<std::string>> englishByDomain;
  for (const auto &localeDir : sortedEntries(root / "po")) {
    const std::string language = languageOfLocale(localeDir.filename().string());
    if (language.empty() || language == "en") {
      continue;
    }
    for (const auto &po : sortedEntries(localeDir)) {
      const std::string domain = po.stem().string();
      // Holding out whole domains puts a program's messages on the same side in every language.
      const bool held = heldOut.contains(domain);
      for (const Message &m : parseCatalogue(readFile(po))) {
        for (const std::string &sentence : cleanMessage(m.source)) {
          englishByDomain[domain].insert(sentence);
        }
        for (const std::string &translation : m.translations) {
          if (translation.empty() || translation == m.source) {
            continue; // untranslated
          }
          auto &texts = corpus[language];
          for (std::string &sentence : cleanTranslation(translation, m.source)) {
            if (looksEnglish(sentence)) {
              continue; // left untranslated inside a translated message
            }
            (held ? texts.heldOut : texts.catalogue).push_back(std::move(sentence));
          }
        }
      }
    }
  }
  // The English side is added only after all locales are read, when the sets are complete.
  for (const auto &[domain, sentences] : englishByDomain) {
    auto &texts = corpus["en"];
    auto &into = heldOut.contains(domain) ? texts.heldOut : texts.catalogue;
    into.insert(into.end(), sentences.begin(), sentences.end());
  }
  for (const auto &langDir : sortedEntries(root / "man")) {
    auto &texts = corpus[languageOfLocale(langDir.filename().string())];
    for (const auto &page : sortedEntries(langDir)) {
      for (std::string &sentence : manualSentences(readFile(page))) {
        if (looksEnglish(sentence)) {
          continue; // a passage the translation left in English
        }
        texts.manual.push_back(std::move(sentence));
      }
    }
  }
  // Help pages: the originals are English; a translated page keeps the original's wording where
  // a string was left untranslated, and that sentence is not the language's own.
  std::set<std::string> originalHelp;
  // The originals are read before any translated page, since the filter below needs the whole set.
  for (const auto &page : sortedEntries(root / "help" / "C")) {
    for (auto &paragraph : markupParagraphs(readFile(page))) {
      for (auto &sentence : paragraph) {
        // The copy must be made before the move, which leaves the sentence without a dependable
        // value.
        originalHelp.insert(sentence);
        corpus["en"].prose.push_back(std::move(sentence));
      }
    }
  }
  for (const auto &localeDir : sortedEntries(root / "help")) {
    const std::string language = languageOfLocale(localeDir.filename().string());
    if (language.empty() || language == "en" || localeDir.filename() == "C") {
      continue;
    }
    auto &texts = corpus[language];
    for (const auto &page : sortedEntries(localeDir)) {
      for (auto &paragraph : markupParagraphs(readFile(page))) {
        for (auto &sentence : paragraph) {
          if (!originalHelp.contains(sentence) && !looksEnglish(sentence)) {
            texts.prose.push_back(std::move(sentence));
          }
        }
      }
    }
  }
  for (const auto &dic : sortedEntries(root / "dic")) {
    if (dic.extension() != ".dic") {
      continue;
    }
    auto aff = dic;
    aff.replace_extension(".aff");
    // The file name is used as it stands, without languageOfLocale, so it must equal the code that
    // function gives for the words to join the language's other texts.
    corpus[dic.stem().string()].words = dictionaryWords(dic, aff);
  }
  // Manual folders whose locale has an "@" were collected under the empty name.
  corpus.erase("");
  return corpus;
}

} // namespace vkl::glosk::train
