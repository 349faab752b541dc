/*
 * Finds the font file captions are drawn with and reads its family, weight and vertical metrics
 * from the file's own tables. resolve chooses between a file, the shipped typeface and an
 * installed family, and each of these routes ends in read, which loads the whole file and passes
 * the bytes to parse. parse locates the tables through the face's directory and takes its figures
 * through Bytes, so a truncated file yields zeros that the later checks turn into a RunError or
 * skip.
 */
#include "VelkorClipping/CaptionFont.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Execution/ShippedTypeface.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "PlatformSupport/UniqueFd.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vkl {
namespace fs = std::filesystem;
namespace {

// Kept in lower case because it is compared with lowercased text.
constexpr std::string_view kShippedFamily = "inclusive sans";
constexpr int kBoldFromWeight = 600;
constexpr int kWeightWithoutOS2 = 400;
// Files of this many bytes or fewer cannot hold a table directory.
constexpr size_t kShortestFont = 12;

// Tag, checksum, offset and length, four bytes each; only the tag and the offset are used here.
constexpr size_t kTableRecordBytes = 16;
// Six 16-bit fields: platform, encoding, language, name ID, length and string offset.
constexpr size_t kNameRecordBytes = 12;
constexpr uint16_t kFamilyNameID = 1;
constexpr uint16_t kTypographicFamilyNameID = 16;
constexpr uint16_t kWindowsPlatform = 3;

// Code points of Mac OS Roman bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr std::array<char16_t, 128> kMacRomanHigh = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Big-endian reads where every byte past the end reads as 0.
class Bytes {
public:
  explicit Bytes(std::string_view data) : data_(data) {}
  size_t size() const { return data_.size(); }
  uint8_t u8(size_t at) const { return at < data_.size() ? static_cast<uint8_t>(data_[at]) : 0; }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(u8(at) << 8 | u8(at + 1)); }
  // Reinterprets the 16 bits as two's complement: 0xFF38 reads as -200.
  int16_t s16(size_t at) const { return static_cast<int16_t>(u16(at)); }
  // The upper half is widened before the shift; as a promoted int, a value from 0x8000 up would
  // not fit after moving 16 bits.
  uint32_t u32(size_t at) const { return static_cast<uint32_t>(u16(at)) << 16 | u16(at + 2); }
  // True when the `length` bytes from `at` lie inside the data.
  bool holds(uint64_t at, uint64_t length) const {
    // Subtracting avoids a sum that could wrap, and the first test keeps the subtraction from
    // going below zero. With 100 bytes, 10 from offset 90 fit and 11 do not.
    return at <= data_.size() && length <= data_.size() - at;
  }
  // substr throws when the start lies past the end, so callers check holds first.
  std::string_view slice(size_t at, size_t length) const { return data_.substr(at, length); }

private:
  std::string_view data_;
};

std::string fileName(const fs::path &file) { return file.filename().string(); }

std::string readFile(const fs::path &file) {
  const auto refuse = [&] { return RunError("could not read the font " + file.string() + "."); };
  // Non-blocking, so a FIFO is refused below instead of waiting for a writer.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    throw refuse();
  std::string bytes;
  // The size is only a hint for the allocation; the loop reads until end of file, even if the
  // length changes meanwhile.
  bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried, not reported as a broken font.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw refuse();
    if (n == 0)
      break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// The table offsets of the face's directory; a later record of a tag replaces an earlier one.
std::map<std::string, uint32_t, std::less<>> tableOffsets(const Bytes &data, uint32_t directory) {
  std::map<std::string, uint32_t, std::less<>> tables;
  // Offsets are widened to 64 bits before adding, so a directory offset near the 32-bit limit
  // cannot wrap to the start of the file.
  const uint16_t count = data.u16(uint64_t{directory} + 4);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t record = uint64_t{directory} + 12 + kTableRecordBytes * i;
    // The count comes from the file and may promise more records than there are; the whole ones
    // before the end are kept.
    if (!data.holds(record, kTableRecordBytes))
      break;
    // Tags are compared byte for byte: only ASCII tags are ever looked up.
    tables[std::string(data.slice(record, 4))] = data.u32(record + 8);
  }
  // These offsets are not checked against the file size; their readers go through Bytes, which
  // gives 0 past the end.
  return tables;
}

// Strict decoding: an odd length or an unpaired surrogate rejects the whole string, so the caller
// can use another name record.
std::optional<std::string> decodeUTF16BE(std::string_view bytes) {
  if (bytes.size() % 2 != 0)
    return std::nullopt;
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<uint8_t>(bytes[i]) << 8 | static_cast<uint8_t>(bytes[i + 1]);
    // A low surrogate is valid only after a high one, and the branch below consumes those.
    if (unit >= 0xDC00 && unit <= 0xDFFF)
      return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size())
        return std::nullopt;
      const char32_t low =
          static_cast<uint8_t>(bytes[i + 2]) << 8 | static_cast<uint8_t>(bytes[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF)
        return std::nullopt;
      // Each half carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low half; the loop's own step skips the high one.
      i += 2;
    }
    appendUTF8(text, unit);
  }
  return text;
}

