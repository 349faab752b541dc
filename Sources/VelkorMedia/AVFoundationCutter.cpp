/*
 * Cuts time ranges out of a media file, or puts another file's sound under a video, and reports
 * basic facts about a file. Source times in seconds become whole ticks, which go into an export
 * plan of tracks and parts. exportWithFallback runs that plan, copying where exact and then
 * re-encoding if the first attempt fails while writing. Each attempt writes to a pending output
 * that takes its final place only on commit. FFmpeg errors caught here are turned into RunError
 * messages, apart from the first write failure, which leads to the second attempt.
 */
#include "VelkorMedia/MediaCutter.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VelkorCLI/RunError.hpp"
#include "VelkorMedia/Internal/Export.hpp"
#include "VelkorMedia/Internal/PendingOutput.hpp"

namespace vkl {

namespace {

using media::ExportPlan;
using media::Passthrough;
using media::PendingOutput;
using media::refuseTakenOutput;
using media::TrackPlan;

std::string fileName(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}

// Returns the extension without its dot, the form fileType expects. The empty case is kept apart
// because substr(1) on an empty string throws.
std::string extensionOf(const std::string &path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// One export of `plan` into `output`: the path written, or none when a write failure leaves
// the choice of a fallback to the caller. A start failure is final.
std::optional<std::string> exportOnce(const ExportPlan &plan, Passthrough passthrough,
                                      const std::string &output, ExistingOutput existing,
                                      std::string &failure) {
  // Lives outside the first try so that the commit below can use it; each call makes a new one.
  std::optional<PendingOutput> pending;
  try {
    pending.emplace(output);
    media::writePlan(plan, passthrough, pending->fd());
  } catch (const media::StartFailure &) {
    // Leaves as a RunError, which exportWithFallback does not catch, so no re-encoding is tried.
    throw RunError("could not start an export for " + fileName(output) + ".");
  } catch (const ffmpeg::Error &error) {
    // Handed back to the caller, which reports it only if the second attempt fails as well.
    failure = error.what();
    return std::nullopt;
  }
  // A whole file that cannot take the output's place would fail the same way once more.
  try {
    return pending->commit(output, existing);
  } catch (const ffmpeg::Error &error) {
    throw RunError("could not write " + fileName(output) + ": " + error.what());
  }
}

// Copies where exact; when that export fails, re-encodes once more. Only the last failure is
// reported.
std::string exportWithFallback(const ExportPlan &plan, const ExportPlan &fallback,
                               const std::string &output, ExistingOutput existing) {
  // Asked before any export work; `existing` is passed on to the commit again, since the path may
  // change in the meantime.
  refuseTakenOutput(output, existing);
  std::string failure;
  if (auto written = exportOnce(plan, Passthrough::whereExact, output, existing, failure)) {
    return *written;
  }
  // Overwrites `failure` when it fails too. Both callers pass the same plan twice, so the attempts
  // differ only in the passthrough.
  if (auto written = exportOnce(fallback, Passthrough::never, output, existing, failure)) {
    return *written;
  }
  throw RunError("could not write " + fileName(output) + ": " + failure);
}

// A container for the output: its extension's, else MPEG-4 with video and M4A without.
MediaFileType outputType(const std::string &output, bool hasVideo) {
  if (auto type = AVFoundationCutter::fileType(extensionOf(output))) {
    return *type;
  }
  return hasVideo ? MediaFileType::mpeg4 : MediaFileType::appleM4A;
}

// The remaining types are treated as sound only: cut leaves the picture out for them, and
// replaceAudio switches to MPEG-4.
bool holdsVideo(MediaFileType type) {
  return type == MediaFileType::quickTime || type == MediaFileType::mpeg4 ||
         type == MediaFileType::appleM4V;
}

// Rounds to the nearest tick. The seconds must be finite, because llround has no defined result
// for NaN or infinity.
std::int64_t ticksOf(double seconds) { return std::llround(seconds * MediaComposition::timescale); }

} // namespace

// In ticks. Parts that overlap in the source count in full each time, since each is played.
std::int64_t MediaComposition::length() const {
  std::int64_t total = 0;
  for (const Part &part : parts) {
    total += part.length;
  }
  return total;
}

// Takes the extension without a dot and in either case; none for an extension outside the table.
std::optional<MediaFileType> AVFoundationCutter::fileType(std::string_view extension) {
  struct Row {
    std::string_view extension;
    MediaFileType type;
  };
  static constexpr Row kRows[] = {
      {"mov", MediaFileType::quickTime}, {"mp4", MediaFileType::mpeg4},
      {"m4v", MediaFileType::appleM4V},  {"m4a", MediaFileType::appleM4A},
      {"wav", MediaFileType::wave},      {"aiff", MediaFileType::aiff},
      {"aif", MediaFileType::aiff},      {"caf", MediaFileType::coreAudio},
  };
  std::string lower(extension);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Row &row : kRows) {
    if (row.extension == lower) {
      return row.type;
    }
  }
  return std::nullopt;
}

MediaInfo AVFoundationCutter::probe(const std::string &path) const {
  // Declared outside the try so that the file stays open while its streams are read below.
  ffmpeg::LocalMediaFile media;
  try {
    media = ffmpeg::openLocalMediaFile(path);
  } catch (const ffmpeg::Error &) {
    throw RunError(fileName(path) + " is not a media file this machine can read");
  }
  const AVFormatContext &format = *media.format;
  MediaInfo info;
  const int video = ffmpeg::videoStreamOf(format);
  // A negative index means there is no such stream, and must not be used to index `streams`.
  info.hasVideo = video >= 0;
  info.hasAudio = ffmpeg::audioStreamOf(format) >= 0;
  if (info.hasVideo) {
    const AVStream &stream = *format.streams[video];
    double width = stream.codecpar->width;
    double height = stream.codecpar->height;
    if (auto matrix = media::displayMatrix(stream)) {
      // The size turned as an affine transform turns it: (w·a + h·c, w·b + h·d), 16.16 fixed.
      const auto &m = *matrix;
      const double a = m[0] / 65536.0, b = m[1] / 65536.0, c = m[3] / 65536.0, d = m[4] / 65536.0;
      // Both sizes are computed from the old pair before either is replaced. For a quarter turn
      // with a=0, b=1, c=-1, d=0, 1920x1080 becomes -1080 by 1920.
      const double turnedWidth = width * a + height * c;
      const double turnedHeight = width * b + height * d;
      width = turnedWidth;
      height = turnedHeight;
    }
    // A turn or mirroring can make a size negative, so the sign is dropped: the example above
    // reports 1080x1920.
    info.width = static_cast<int>(std::lround(std::fabs(width)));
    info.height = static_cast<int>(std::lround(std::fabs(height)));
  }
  info.duration = media::durationSeconds(format);
  return info;
}

MediaComposition AVFoundationCutter::composition(const AVFormatContext &source,
                                                 const std::vector<TimeRange> &ranges) {
  MediaComposition composition;
  composition.videoStream = ffmpeg::videoStreamOf(source);
  composition.audioStream = ffmpeg::audioStreamOf(source);
  if (composition.videoStream < 0 && composition.audioStream < 0) {
    throw RunError("no playable track in the source");
  }
  const std::int64_t span = ticksOf(media::durationSeconds(source));
  for (const TimeRange &range : ranges) {
    // Skipped before ticksOf, which needs finite numbers; the other ranges still count.
    if (!std::isfinite(range.start) || !std::isfinite(range.end)) {
      continue;
    }
    const std::int64_t start = ticksOf(range.start);
    // The length is rounded by itself, so equal durations give equal tick counts wherever they
    // start. A range from 10.4 to 15.6 ticks becomes 10 plus 5, ending at 15 rather than 16.
    const std::int64_t end = start + ticksOf(range.end - range.start);
    // The range is clipped to the source: from -2 s to 3 s, only 0 to 3 s remains.
    const std::int64_t keptStart = std::max<std::int64_t>(start, 0);
    const std::int64_t keptEnd = std::min(end, span);
    // Drops ranges that are empty, reversed or wholly outside the source, so each part has a
    // positive length.
    if (keptEnd <= keptStart) {
      continue;
    }
    // Parts keep the order of the given ranges; they are neither sorted nor merged.
    composition.parts.push_back({keptStart, keptEnd - keptStart});
  }
  // Also reached when `ranges` is empty or holds no finite range.
  if (composition.parts.empty()) {
    throw RunError("the clip's time range lies outside the source");
  }
  if (composition.videoStream >= 0) {
    composition.displayMatrix = media::displayMatrix(*source.streams[composition.videoStream]);
  }
  return composition;
}

std::string AVFoundationCutter::cut(const std::string &source, const std::vector<TimeRange> &ranges,
                                    const std::string &output, ExistingOutput existing) const {
  // Outlives the block below, which limits the opened source to planning; the export gets the path
  // and the planned values.
  MediaComposition plan;
  {
    // A source FFmpeg cannot open has no playable track for the cutter.
    ffmpeg::LocalMediaFile media;
    try {
      media = ffmpeg::openLocalMediaFile(source);
    } catch (const ffmpeg::Error &) {
      throw RunError("no playable track in the source");
    }
    // Stands outside the try, so the RunErrors of composition reach the caller with their own
    // messages.
    plan = composition(*media.format, ranges);
  }
  const bool hasVideo = plan.videoStream >= 0;
  // The picture goes in only if the container holds video, so cutting a film to "m4a" keeps just
  // its sound.
  auto build = [&](MediaFileType type) {
    ExportPlan exportPlan;
    exportPlan.type = type;
    if (hasVideo && holdsVideo(type)) {
      exportPlan.tracks.push_back({source, plan.videoStream, plan.parts, plan.displayMatrix});
    }
    if (plan.audioStream >= 0) {
      // The sound lasts the clip as its picture does, also where the source's sound starts late
      // or ends early.
      exportPlan.tracks.push_back(
          {source, plan.audioStream, plan.parts, std::nullopt, false, true});
    }
    return exportPlan;
  };
  // One plan serves both attempts; only the permission to copy changes between them.
  const ExportPlan first = build(outputType(output, hasVideo));
  return exportWithFallback(first, first, output, existing);
}

std::string AVFoundationCutter::replaceAudio(const std::string &video, const std::string &sound,
                                             const std::string &output,
                                             ExistingOutput existing) const {
  // One message covers both files, whether one cannot be opened or lacks the track it needs.
  const std::string unreadable =
      "could not read the tracks of " + fileName(video) + " and " + fileName(sound) + ".";
  int videoStream = -1;
  int soundStream = -1;
  double videoSeconds = 0;
  double soundSeconds = 0;
  std::optional<std::array<std::int32_t, 9>> matrix;
  try {
    ffmpeg::LocalMediaFile picture = ffmpeg::openLocalMediaFile(video);
    videoStream = ffmpeg::videoStreamOf(*picture.format);
    videoSeconds = media::durationSeconds(*picture.format);
    if (videoStream >= 0) {
      // Taken while the picture file is still open, since its streams are not available after the
      // try block.
      matrix = media::displayMatrix(*picture.format->streams[videoStream]);
    }
    ffmpeg::LocalMediaFile audio = ffmpeg::openLocalMediaFile(sound);
    soundStream = ffmpeg::audioStreamOf(*audio.format);
    soundSeconds = media::durationSeconds(*audio.format);
  } catch (const ffmpeg::Error &) {
    throw RunError(unreadable);
  }
  if (videoStream < 0 || soundStream < 0) {
    throw RunError(unreadable);
  }
  const std::int64_t videoTicks = ticksOf(videoSeconds);
  // The sound never outlasts the picture. With a 10 s picture, a 12 s sound is cut to 10 s, and a
  // 7 s sound keeps its 7 s.
  const std::int64_t soundTicks = std::min(videoTicks, ticksOf(soundSeconds));
  ExportPlan plan;
  plan.type = fileType(extensionOf(output)).value_or(MediaFileType::mpeg4);
  // The picture must fit in, so a sound-only extension such as "wav" still gets an MPEG-4
  // container, like an unknown one.
  if (!holdsVideo(plan.type)) {
    plan.type = MediaFileType::mpeg4;
  }
  // The picture stays as it is; so does a sound that ends with it.
  plan.tracks.push_back({video, videoStream, {{0, videoTicks}}, matrix, true});
  // A sound with no length adds no track, and the output is then the picture alone. The last value
  // is true only for a sound used whole: 7 s of 7 s, but not 10 s of 12 s.
  if (soundTicks > 0) {
    plan.tracks.push_back(
        {sound, soundStream, {{0, soundTicks}}, std::nullopt, soundTicks >= ticksOf(soundSeconds)});
  }
  return exportWithFallback(plan, plan, output, existing);
}

} // namespace vkl
