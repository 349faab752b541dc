#include "VelkorMedia/AudioOnly.hpp"

#include "PlatformSupport/TemporaryFile.hpp"
#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorMedia/Internal/Export.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace vkl {

namespace {

// A sound that starts less than this after the file's timeline is copied as it is.
constexpr double kCopyOffsetSeconds = 0.001;

} // namespace

SoundFile::SoundFile(std::string recording) : path_(std::move(recording)) {}
SoundFile::SoundFile(std::unique_ptr<TemporaryFile> made)
    : path_(made->path()), made_(std::move(made)) {}
SoundFile::~SoundFile() = default;
SoundFile::SoundFile(SoundFile &&) noexcept = default;

SoundFile audioOnly(const std::string &path) {
  const std::string name = std::filesystem::path(path).filename().string();
  int audio = -1;
  int video = -1;
  double seconds = 0;
  bool aac = false;
  {
    ffmpeg::LocalMediaFile media;
    try {
      media = ffmpeg::openLocalMediaFile(path);
    } catch (const ffmpeg::Error &) {
      throw RunError(name + " is not a media file this machine can read");
    }
    audio = ffmpeg::audioStreamOf(*media.format);
    video = ffmpeg::videoStreamOf(*media.format);
    seconds = media::durationSeconds(*media.format);
    if (audio >= 0) {
      const AVStream &stream = *media.format->streams[audio];
      // A sound that starts after the picture keeps its place only as silence in the samples:
      // a file of sound alone starts where its sound does.
      const bool startsWithTheFile =
          ffmpeg::startOffset(*media.format, stream) * av_q2d(stream.time_base) <
          kCopyOffsetSeconds;
      aac = stream.codecpar->codec_id == AV_CODEC_ID_AAC && startsWithTheFile;
    }
  }
  if (audio < 0)
    throw RunError(name + " has no audio track");
  if (video < 0)
    return SoundFile(path);

  // One part from the start; its end lies a minute past the container's length, so a track a
  // little longer than the container says keeps its tail.
  const std::int64_t length =
      static_cast<std::int64_t>(std::max(seconds, 0.0) * MediaComposition::timescale) +
      60 * MediaComposition::timescale;
  media::ExportPlan plan;
  plan.type = MediaFileType::appleM4A;
  plan.tracks.push_back({path, audio, {{0, length}}, std::nullopt, true});

  // AAC from the file's start is copied; when the copy fails part-way, or the sound is not AAC or
  // starts later, it is encoded.
  const std::vector<media::Passthrough> attempts =
      aac ? std::vector{media::Passthrough::whereExact, media::Passthrough::never}
          : std::vector{media::Passthrough::never};
  for (const media::Passthrough passthrough : attempts) {
    auto file = std::make_unique<TemporaryFile>(
        [] { return temporaryFolder() + "/" + temporaryName(".m4a"); });
    try {
      media::writePlan(plan, passthrough, file->fd());
    } catch (const media::StartFailure &) {
      break;
    } catch (const ffmpeg::Error &) {
      continue;
    }
    if (file->close() != 0)
      throw std::system_error(errno, std::generic_category(), "could not write " + file->path());
    return SoundFile(std::move(file));
  }
  throw RunError("could not read the audio out of " + name);
}

} // namespace vkl
