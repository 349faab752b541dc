#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vkl::glosk::train {

// Texts of one language, split by where they came from.
struct LanguageTexts {
  std::vector<std::string> catalogue; // translated messages of gettext catalogues
  std::vector<std::string> manual;    // running text of localised manual pages
  std::vector<std::string> words;     // dictionary words
  std::vector<std::string> prose;     // sentences of translated help pages
  // Messages of the catalogues kept out of training, for the accuracy table.
  std::vector<std::string> heldOut;
};

// The language code of a locale folder name ("pt_BR" -> "pt", "kmr" -> "ku"), or empty for a
// variant the model does not learn ("sr@latin", "en@quot").
std::string languageOfLocale(const std::string &locale);

// The messages of the text output of `msgunfmt` (msgid, msgid_plural and msgstr strings), as
// (source, translations) pairs; the header entry is left out.
struct Message {
  std::string source;
  std::vector<std::string> translations;
};
std::vector<Message> parseCatalogue(const std::string &poText);

// A catalogue string as plain sentences: escapes resolved, context qualifiers, markup, format
// placeholders and accelerator marks removed, split at line breaks; pieces without three letters
// are dropped.
std::vector<std::string> cleanMessage(const std::string &text);
// A translation cleaned as above, without the words of three letters or more that its source
// string has too: words left untranslated (identifiers, option values, names) are no text of
// the translation's language.
std::vector<std::string> cleanTranslation(const std::string &translation,
                                          const std::string &source);

// Running text of a roff manual page: requests and escapes removed, split into sentences.
std::vector<std::string> manualSentences(const std::string &roff);

// The same, kept in the page's paragraphs.
std::vector<std::vector<std::string>> manualParagraphs(const std::string &roff);

// The <p> blocks of an HTML or Mallard page, literals (commands, file names, keys) dropped and
// tags removed around the words they hold, each split into sentences.
std::vector<std::vector<std::string>> markupParagraphs(const std::string &page);

// Running text split after ".", "!" or "?" followed by white space; pieces without three
// letters are dropped.
std::vector<std::string> splitSentences(const std::string &text);

// Command-line options, alternatives in braces ("{update | upgrade}") and words holding "_", "/"
// or "\\" replaced by a space.
std::string withoutIdentifiers(const std::string &text);

// The words of a hunspell dictionary (affix flags and fields dropped), converted to UTF-8 from
// the encoding its affix file names.
std::vector<std::string> dictionaryWords(const std::filesystem::path &dic,
                                         const std::filesystem::path &aff);

// Reads the extracted texts: `root`/po/<locale>/<domain>.po, `root`/man/<lang>/<page>,
// `root`/dic/<lang>.dic with its .aff, `root`/help/<locale>/<page> (the English originals under
// the locale "C"). Catalogues whose domain is in `heldOutDomains` go to heldOut. The sources'
// English comes from the catalogues' source strings and the original help pages; a sentence a
// translated page holds as the original has it is left out.
std::map<std::string, LanguageTexts> readCorpus(const std::filesystem::path &root,
                                                const std::vector<std::string> &heldOutDomains);

} // namespace vkl::glosk::train
