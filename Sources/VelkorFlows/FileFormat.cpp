/*
 * Keeps one table row per file format, with its name, group and extension, and answers lookups of
 * these from it. A case's number is its row's index, so a cast leads from case to row and back.
 * Apart from the table, a value is matched to the group of formats it converts in.
 */
#include "VelkorFlows/FileFormat.hpp"

#include <array>

namespace vkl::flows {

namespace {

struct FormatRow {
  std::string_view name;
  FileFormatGroup group;
  std::string_view extension;
};

using G = FileFormatGroup;
// The rows stand in the order of the cases: FileFormat::png is 1, so its name is read from row 1.
// A row out of place would give a case the name of another.
constexpr std::array<FormatRow, 12> kFormats{{
    {"jpeg", G::photo, "jpg"},
    {"png", G::photo, "png"},
    {"heic", G::photo, "heic"},
    {"tiff", G::photo, "tiff"},
    {"m4a", G::audio, "m4a"},
    {"wav", G::audio, "wav"},
    {"aiff", G::audio, "aiff"},
    {"caf", G::audio, "caf"},
    {"txt", G::text, "txt"},
    {"md", G::text, "md"},
    {"csv", G::table, "csv"},
    {"json", G::table, "json"},
}};
// Ties the row count to the last case: json is 11, so 12 rows are needed.
static_assert(kFormats.size() == static_cast<std::size_t>(FileFormat::json) + 1);

const FormatRow &row(FileFormat format) noexcept {
  return kFormats[static_cast<std::size_t>(format)];
}

} // namespace

const std::vector<FileFormat> &allFileFormats() {
  static const std::vector<FileFormat> all = [] {
    std::vector<FileFormat> formats;
    for (std::size_t i = 0; i < kFormats.size(); ++i)
      formats.push_back(static_cast<FileFormat>(i));
    return formats;
  }();
  return all;
}

std::string_view textValue(FileFormat format) noexcept { return row(format).name; }

std::optional<FileFormat> fileFormatFrom(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kFormats.size(); ++i)
    if (kFormats[i].name == text)
      return static_cast<FileFormat>(i);
  return std::nullopt;
}

std::string_view extension(FileFormat format) noexcept { return row(format).extension; }

FileFormatGroup group(FileFormat format) noexcept { return row(format).group; }

std::vector<FileFormat> formatsOf(FileFormatGroup of) {
  std::vector<FileFormat> formats;
  for (FileFormat format : allFileFormats())
    if (group(format) == of)
      formats.push_back(format);
  return formats;
}

std::optional<FileFormatGroup> formatGroup(const Value &value) {
  switch (value.which()) {
  case Value::Case::text:
  case Value::Case::number:
  case Value::Case::boolean:
    return G::text;
  case Value::Case::audio:
  case Value::Case::video:
    return G::audio;
  case Value::Case::image:
    return G::photo;
  case Value::Case::record:
    return G::table;
  case Value::Case::file:
    return std::nullopt;
  case Value::Case::list:
  case Value::Case::stream:
    for (const Value::Item &item : *value.ifItems()) {
      if (!item)
        continue;
      // A first present item that is itself a collection makes a table without a look inside;
      // otherwise that item alone decides, and those after it are not read.
      if (item->ifItems() != nullptr)
        return G::table;
      return formatGroup(*item);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace vkl::flows
