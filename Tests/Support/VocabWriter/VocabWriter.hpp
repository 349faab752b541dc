#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vkl::testsupport {

// One piece of a test vocabulary: its UTF-8 text and its unigram log-score.
struct VocabPiece {
  std::string text;
  float score = 0;
};

// The header layouts of the piece-tokenizer files: "BLTK" (one unread byte, unknown, begin and
// end ids, count), "PKTK" (two unread bytes, unknown id, count) and "TGTK" (BLTK's header under
// its own magic).
enum class VocabLayout { bltk, pktk, tgtk };

// A small vocabulary file to write. Ids are the pieces' positions.
struct VocabFile {
  VocabLayout layout = VocabLayout::bltk;
  std::uint32_t unknownID = 0;
  std::uint32_t beginID = 1;
  std::uint32_t endID = 2;
  std::vector<VocabPiece> pieces;
  std::uint8_t unreadByte = 0;
};

// The file's bytes, little-endian, exactly as the loaders expect them.
std::vector<std::uint8_t> vocabularyBytes(const VocabFile &file);

// Writes the file's bytes to `path`; throws std::runtime_error when it cannot.
void writeVocabulary(const std::filesystem::path &path, const VocabFile &file);

// A ready-made vocabulary: "<unk>", "<s>", "</s>", "▁", the ASCII letters and digits, and a few
// "▁"-prefixed words, with scores that favour the longer pieces.
VocabFile smallVocabulary();

} // namespace vkl::testsupport
