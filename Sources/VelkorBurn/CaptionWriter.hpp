#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VelkorBurn/BurnedCaptions.hpp"
#include "VelkorMedia/MediaCutter.hpp"

struct AVFrame;

namespace vkl {

namespace burn {
class CueLayer;
}

// The frame-by-frame compositor of one captioned clip: it decodes the composition's kept parts,
// turns each frame upright, blends the active cues into it and encodes H.264 (High profile,
// 4:2:0) with the sound as 48 kHz stereo AAC, picture and sound pumped on two threads into one
// muxer. Made for one clip by `write` and dropped afterwards.
class CaptionWriter {
public:
  // Frames per second when the composition has no frame duration.
  static constexpr double fallbackFramesPerSecond = 30;
  static constexpr std::int64_t audioBitRate = 192000;
  static constexpr int audioSampleRate = 48000;
  static constexpr int audioChannels = 2;
  // Constant quality when no bit rate is asked for: the counterpart of the highest-quality
  // export.
  static constexpr const char *constantQuality = "18";
  // The labels of the two pumps; a thread name holds 15 bytes, so the threads drop "velkor.".
  static constexpr std::string_view videoLabel = "velkor.captions.video";
  static constexpr std::string_view audioLabel = "velkor.captions.audio";

  // Writes the kept parts of `source` in `composition`, with `drawn` blended in, through `fd` (a
  // new, empty, seekable file) as `type`. With `bitsPerPixel` the picture gets the average bit
  // rate `averageBitRate` gives, without it constant quality. Throws ffmpeg::Error with FFmpeg's
  // description, or "could not start writing.", "could not read the clip." or "could not finish
  // writing." where FFmpeg gives none. Several threads may write different clips.
  static void write(const std::string &source, const MediaComposition &composition,
                    const std::vector<DrawnCue> &drawn, std::optional<double> bitsPerPixel,
                    MediaFileType type, int fd);

  // ⌊fps × bitsPerPixel × width × height⌋ with fps = 1 / frameSeconds, or 30 when frameSeconds
  // is not above 0. Never throws.
  static std::int64_t averageBitRate(double frameSeconds, double bitsPerPixel, int width,
                                     int height);

  ~CaptionWriter();
  CaptionWriter(const CaptionWriter &) = delete;
  CaptionWriter &operator=(const CaptionWriter &) = delete;

private:
  struct Output;
  struct VideoSide;
  struct AudioSide;

  CaptionWriter(const std::string &source, const MediaComposition &composition,
                const std::vector<DrawnCue> &drawn, std::optional<double> bitsPerPixel,
                MediaFileType type, int fd);

  // Starts writing, pumps picture and sound concurrently, waits for both and finishes writing.
  void run();
  // Calls `step` on a thread named after `label` while the writer is still writing and the step
  // gives true, then finishes its input with `finish`; a failure stops the other pump too.
  void pump(std::string_view label, const std::function<bool()> &step,
            const std::function<void()> &finish);
  // The next frame of the composition's rate, drawn and encoded; false after the last.
  bool copyVideo();
  // The next packet of sound decoded, resampled and encoded; false after the last.
  bool copyAudio();
  // Blends the cues active at `seconds` into `frame`; a frame without one is not touched.
  void draw(AVFrame &frame, double seconds);
  void fail(const std::string &description);

  std::unique_ptr<Output> output_;
  std::unique_ptr<VideoSide> video_;
  std::unique_ptr<AudioSide> audio_;
  std::unique_ptr<burn::CueLayer> drawn_;
  std::atomic<bool> writing_{false};
  std::mutex failureLock_; // guards failure_
  std::optional<std::string> failure_;
};

} // namespace vkl
