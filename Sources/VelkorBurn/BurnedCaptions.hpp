#pragma once

#include <string>
#include <vector>

#include "Transcript/TimeRange.hpp"
#include "VelkorClipping/Caption.hpp"
#include "VelkorClipping/CaptionFont.hpp"
#include "VelkorClipping/CaptionFrame.hpp"
#include "VelkorClipping/CaptionRenderer.hpp"
#include "VelkorClipping/CaptionStyle.hpp"
#include "VelkorMedia/MediaCutter.hpp"

namespace vkl {

// The captions the clip pipeline hands over to be burned into one clip: cues on the clip's own
// timeline, their look and their font.
struct BurnedCaptions {
  std::vector<Caption> cues;
  CaptionStyle style;
  CaptionFont font;

  bool operator==(const BurnedCaptions &) const = default;
};

// One rendered cue: its bitmap (premultiplied RGBA, rows from the top) and where it lies on the
// picture (pixels, origin at the bottom-left).
struct DrawnCue {
  Caption cue;
  CaptionBitmap image;
  CaptionRect rect;
};

// Every cue of `captions` rendered once for `frame`, in order; cues that give no bitmap are left
// out. Throws RunError "could not load the font <path>." when the font cannot be opened.
std::vector<DrawnCue> drawCues(const BurnedCaptions &captions, const CaptionFrame &frame);

// The container of a captioned clip: QuickTime for the extension "mov" in any case, else
// MPEG-4. Never throws.
MediaFileType captionedFileType(const std::string &output);

// The bits per pixel of the average bit rate a quality asks for; 0 for `high`, which is
// encoded in constant quality instead. Never throws.
double bitsPerPixel(CaptionStyle::Quality quality);

// Joins `ranges` of `source` end to end into `output` with the cues of `burning` drawn into the
// picture, at the picture's displayed size (a rotated source comes out upright). `frame` is not
// read: the caption frame is computed again from that size. The clip is written beside `output`
// and moved into place only when whole, as `existing` says (ExistingOutput); gives the path
// written. Throws RunError: the composition's "no playable track in the source" and "the clip's
// time range lies outside the source" and the font's "could not load the font <path>."
// unchanged; any failure of the encoding "could not write <name>: <description>". Several
// threads may call it for different outputs.
std::string cut(const std::string &source, const std::vector<TimeRange> &ranges,
                const BurnedCaptions &burning, const CaptionFrame &frame, const std::string &output,
                ExistingOutput existing = ExistingOutput::keep);

} // namespace vkl