std::string decodeMacRoman(std::string_view bytes) {
  std::string text;
  for (const char byte : bytes) {
    const auto b = static_cast<uint8_t>(byte);
    // Byte 0x80 maps to the first table entry, 0x00C4.
    appendUTF8(text, b < 0x80 ? char32_t{b} : char32_t{kMacRomanHigh[b - 0x80]});
  }
  return text;
}

// Name IDs 1 and 16; platform 3 replaces what another platform gave, others only fill a gap.
std::map<uint16_t, std::string> familyNames(const Bytes &data, uint32_t name) {
  std::map<uint16_t, std::string> names;
  if (data.size() < uint64_t{name} + 4)
    return names;
  const uint16_t count = data.u16(uint64_t{name} + 2);
  // String offsets count from the storage area, whose own offset counts from the start of the
  // table. A table at 1000 with storage at 30 puts a string of offset 12 at 1042.
  const uint64_t storage = uint64_t{name} + data.u16(uint64_t{name} + 4);
  // Records need no bounds check: past the end the name ID reads as 0, which is neither wanted ID,
  // so the record is skipped.
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t record = uint64_t{name} + 6 + kNameRecordBytes * i;
    const uint16_t platform = data.u16(record);
    const uint16_t nameID = data.u16(record + 6);
    const uint16_t length = data.u16(record + 8);
    const uint16_t offset = data.u16(record + 10);
    if (nameID != kFamilyNameID && nameID != kTypographicFamilyNameID)
      continue;
    if (!data.holds(storage + offset, length))
      continue;
    const std::string_view raw = data.slice(storage + offset, length);
    const std::optional<std::string> text =
        platform == 0 || platform == kWindowsPlatform ? decodeUTF16BE(raw) : decodeMacRoman(raw);
    // Skipped before the map is touched, so an undecodable or empty name never displaces a usable
    // one.
    if (!text || text->empty())
      continue;
    if (platform == kWindowsPlatform || !names.contains(nameID))
      names[nameID] = *text;
  }
  return names;
}

// A leading "~" (alone or before "/") is the home folder: $HOME, else the password database's.
fs::path expandTilde(const std::string &text) {
  // Forms such as "~name/font.ttf" are not expanded and come back unchanged.
  if (text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/'))
    return text;
  std::optional<std::string> home = environmentVariable("HOME");
  if (!home || home->empty()) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
      return text;
    // Copied into a string here, because pw_dir points into the buffer that ends with this block.
    home = found->pw_dir;
  }
  return *home + text.substr(1);
}

// Judges the text alone, without touching the disk, so a family name containing "/" is taken as a
// path.
bool namesFile(const std::string &text) {
  if (text.find('/') != std::string::npos)
    return true;
  const std::string extension = lowercased(fs::path(text).extension().string());
  return extension == ".ttf" || extension == ".otf" || extension == ".ttc";
}

struct PatternFree {
  void operator()(FcPattern *pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// A match may list several family names, for example in different languages, so they are tried in
// turn until one fits.
bool hasFamily(FcPattern *match, const std::string &family) {
  const std::string wanted = lowercased(family);
  FcChar8 *value = nullptr;
  for (int n = 0; FcPatternGetString(match, FC_FAMILY, n, &value) == FcResultMatch; ++n)
    if (lowercased(reinterpret_cast<const char *>(value)) == wanted)
      return true;
  return false;
}

} // namespace

CaptionFont CaptionFont::resolve(const std::optional<std::string> &text, int weight) {
  // Passed as a function so the folder is searched for only when the shipped typeface is needed.
  return resolve(text, weight, [] { return fontsFolder(); });
}

CaptionFont CaptionFont::resolve(const std::optional<std::string> &text, int weight,
                                 const std::function<std::optional<fs::path>()> &folder) {
  if (!text)
    return bundled(weight, folder());
  const fs::path expanded = expandTilde(*text);
  // Tested before any family name, so text that looks like a path is never sent to fontconfig.
  if (namesFile(expanded.string())) {
    std::error_code error;
    // The error_code overload makes a failed lookup count as a missing file instead of throwing a
    // filesystem error.
    if (!fs::exists(expanded, error))
      throw RunError("no font file at " + *text + ".");
    return read(expanded, 0);
  }
  if (lowercased(*text) == kShippedFamily)
    return bundled(weight, folder());
  return system(*text, weight);
}

CaptionFont CaptionFont::bundled(int weight) { return bundled(weight, fontsFolder()); }

CaptionFont CaptionFont::bundled(int weight, const std::optional<fs::path> &folder) {
  if (!folder)
    throw RunError("could not find the fonts folder beside velkor. Reinstall velkor, or pass "
                   "--caption-font with a font file.");
  return read(*folder / (weight < kBoldFromWeight ? ShippedTypeface::regularFile
                                                  : ShippedTypeface::boldFile),
              0);
}

CaptionFont CaptionFont::system(const std::string &family, int weight) {
  const auto refuse = [&] {
    return RunError("no font named " + family +
                    " on this machine. Run fc-list to see the installed families, or pass a "
                    ".ttf or .otf file.");
  };
  if (!FcInit())
    throw refuse();
  Pattern pattern(FcPatternCreate());
  if (!pattern)
    throw refuse();
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8 *>(family.c_str()));
  // fontconfig has its own weight scale, on which OpenType 400 is 80 and 700 is 200.
  FcPatternAddDouble(pattern.get(), FC_WEIGHT, FcWeightFromOpenTypeDouble(weight));
  // FcFontMatch expects a pattern that has been through both substitutions, the configured rules
  // first and then the defaults.
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  // fontconfig always offers some font: only one of the asked family counts.
  Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
  // Points into the match, so it is valid only while match lives; the read below finishes before
  // that ends.
  FcChar8 *file = nullptr;
  if (!match || !hasFamily(match.get(), family) ||
      FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch)
    throw refuse();
  // Stays 0, the first face, when the match carries no index.
  int index = 0;
  FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
  // The upper bits number a variable font's named instance; the face is the lower ones.
  return read(reinterpret_cast<const char *>(file), index & 0xFFFF);
}

