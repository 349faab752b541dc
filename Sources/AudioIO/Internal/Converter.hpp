#pragma once

#include <vector>

#include "AudioIO/Internal/FFmpeg.hpp"

namespace vkl::ffmpeg {

// The mono mix of a recording: the sum of its channels, times one gain for the whole recording
// chosen from everything it mixed. The gain gives the mix the power of the recording's loudest
// channel: channels that carry the same sound give that sound at its own level, not louder with
// every channel that carries it, and a voice in one channel keeps its level instead of being
// divided by the channel count. The mix is never quieter than the plain average, never
// louder than the plain sum, and never goes past full scale where no channel does. Not
// synchronised.
class MonoMix {
public:
  // out[i] = the sum of the `channels` planes at i, in channel order; the planes are measured.
  void add(const float *const *planes, int channels, int frames, float *out);
  // The gain for the sums added so far: 1 before any, and for silence.
  float gain() const;

private:
  std::vector<double> channelEnergy_; // of each channel
  double sumEnergy_ = 0;              // of the sum of the channels
  double channelPeak_ = 0;
  double sumPeak_ = 0;
};

// Turns decoded frames into planar 32-bit float channels at one output rate: the sample format is
// converted, the frame's channels are mapped onto the requested count (mono: the sum taken by a
// MonoMix when one is given, which the caller scales by its gain, else the average; from mono:
// repeated; between known multichannel layouts: FFmpeg's standard remix, which keeps the centre
// and surrounds in a stereo downmix), then the result is resampled. A frame whose format,
// layout or rate differs from the one before reconfigures the stage it affects, so a stream that
// changes mid-way still converts.
class Converter {
public:
  // `outputRate` in Hz, at least 1; `mix` (kept, not owned) takes the mono sums. Throws Error
  // when a stage cannot be set up.
  Converter(int outputChannels, int outputRate, MonoMix *mix = nullptr);
  ~Converter();
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;

  // Appends the converted samples of `frame` to `out`, which holds `outputChannels` arrays.
  void push(const AVFrame &frame, std::vector<std::vector<float>> &out);
  // Drains what the resampler holds back at the end of the stream.
  void flush(std::vector<std::vector<float>> &out);

private:
  // Whether the frame's channels go through FFmpeg's layout remix (several channels onto a
  // different count of several, speaker positions known).
  bool downmixes(const AVFrame &frame) const;
  // Converts into floatPlanes_; returns the number of planes filled.
  int convertFormat(const AVFrame &frame);
  void resample(const float *const *planes, int frames, int inputRate,
                std::vector<std::vector<float>> &out);
  // Feeds `frames` of `planes` (none: drains) to the resampler and appends what comes out;
  // returns how many frames that was.
  int resampleInto(const float *const *planes, int frames, std::vector<std::vector<float>> &out);

  int outputChannels_;
  int outputRate_;
  MonoMix *mix_;
  // Format stage.
  ResamplerPtr formatter_;
  AVChannelLayout formatterLayout_{};
  int formatterFormat_ = -1;
  int formatterRate_ = 0;
  bool formatterRemix_ = false;
  std::vector<std::vector<float>> floatPlanes_;
  // Channel stage.
  std::vector<std::vector<float>> mappedPlanes_;
  // Rate stage.
  ResamplerPtr resampler_;
  int resamplerRate_ = 0;
  // Frames fed to the resampler since it was made, and frames it gave.
  std::int64_t resamplerInput_ = 0;
  std::int64_t resamplerOutput_ = 0;
  std::vector<std::vector<float>> resampledPlanes_;
};

// Maps `inputs` planes of `frames` samples onto `outputs` planes: equal counts copy; one output
// is the average (the sum in channel order times 1/inputs as a float) so no speaker is dropped;
// one input is repeated on every output; otherwise (channels without known positions) the first
// channels are kept and any further output is silent.
void mapChannels(const float *const *in, int inputs, int frames, float *const *out, int outputs);

} // namespace vkl::ffmpeg
