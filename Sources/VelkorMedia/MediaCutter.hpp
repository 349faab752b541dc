#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Transcript/TimeRange.hpp"

struct AVFormatContext;

namespace vkl {

// What a recording holds, as `probe` reports it.
struct MediaInfo {
  bool hasVideo = false;
  bool hasAudio = false;
  // The displayed size of the first video track (its display matrix applied); 0 without video.
  int width = 0;
  int height = 0;
  double duration = 0;

  bool operator==(const MediaInfo &) const = default;
};

// What may happen to a file already at an output path. The new file is always written beside
// the output first and moved into place only when it is whole, so a failure never costs the old
// file. `keep` refuses to move it over anything; `stepAside` moves it to the first free
// numbered name instead (Destination::firstFreeName) when the output is taken by the time the
// file is whole, so runs racing for one name all succeed; `replace` moves it over what is there.
enum class ExistingOutput { keep, stepAside, replace };

// The containers the cutter writes, chosen by an output's extension.
enum class MediaFileType { quickTime, mpeg4, appleM4V, appleM4A, wave, aiff, coreAudio };

// The kept ranges of one source, joined end to end: a plan, at 1/600 s, that an export reads.
struct MediaComposition {
  static constexpr int timescale = 600;
  // One kept part: where it starts in the source and how long it is, both in 1/600 s.
  struct Part {
    std::int64_t start = 0;
    std::int64_t length = 0;
    bool operator==(const Part &) const = default;
  };

  int videoStream = -1; // the source's first video stream (cover art is not video), or -1
  int audioStream = -1; // the source's audio stream (ffmpeg::audioStreamOf), or -1
  std::vector<Part> parts;
  // The video stream's display matrix (rotation), carried into the output.
  std::optional<std::array<std::int32_t, 9>> displayMatrix;

  // The length of the joined parts in 1/600 s.
  std::int64_t length() const;
};

// The operations of a media cutter. Each opens the media it is given, writes its output and
// forgets both; several threads may run them on different files.
class MediaCutter {
public:
  virtual ~MediaCutter() = default;
  // Throws RunError "<name> is not a media file this machine can read".
  virtual MediaInfo probe(const std::string &path) const = 0;
  // Joins `ranges` of `source` end to end into `output`; gives the path written (another than
  // `output` only under `stepAside`). Throws RunError.
  virtual std::string cut(const std::string &source, const std::vector<TimeRange> &ranges,
                          const std::string &output, ExistingOutput existing) const = 0;
  // Puts the sound of `sound` under the whole of `video`, cut at the video's end. Where the
  // output's container takes their codecs, the video stream is copied packet for packet with its
  // times, and so is a sound that ends with the video. Gives the path written, as `cut` does.
  // Throws RunError.
  virtual std::string replaceAudio(const std::string &video, const std::string &sound,
                                   const std::string &output, ExistingOutput existing) const = 0;
};

// The program's one media cutter, on FFmpeg's libraries. Callers call it directly.
class AVFoundationCutter final : public MediaCutter {
public:
  MediaInfo probe(const std::string &path) const override;
  std::string cut(const std::string &source, const std::vector<TimeRange> &ranges,
                  const std::string &output,
                  ExistingOutput existing = ExistingOutput::keep) const override;
  std::string replaceAudio(const std::string &video, const std::string &sound,
                           const std::string &output,
                           ExistingOutput existing = ExistingOutput::keep) const override;

  // The kept parts of `ranges` in `source`, in the order given, each clipped to the source's
  // span; ranges that keep nothing are skipped. Throws RunError "no playable track in the
  // source" and "the clip's time range lies outside the source".
  static MediaComposition composition(const AVFormatContext &source,
                                      const std::vector<TimeRange> &ranges);
  // The container for a file extension, compared in lower case; none for an unknown one.
  static std::optional<MediaFileType> fileType(std::string_view extension);
};

} // namespace vkl