CaptionFont CaptionFont::read(const fs::path &file, int index) {
  return parse(readFile(file), file, index);
}

CaptionFont CaptionFont::parse(const std::string &bytes, const fs::path &file, int index) {
  if (bytes.size() <= kShortestFont)
    throw RunError("could not read the font " + file.string() + ".");
  const Bytes data(bytes);

  uint32_t directory = 0;
  // A collection starts with this tag, its face count at byte 8 and one directory offset per face
  // from byte 12. A plain font's directory is at 0.
  if (bytes.compare(0, 4, "ttcf") == 0) {
    const uint32_t faces = data.u32(8);
    // With 3 faces, index 5 is clamped to 2, whose offset is read at byte 20; a negative index
    // gives face 0.
    const uint32_t face =
        faces <= 1 ? 0 : std::min<uint32_t>(faces - 1, static_cast<uint32_t>(std::max(index, 0)));
    directory = data.u32(12 + uint64_t{4} * face);
  }
  const auto tables = tableOffsets(data, directory);
  const auto head = tables.find("head");
  const auto name = tables.find("name");
  // Having both tables is what makes the bytes count as a font; the leading version tag is not
  // consulted.
  if (head == tables.end() || name == tables.end())
    throw RunError(fileName(file) + " is not a TrueType or OpenType font.");

  CaptionFont font;
  font.file = file;
  font.index = index;
  font.unitsPerEm = data.u16(uint64_t{head->second} + 18);
  font.weight = kWeightWithoutOS2;
  bool haveMetrics = false;
  if (const auto os2 = tables.find("OS/2"); os2 != tables.end()) {
    const uint64_t at = os2->second;
    font.weight = data.u16(at + 4);
    // The Windows ascent and descent, both unsigned, with the descent already positive downwards.
    const double ascent = data.u16(at + 74);
    const double descent = data.u16(at + 76);
    // If both are zero the metrics stay unset and hhea is used instead.
    if (ascent + descent > 0) {
      font.ascent = ascent;
      font.descent = descent;
      haveMetrics = true;
    }
  }
  if (const auto hhea = tables.find("hhea"); !haveMetrics && hhea != tables.end()) {
    font.ascent = data.s16(uint64_t{hhea->second} + 4);
    // hhea stores the descent as negative below the baseline, so -200 becomes 200 to match the
    // OS/2 convention.
    font.descent = -static_cast<double>(data.s16(uint64_t{hhea->second} + 6));
  }
  // CaptionRenderer divides by ascent plus descent to get its point size, so a sum of zero must
  // not get through.
  if (font.unitsPerEm <= 0 || font.ascent + font.descent <= 0)
    throw RunError(fileName(file) + " has no metrics to size text by.");

  auto names = familyNames(data, name->second);
  // Name ID 1 is preferred, and ID 16 is used only when no usable ID 1 was found.
  if (names.contains(kFamilyNameID))
    font.family = names[kFamilyNameID];
  else if (names.contains(kTypographicFamilyNameID))
    font.family = names[kTypographicFamilyNameID];
  else
    throw RunError(fileName(file) + " has no family name.");
  return font;
}

std::optional<fs::path> CaptionFont::fontsFolder() { return ShippedTypeface::folder(); }

std::optional<fs::path> CaptionFont::fontsFolder(const fs::path &executable) {
  return ShippedTypeface::folder(executable);
}

} // namespace vkl
