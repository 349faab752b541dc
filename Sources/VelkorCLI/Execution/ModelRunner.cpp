/*
 * Supplies the tables behind the input kinds and the reading of a run's options. Kinds map to
 * their texts and to sets of file extensions, which are built on first use and handed out by
 * reference for the rest of the process. Options are stored under lower-cased keys, and the typed
 * readers go through value, so they share its lookup.
 */
#include "VelkorCLI/Execution/ModelRunner.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <array>

namespace vkl {

namespace {

// Indexed by the enum's value, so the order must follow RunInputKind.
constexpr std::array<std::string_view, runInputKindCount> kKindTexts = {"text", "file", "image",
                                                                        "visual"};
static_assert(kKindTexts.size() == static_cast<size_t>(RunInputKind::visual) + 1);

} // namespace

std::string_view textValue(RunInputKind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

const std::set<std::string> &videoExtensions() {
  static const std::set<std::string> video = {"mp4", "mov", "m4v"};
  return video;
}

const std::set<std::string> &extensions(RunInputKind kind) {
  static const std::set<std::string> none;
  static const std::set<std::string> file = {"mp3", "m4a",  "aac", "wav", "aiff", "aif",
                                             "caf", "flac", "mp4", "mov", "m4v"};
  static const std::set<std::string> image = {"jpg", "jpeg", "png",  "heic", "heif",
                                              "gif", "tif",  "tiff", "bmp",  "webp"};
  // Built from image and the video set, so an extension added to either is accepted here as well.
  static const std::set<std::string> visual = [] {
    std::set<std::string> all = image;
    all.insert(videoExtensions().begin(), videoExtensions().end());
    return all;
  }();
  switch (kind) {
  case RunInputKind::text:
    return none;
  case RunInputKind::file:
    return file;
  case RunInputKind::image:
    return image;
  case RunInputKind::visual:
    return visual;
  }
  return none;
}

// "Top=a=b" stores "a=b" under "top", and "x=" stores an empty value, which still counts as
// present.
RunArguments::RunArguments(const std::vector<std::string> &pairs) {
  for (const std::string &pair : pairs) {
    auto equals = pair.find('=');
    if (equals == std::string::npos)
      continue;
    values[lowercased(pair.substr(0, equals))] = pair.substr(equals + 1);
  }
}

std::optional<std::string> RunArguments::value(const std::string &name) const {
  auto found = values.find(lowercased(name));
  if (found == values.end())
    return std::nullopt;
  return found->second;
}

// Absent means either no such option or text that is no integer; has tells the two apart.
std::optional<long long> RunArguments::integer(const std::string &name) const {
  auto text = value(name);
  return text ? parseInteger(*text) : std::nullopt;
}

std::optional<double> RunArguments::decimal(const std::string &name) const {
  auto text = value(name);
  // Infinities and not-a-number are values: each runner's own range check refuses them.
  return text ? parseNumber(*text) : std::nullopt;
}

} // namespace vkl
