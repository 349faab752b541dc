#pragma once

// Writes small sfnt files (single faces and collections) from tables given as bytes, so the
// font reader can be driven table by table. Header-only: the fuzz target seeds from it too.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vkl::testsupport {

using SfntTable = std::pair<std::string, std::string>; // tag, bytes
using SfntFace = std::vector<SfntTable>;

inline void putU16(std::string &out, uint32_t value) {
  out.push_back(static_cast<char>(value >> 8 & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}
inline void putU32(std::string &out, uint32_t value) {
  putU16(out, value >> 16);
  putU16(out, value & 0xFFFF);
}
inline void setU16(std::string &out, size_t at, uint32_t value) {
  if (out.size() < at + 2)
    out.resize(at + 2, '\0');
  out[at] = static_cast<char>(value >> 8 & 0xFF);
  out[at + 1] = static_cast<char>(value & 0xFF);
}

// A "head" table of 54 bytes with only unitsPerEm set.
inline std::string headTable(uint16_t unitsPerEm) {
  std::string table(54, '\0');
  setU16(table, 18, unitsPerEm);
  return table;
}
// An "hhea" table of 36 bytes with the ascender and descender.
inline std::string hheaTable(int16_t ascent, int16_t descent) {
  std::string table(36, '\0');
  setU16(table, 4, static_cast<uint16_t>(ascent));
  setU16(table, 6, static_cast<uint16_t>(descent));
  return table;
}
// An "OS/2" table of 78 bytes with the weight class and the Windows ascent and descent.
inline std::string os2Table(uint16_t weight, uint16_t winAscent, uint16_t winDescent) {
  std::string table(78, '\0');
  setU16(table, 4, weight);
  setU16(table, 74, winAscent);
  setU16(table, 76, winDescent);
  return table;
}

struct NameRecord {
  uint16_t platform;
  uint16_t nameID;
  std::string bytes;
};
// A "name" table, format 0, its strings stored in record order.
inline std::string nameTable(const std::vector<NameRecord> &records) {
  std::string table;
  putU16(table, 0);
  putU16(table, static_cast<uint32_t>(records.size()));
  putU16(table, static_cast<uint32_t>(6 + 12 * records.size()));
  std::string storage;
  for (const auto &record : records) {
    putU16(table, record.platform);
    putU16(table, record.platform == 3 ? 1 : 0);     // encoding
    putU16(table, record.platform == 3 ? 0x409 : 0); // language
    putU16(table, record.nameID);
    putU16(table, static_cast<uint32_t>(record.bytes.size()));
    putU16(table, static_cast<uint32_t>(storage.size()));
    storage += record.bytes;
  }
  return table + storage;
}
// UTF-16 big-endian bytes of ASCII text.
inline std::string utf16be(const std::string &ascii) {
  std::string out;
  for (const char c : ascii)
    putU16(out, static_cast<uint8_t>(c));
  return out;
}
inline NameRecord windowsFamily(const std::string &name) { return {3, 1, utf16be(name)}; }

// A plain face: head, hhea, OS/2 and a Windows family name.
inline SfntFace simpleFace(const std::string &family, uint16_t weight = 400) {
  return {{"head", headTable(1000)},
          {"hhea", hheaTable(800, -200)},
          {"OS/2", os2Table(weight, 900, 300)},
          {"name", nameTable({windowsFamily(family)})}};
}

namespace detail {
// The directory of `face` at `start` followed by its tables, each on a 4-byte boundary; the
// offsets count from the start of the file.
inline std::string faceBytes(const SfntFace &face, size_t start) {
  std::string directory;
  putU32(directory, 0x00010000);
  putU16(directory, static_cast<uint32_t>(face.size()));
  putU16(directory, 0);
  putU16(directory, 0);
  putU16(directory, 0);
  std::string data;
  size_t offset = start + 12 + 16 * face.size();
  for (const auto &[tag, bytes] : face) {
    std::string tag4 = tag;
    tag4.resize(4, ' ');
    directory += tag4;
    putU32(directory, 0); // checksum, unused
    putU32(directory, static_cast<uint32_t>(offset + data.size()));
    putU32(directory, static_cast<uint32_t>(bytes.size()));
    data += bytes;
    data.resize((data.size() + 3) / 4 * 4, '\0');
  }
  return directory + data;
}
} // namespace detail

inline std::string sfnt(const SfntFace &face) { return detail::faceBytes(face, 0); }

inline std::string collection(const std::vector<SfntFace> &faces) {
  std::string header = "ttcf";
  putU32(header, 0x00010000);
  putU32(header, static_cast<uint32_t>(faces.size()));
  size_t start = 12 + 4 * faces.size();
  std::string body;
  for (const auto &face : faces) {
    putU32(header, static_cast<uint32_t>(start + body.size()));
    body += detail::faceBytes(face, start + body.size());
  }
  return header + body;
}

// A drawable TrueType font of 1000 units per em (ascent 800, descent 200) named "Test
// Square": "A" is the filled square kSquare (font units) with advance 600, the space is empty
// with advance 300; every other character is missing.
struct SquareGlyph {
  int left = 100, bottom = 0, right = 500, top = 700;
  int advance = 600;
};
inline constexpr SquareGlyph kSquare{};
inline constexpr int kSpaceAdvance = 300;

inline SfntFace squareFace() {
  std::string head = headTable(1000);
  setU16(head, 0, 1); // version 1.0
  setU16(head, 12, 0x5F0F);
  setU16(head, 14, 0x3CF5); // magic number
  setU16(head, 36, static_cast<uint16_t>(kSquare.left));
  setU16(head, 40, static_cast<uint16_t>(kSquare.right));
  setU16(head, 42, static_cast<uint16_t>(kSquare.top));
  setU16(head, 50, 0); // short loca offsets

  std::string hhea = hheaTable(800, -200);
  setU16(hhea, 0, 1); // version 1.0
  setU16(hhea, 10, static_cast<uint16_t>(kSquare.advance));
  setU16(hhea, 34, 3); // horizontal metrics for all three glyphs

  std::string maxp;
  putU32(maxp, 0x00005000);
  putU16(maxp, 3);

  std::string hmtx;
  for (const auto &[advance, bearing] :
       {std::pair{500, 0}, {kSquare.advance, kSquare.left}, {kSpaceAdvance, 0}}) {
    putU16(hmtx, static_cast<uint32_t>(advance));
    putU16(hmtx, static_cast<uint32_t>(bearing));
  }

  // Glyph 1: one clockwise contour of four on-curve points, coordinates as 16-bit deltas.
  std::string square;
  putU16(square, 1);
  for (const int v : {kSquare.left, kSquare.bottom, kSquare.right, kSquare.top})
    putU16(square, static_cast<uint16_t>(v));
  putU16(square, 3);
  putU16(square, 0);
  square += std::string(4, '\x01');
  for (const int dx : {kSquare.left, 0, kSquare.right - kSquare.left, 0})
    putU16(square, static_cast<uint16_t>(dx));
  for (const int dy :
       {kSquare.bottom, kSquare.top - kSquare.bottom, 0, kSquare.bottom - kSquare.top})
    putU16(square, static_cast<uint16_t>(dy));
  std::string loca;
  for (const size_t offset : {size_t{0}, size_t{0}, square.size(), square.size()})
    putU16(loca, static_cast<uint32_t>(offset / 2));

  // A format 4 cmap for U+0020 and U+0041.
  std::string sub;
  const uint16_t ends[] = {0x20, 0x41, 0xFFFF};
  const uint16_t deltas[] = {static_cast<uint16_t>(2 - 0x20), static_cast<uint16_t>(1 - 0x41), 1};
  putU16(sub, 4);
  putU16(sub, 16 + 8 * 3);
  putU16(sub, 0);
  putU16(sub, 6); // segments × 2
  putU16(sub, 4);
  putU16(sub, 1);
  putU16(sub, 2);
  for (const auto end : ends)
    putU16(sub, end);
  putU16(sub, 0);
  for (const auto start : ends)
    putU16(sub, start);
  for (const auto delta : deltas)
    putU16(sub, delta);
  for (int i = 0; i < 3; ++i)
    putU16(sub, 0);
  std::string cmap;
  putU16(cmap, 0);
  putU16(cmap, 1);
  putU16(cmap, 3);
  putU16(cmap, 1);
  putU32(cmap, 12);
  cmap += sub;

  return {{"OS/2", os2Table(400, 800, 200)},
          {"cmap", cmap},
          {"glyf", square},
          {"head", head},
          {"hhea", hhea},
          {"hmtx", hmtx},
          {"loca", loca},
          {"maxp", maxp},
          {"name", nameTable({windowsFamily("Test Square")})}};
}
inline std::string squareFont() { return sfnt(squareFace()); }

} // namespace vkl::testsupport
