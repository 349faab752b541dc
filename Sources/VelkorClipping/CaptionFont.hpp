#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vkl {

// The one font file burned-in captions are drawn with: the face inside it and what its own
// tables say about family, weight and vertical metrics. Every lookup reads the file again;
// nothing is cached. All functions may be called from several threads.
struct CaptionFont {
  std::filesystem::path file;
  // The face of a collection as asked for (0 for single-face files), not clamped.
  int index = 0;
  std::string family;
  // The OS/2 weight class; 400 when the file has none.
  int weight = 400;
  double unitsPerEm = 0;
  double ascent = 0;
  // Positive downwards.
  double descent = 0;

  bool operator==(const CaptionFont &) const = default;

  // The font the caption option `text` names: absent → the shipped typeface; a path (holding
  // "/", or ending in .ttf, .otf or .ttc in any case; a leading "~" is the home folder) → that
  // file; "Inclusive Sans" in any case → the shipped typeface; else an installed family.
  // Throws RunError with the text as typed.
  static CaptionFont resolve(const std::optional<std::string> &text, int weight);
  // As above, with the shipped fonts folder asked of `folder` (for tests of the lookup order).
  static CaptionFont resolve(const std::optional<std::string> &text, int weight,
                             const std::function<std::optional<std::filesystem::path>()> &folder);

  // The shipped typeface: the regular cut below weight 600, else the bold one. Throws RunError
  // when the fonts folder cannot be found or its file cannot be read.
  static CaptionFont bundled(int weight);
  static CaptionFont bundled(int weight, const std::optional<std::filesystem::path> &folder);

  // The installed family `family` nearest to `weight`, found through fontconfig. Only a match
  // whose family equals `family` ignoring case counts. Throws RunError.
  static CaptionFont system(const std::string &family, int weight);

  // Reads and checks the sfnt file `file`, face `index` of a collection (clamped to its faces).
  // Throws RunError naming the path (unreadable) or the file name (not a font, no metrics, no
  // family name).
  static CaptionFont read(const std::filesystem::path &file, int index);
  // As `read`, over bytes already in memory; `file` only names the result and the messages.
  static CaptionFont parse(const std::string &bytes, const std::filesystem::path &file, int index);

  // The shipped "fonts" folder beside the real path of the running program or in one of the
  // five folders above it; absent when none holds it. Never throws.
  static std::optional<std::filesystem::path> fontsFolder();
  // The same search starting from `executable` (its symbolic links resolved).
  static std::optional<std::filesystem::path> fontsFolder(const std::filesystem::path &executable);
};

} // namespace vkl
