#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl::fixtures {

// What FFmpeg reports about the first audio stream of a file.
struct AudioProbe {
  std::string container; // the demuxer's short names, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::string codec;     // "aac", "pcm_s16le", ...
  int sampleRate = 0;
  int channels = 0;
  std::int64_t bitRate = 0;
  bool hasVideo = false;
};

// Throws std::runtime_error when the file cannot be opened or has no audio stream.
AudioProbe probeAudio(const std::string &path);

// An MP4 file with a small MPEG-4 video stream and an AAC audio stream of `mono` (one channel at
// `sampleRate`), written with libavformat and libavcodec directly.
void writeVideoWithAudio(const std::string &path, const std::vector<float> &mono, int sampleRate);

// An MP4 file holding only a video stream of `seconds` length.
void writeVideoOnly(const std::string &path, double seconds);

} // namespace vkl::fixtures

namespace vkl::fixtures {

// The pitch of the tone under fixture videos and in fixture recordings: it steps up each second,
// so a cut's sound can be traced back to the second it came from.
double fixtureToneHz(int second);

// A small H.264 video: every frame paints its index as eight black or white columns (bit 7
// first), with a mono AAC tone of fixtureToneHz. The container follows the extension (mp4, mov,
// mkv, ...).
struct VideoFixture {
  int width = 64;
  int height = 36;
  int framesPerSecond = 30;
  int keyframeInterval = 15;
  double seconds = 4;
  bool sound = true;
  bool bFrames = false;
  int rotationDegrees = 0; // a display matrix turning the picture
  int sampleRate = 48000;
  // 0-255: every frame one plain luma (16 is black) instead of its painted index.
  std::optional<int> plainLuma{};
};
void writeTestVideo(const std::string &path, const VideoFixture &video);

// A mono tone of fixtureToneHz and `seconds` length; the codec follows the extension: wav and caf
// PCM little-endian, aiff PCM big-endian, mp3 MP3, flac FLAC, ogg Vorbis, aac ADTS AAC, anything
// else AAC in the extension's container. With `coverArt` (MP3) a PNG picture rides along as the
// attached picture.
void writeTestAudio(const std::string &path, double seconds, int sampleRate = 48000,
                    bool coverArt = false);

// The index painted on each decoded frame of the first non-cover video stream, in display order.
std::vector<int> paintedFrameIndices(const std::string &path);

// The first audio stream decoded to mono float samples (first channel) at its own rate.
struct DecodedSound {
  std::vector<float> samples;
  int sampleRate = 0;
};
DecodedSound decodeSound(const std::string &path);

// The strongest of `candidatesHz` in samples[from, to) (Goertzel power).
double strongestTone(const DecodedSound &sound, double fromSeconds, double toSeconds,
                     const std::vector<double> &candidatesHz);

// A digest of the bytes of every packet of the first stream of `type`, in file order.
std::vector<std::uint64_t> packetDigests(const std::string &path, int mediaType);

} // namespace vkl::fixtures
