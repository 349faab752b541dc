#pragma once

#include "VelkorFlows/Value.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace vkl::flows {

// The formats the `convert` step writes.
enum class FileFormat { jpeg, png, heic, tiff, m4a, wav, aiff, caf, txt, md, csv, json };

// What kind of value a format is for.
enum class FileFormatGroup { photo, audio, text, table };

// Every format, in case order.
const std::vector<FileFormat> &allFileFormats();
// The name of each case ("jpeg", ...).
std::string_view textValue(FileFormat format) noexcept;
// The case with exactly this name; none for any other text ("jpg" included).
std::optional<FileFormat> fileFormatFrom(std::string_view text) noexcept;
// The file extension written: "jpg" for jpeg, else the name.
std::string_view extension(FileFormat format) noexcept;
FileFormatGroup group(FileFormat format) noexcept;
// The formats of a group, in case order; the first is the group's default.
std::vector<FileFormat> formatsOf(FileFormatGroup group);

// The group a value converts in: texts, numbers and bools text; audio and video audio; images
// photo; records table; a list or stream by its first present item (a record or collection
// item: table); none for a file and for a collection without present items.
std::optional<FileFormatGroup> formatGroup(const Value &value);

} // namespace vkl::flows
