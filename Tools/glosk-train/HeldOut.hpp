#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vkl::glosk::train {

// The three lengths the accuracy benchmark grades.
enum class Length { phrase, sentence, paragraph };

// "phrase", "sentence", "paragraph".
const char *lengthName(Length length);

// Phrases have at most this many characters, paragraphs at least the other.
constexpr std::size_t kPhraseMaxCharacters = 40;
constexpr std::size_t kParagraphMinCharacters = 400;

// Running text of one file of a held-out package: its paragraphs in order, each a list of
// sentences.
struct Document {
  std::string language;
  std::string source; // package and kind, "debian-reference-fr documentation"
  std::vector<std::vector<std::string>> paragraphs;
  // The language a file's name gives after a hyphen ("sk" of fortunes/cs/klasik-sk), which
  // holds when it is one of the languages asked for.
  std::string namedLanguage;
};

// Reads `root`/<package>/…, files copied from held-out packages with their installed paths
// (catalogues already turned into text by msgunfmt, manual pages unpacked). The language comes
// from the path (a locale folder, a ".fr.html" or ".fr" suffix) or else from the package's
// `.language` file. English sentences of every package are also collected into `english`
// (normalised), so that passages a translation left in English can be dropped.
std::vector<Document> readHeldOut(const std::filesystem::path &root,
                                  std::set<std::string> &english);

// The languages whose documents hold each sentence (normalised), a document taking the language
// its items are labelled with among `languages` (the one its file's name gives, or else its own).
std::map<std::string, std::set<std::string>>
sentenceLanguages(const std::vector<Document> &documents, const std::set<std::string> &languages);

// Removes from `lines` (normalised training lines of `language`) those that the held-out
// documents of another language hold, and adds them to `removed`; returns how many went. Such a
// line is no more one language's than a line two catalogues share.
std::size_t removeHeldOutElsewhere(std::vector<std::string> &lines, const std::string &language,
                                   const std::map<std::string, std::set<std::string>> &heldOut,
                                   std::set<std::string> &removed);

struct HeldOutItem {
  std::string language;
  Length length;
  std::string source;
  std::string text;
};

// Up to `perLength` items per language, length and kind of text (the last word of a document's
// source: messages, manual, documentation, fortunes; half that for paragraphs), picked with a
// fixed seed from the documents of the `languages` given. An item whose normalised text is in
// `seen` (training lines) or, for other languages than English, holds a sentence of `english`
// is skipped, and so is a sentence that the documents of several languages hold (it is no part
// of a paragraph either).
std::vector<HeldOutItem> heldOutItems(const std::vector<Document> &documents,
                                      const std::set<std::string> &languages,
                                      const std::set<std::string> &seen,
                                      const std::set<std::string> &english, std::size_t perLength,
                                      std::uint64_t seed);

} // namespace vkl::glosk::train
