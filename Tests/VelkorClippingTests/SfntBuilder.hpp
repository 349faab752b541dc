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

} // namespace vkl::testsupport
