// The two printing operations of the speaker records, on the output context.

#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorClipping/Speakers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vkl {
namespace {

// The width is in characters, not bytes, so accented names line up too; a text already wider is
// returned uncut.
std::string padded(const std::string &text, std::size_t width) {
  const std::size_t length = characters(text).size();
  return text + std::string(width > length ? width - length : 0, ' ');
}

} // namespace

void Output::speakerSummary(const std::vector<SpeakerSummary> &summaries, double duration) const {
  const Palette palette = Palette::resolve(noColor, json);
  const std::size_t count = summaries.size();
  line(palette.bold(std::to_string(count) + (count == 1 ? " speaker" : " speakers")) +
       palette.paint(palette.dim(), " in " + Format::spoken(duration)));
  // The widest name is measured before any row is printed, so that the columns after it align.
  std::size_t width = 0;
  for (const SpeakerSummary &summary : summaries)
    width = std::max(width, characters(summary.name).size());
  for (const SpeakerSummary &summary : summaries) {
    const std::string elapsed = Format::elapsed(summary.seconds);
    char share[32];
    // A share of 0.125 becomes 12.5, rounds to 13 and prints as " 13%".
    std::snprintf(share, sizeof share, "%3d%%", static_cast<int>(std::round(summary.share * 100)));
    // The name is padded before it is coloured, so colour codes never enter the width.
    line(palette.model(padded(summary.name, width)) + "  " +
         std::string(elapsed.size() < 7 ? 7 - elapsed.size() : 0, ' ') + elapsed + "  " +
         palette.paint(palette.dim(), share));
  }
}

void Output::script(const std::vector<SpokenLine> &lines,
                    const std::vector<std::string> &names) const {
  if (lines.empty())
    return;
  const Palette palette = Palette::resolve(noColor, json);
  // The last line's stamp sets the column width, which relies on the lines being in order of time;
  // a longer stamp would push its text to the right.
  const std::size_t stampWidth = Format::stamp(lines.back().start).size();
  // With 120 columns and a stamp of 5 characters the text gets 100 - 5 - 2 = 93. The floor of 24
  // holds even if the terminal is narrower.
  const int textWidth =
      std::max(24, std::min(Terminal::columns(), 100) - static_cast<int>(stampWidth) - 2);
  std::optional<std::int64_t> header;
  for (const SpokenLine &spoken : lines) {
    // The absent header differs from every speaker, so the first line gets a name even for speaker
    // 0, but no blank line above it.
    if (header != spoken.speaker) {
      if (header)
        line("");
      line(palette.model(Speakers::name(spoken.speaker, names)));
      header = spoken.speaker;
    }
    const std::vector<std::string> wrapped = wrap(spoken.text, textWidth);
    for (std::size_t i = 0; i < wrapped.size(); ++i) {
      if (i == 0)
        line(palette.paint(Color::darkTeal, padded(Format::stamp(spoken.start), stampWidth)) +
             "  " + wrapped[i]);
      else
        line(std::string(stampWidth + 2, ' ') + wrapped[i]);
    }
  }
}

} // namespace vkl
