/*
 * Burns captions into a clip cut from a source file. cut() first composes the requested ranges and
 * works out the displayed picture size, then renders the cues for that size, and only then opens a
 * pending output for CaptionWriter to fill. The pending file is committed after the writer
 * returns, so a failed encoding never reaches the commit. FFmpeg errors are turned into RunError
 * on the way out.
 */
#include "VelkorBurn/BurnedCaptions.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "AudioIO/LocalMediaFile.hpp"
#include "VelkorBurn/CaptionWriter.hpp"
#include "VelkorBurn/Internal/Upright.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorMedia/Internal/Export.hpp"
#include "VelkorMedia/Internal/PendingOutput.hpp"

namespace vkl {

namespace {

constexpr double kLowBitsPerPixel = 0.025;
constexpr double kMediumBitsPerPixel = 0.05;

std::string fileName(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}

// What the encoding starts from: the joined parts and the size the picture is shown at.
struct Composed {
  // `size` stays at its default when the composition has no video stream.
  MediaComposition composition;
  burn::PictureSize size;
};

Composed compose(const std::string &source, const std::vector<TimeRange> &ranges) {
  ffmpeg::LocalMediaFile media;
  try {
    // Only the opening is inside the try, so the errors that composition raises itself reach the
    // caller with their own text.
    media = ffmpeg::openLocalMediaFile(source);
  } catch (const ffmpeg::Error &) {
    // As the plain cut says it: a source FFmpeg cannot open has no playable track.
    throw RunError("no playable track in the source");
  }
  Composed composed{AVFoundationCutter::composition(*media.format, ranges), {}};
  const MediaComposition &composition = composed.composition;
  if (composition.videoStream >= 0) {
    const AVCodecParameters &parameters = *media.format->streams[composition.videoStream]->codecpar;
    // codecpar holds the stored size, so the rotation in the display matrix has to be applied to
    // get the size the viewer sees.
    composed.size = burn::displayedSize({parameters.width, parameters.height},
                                        burn::orientation(composition.displayMatrix));
  }
  return composed;
}

} // namespace

std::vector<DrawnCue> drawCues(const BurnedCaptions &captions, const CaptionFrame &frame) {
  // One renderer serves all cues, so they share the same font, frame and style.
  const CaptionRenderer renderer(captions.font, frame, captions.style);
  std::vector<DrawnCue> drawn;
  for (const Caption &cue : captions.cues) {
    if (auto image = renderer.image(cue.text)) {
      drawn.push_back({cue, std::move(image->bitmap), image->rect});
    }
  }
  return drawn;
}

MediaFileType captionedFileType(const std::string &output) {
  std::string extension = std::filesystem::path(output).extension().string();
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes. "clip.MOV" gives QuickTime; a name without an extension
  // gives MPEG-4.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".mov" ? MediaFileType::quickTime : MediaFileType::mpeg4;
}

double bitsPerPixel(CaptionStyle::Quality quality) {
  switch (quality) {
  case CaptionStyle::Quality::low:
    return kLowBitsPerPixel;
  case CaptionStyle::Quality::medium:
    return kMediumBitsPerPixel;
  case CaptionStyle::Quality::high:
    break;
  }
  // `high` leaves the switch and returns 0, which cut() turns into an absent rate.
  return 0;
}

std::string cut(const std::string &source, const std::vector<TimeRange> &ranges,
                const BurnedCaptions &burning, const CaptionFrame & /*frame*/,
                const std::string &output, ExistingOutput existing) {
  const Composed composed = compose(source, ranges);
  // The cues were paced for the clip's shape; their geometry follows the picture as shown.
  const CaptionFrame shown(composed.size.width, composed.size.height, burning.style);
  const std::vector<DrawnCue> drawn = drawCues(burning, shown);
  const MediaFileType type = captionedFileType(output);
  const double bits = bitsPerPixel(burning.style.quality);
  const std::optional<double> rate = bits > 0 ? std::optional<double>(bits) : std::nullopt;

  // Refuses a taken name before the costly encoding starts. `existing` is passed again to commit,
  // which decides how the finished file takes its place.
  media::refuseTakenOutput(output, existing);
  try {
    media::PendingOutput pending(output);
    CaptionWriter::write(source, composed.composition, drawn, rate, type, pending.fd());
    return pending.commit(output, existing);
  } catch (const ffmpeg::Error &error) {
    // Names only the file, without its folders.
    throw RunError("could not write " + fileName(output) + ": " + error.what());
  }
}

} // namespace vkl
