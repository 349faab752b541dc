/*
 * Serialises a vocabulary in memory and writes the result in one go. After a header that depends
 * on the layout come the piece count, then all scores, all lengths and all texts as three separate
 * runs. Entry i of each run belongs to the piece with id i, so the three loops must visit the
 * pieces in the same order.
 */
#include "VocabWriter/VocabWriter.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vkl::testsupport {
namespace {

void putU32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

} // namespace

std::vector<std::uint8_t> vocabularyBytes(const VocabFile &file) {
  std::vector<std::uint8_t> out;
  const auto count = static_cast<std::uint32_t>(file.pieces.size());
  if (file.layout == VocabLayout::bltk || file.layout == VocabLayout::tgtk) {
    if (file.layout == VocabLayout::bltk)
      out = {'B', 'L', 'T', 'K', file.unreadByte};
    else
      out = {'T', 'G', 'T', 'K', file.unreadByte};
    putU32(out, file.unknownID);
    putU32(out, file.beginID);
    putU32(out, file.endID);
  } else {
    out = {'P', 'K', 'T', 'K', file.unreadByte, file.unreadByte};
    putU32(out, file.unknownID);
  }
  putU32(out, count);
  for (const auto &piece : file.pieces) {
    // Copies the float's bit pattern rather than its value: −2.0 is 0xC0000000 and is written as
    // 00 00 00 C0.
    std::uint32_t bits;
    std::memcpy(&bits, &piece.score, 4);
    putU32(out, bits);
  }
  for (const auto &piece : file.pieces) {
    // Lengths count bytes, not characters, so "▁" has length 3. Two bytes hold them, which limits
    // a text to 65535 bytes.
    auto len = static_cast<std::uint16_t>(piece.text.size());
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
  }
  for (const auto &piece : file.pieces) {
    out.insert(out.end(), piece.text.begin(), piece.text.end());
  }
  return out;
}

void writeVocabulary(const std::filesystem::path &path, const VocabFile &file) {
  auto bytes = vocabularyBytes(file);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write vocabulary file " + path.string());
  }
}

VocabFile smallVocabulary() {
  VocabFile file;
  // The first three positions match the default unknown, begin and end ids 0, 1 and 2.
  file.pieces = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {"\xE2\x96\x81", -2.0f}};
  for (char c = 'a'; c <= 'z'; ++c) {
    file.pieces.push_back({std::string(1, c), -5.0f});
  }
  for (char c = 'A'; c <= 'Z'; ++c) {
    file.pieces.push_back({std::string(1, c), -5.5f});
  }
  for (char c = '0'; c <= '9'; ++c) {
    file.pieces.push_back({std::string(1, c), -5.0f});
  }
  // "▁hello" costs −3 as one piece, against −2 + 5 × −5 = −27 when spelled out from "▁" and
  // letters.
  for (const char *word : {"hello", "world", "the", "name", "is", "John", "Smith", "at"}) {
    file.pieces.push_back({std::string("\xE2\x96\x81") + word, -3.0f});
  }
  return file;
}

} // namespace vkl::testsupport
