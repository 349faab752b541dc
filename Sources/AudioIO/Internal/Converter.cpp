/*
 * Turns decoded FFmpeg frames into planar float channels at a fixed rate and channel count. A
 * pushed frame passes a format stage, a channel stage and a rate stage, and a stage with nothing
 * to do hands its input on. The format and rate stages keep their FFmpeg contexts between frames
 * and rebuild them when the frame's properties change. The caller must flush after the last frame,
 * or the samples still held in the resampler are lost. MonoMix measures what it sums, so its gain
 * is final only once the last frame has been added.
 */
#include "AudioIO/Internal/Converter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vkl::ffmpeg {

namespace {

// A resampler's input shorter than this is followed by silence when it is drained (a filter of
// 48 kHz to 8 kHz spans 192 input frames).
constexpr std::int64_t kShortInputFrames = 4096;

// Sets the plane count exactly but only lengthens planes, so buffers are reused between frames and
// may be longer than `frames`; readers must go by the frame count, not by size().
void ensurePlanes(std::vector<std::vector<float>> &planes, int channels, int frames) {
  planes.resize(static_cast<std::size_t>(channels));
  for (auto &plane : planes) {
    if (plane.size() < static_cast<std::size_t>(frames)) {
      plane.resize(static_cast<std::size_t>(frames));
    }
  }
}

// The pointers hold until a plane is next resized, so take them after ensurePlanes.
std::vector<float *> pointers(std::vector<std::vector<float>> &planes) {
  std::vector<float *> p;
  p.reserve(planes.size());
  for (auto &plane : planes) {
    p.push_back(plane.data());
  }
  return p;
}

} // namespace

void mapChannels(const float *const *in, int inputs, int frames, float *const *out, int outputs) {
  const auto n = static_cast<std::size_t>(frames);
  if (outputs == 1 && inputs > 1) {
    const float scale = 1.0f / static_cast<float>(inputs);
    float *mono = out[0];
    for (std::size_t i = 0; i < n; ++i) {
      float sum = 0;
      for (int c = 0; c < inputs; ++c) {
        sum += in[c][i];
      }
      mono[i] = sum * scale;
    }
    return;
  }
  for (int c = 0; c < outputs; ++c) {
    // Tested before the index comparison, so a single input also fills the outputs past the first.
    if (inputs == 1) {
      std::memcpy(out[c], in[0], n * sizeof(float));
    } else if (c < inputs) {
      std::memcpy(out[c], in[c], n * sizeof(float));
    } else {
      std::fill(out[c], out[c] + n, 0.0f);
    }
  }
}

void MonoMix::add(const float *const *planes, int channels, int frames, float *out) {
  const auto n = static_cast<std::size_t>(frames);
  // Grows but does not shrink, so a stream that goes from 2 to 6 channels keeps the energies
  // already gathered for the first two.
  if (channelEnergy_.size() < static_cast<std::size_t>(channels)) {
    channelEnergy_.resize(static_cast<std::size_t>(channels), 0.0);
  }
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) {
      const float x = planes[c][i];
      sum += x;
      // Doubles, because over a long recording a float total would lose the small squares added to
      // it.
      channelEnergy_[static_cast<std::size_t>(c)] += static_cast<double>(x) * x;
      channelPeak_ = std::max(channelPeak_, static_cast<double>(std::fabs(x)));
    }
    out[i] = sum;
    sumEnergy_ += static_cast<double>(sum) * sum;
    sumPeak_ = std::max(sumPeak_, static_cast<double>(std::fabs(sum)));
  }
}

// The square root turns an energy ratio into an amplitude factor. Two equal channels at 0.5 sum to
// 1.0, which has four times the energy of one of them, so the gain is sqrt(1/4) = 0.5. A voice in
// one of two channels gives equal energies and a gain of 1.
float MonoMix::gain() const {
  // Written as negations so that a NaN energy also ends here instead of reaching the division.
  if (!(sumEnergy_ > 0) || !(sumPeak_ > 0)) {
    return 1.0f; // nothing mixed, silence, or channels that cancel out
  }
  const double loudest = *std::max_element(channelEnergy_.begin(), channelEnergy_.end());
  // At most 1: channels that partly cancel are not raised past their plain sum.
  double gain = std::min(std::sqrt(loudest / sumEnergy_), 1.0);
  // Full scale, or the highest channel peak where a channel already exceeds it. With a gain of
  // 0.8, a sum peak of 1.6 and channels below 1, the result 1.28 is over the ceiling, so the gain
  // drops to 1 / 1.6 = 0.625.
  const double ceiling = std::max(channelPeak_, 1.0);
  if (gain * sumPeak_ > ceiling) {
    gain = ceiling / sumPeak_;
  }
  return static_cast<float>(gain);
}

Converter::Converter(int outputChannels, int outputRate, MonoMix *mix)
    : outputChannels_(outputChannels), outputRate_(outputRate), mix_(mix) {}

Converter::~Converter() { av_channel_layout_uninit(&formatterLayout_); }

// False for mono on either side and for equal counts, which need no speaker positions, and for
// layouts without native channel order, which mapChannels treats by index. Native 5.1 to stereo
// gives true.
bool Converter::downmixes(const AVFrame &frame) const {
  const int inputs = frame.ch_layout.nb_channels;
  return inputs > 1 && outputChannels_ > 1 && inputs != outputChannels_ &&
         frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE;
}

// Runs the frame through a cached context with the same rate on both sides, so the number of
// frames does not change. The output layout is the frame's own unless the frame is remixed; after
// a remix the channel stage finds the count already right.
int Converter::convertFormat(const AVFrame &frame) {
  const bool remix = downmixes(frame);
  const bool changed = !formatter_ || formatterFormat_ != frame.format ||
                       formatterRate_ != frame.sample_rate || formatterRemix_ != remix ||
                       av_channel_layout_compare(&formatterLayout_, &frame.ch_layout) != 0;
  AVChannelLayout outputLayout{};
  if (remix) {
    av_channel_layout_default(&outputLayout, outputChannels_);
  } else {
    check(av_channel_layout_copy(&outputLayout, &frame.ch_layout));
  }
  const int outputs = outputLayout.nb_channels;
  if (changed) {
    SwrContext *raw = nullptr;
    // FFmpeg 5 takes the layouts through non-const pointers but only reads them.
    auto *layout = const_cast<AVChannelLayout *>(&frame.ch_layout);
    const int made = swr_alloc_set_opts2(&raw, &outputLayout, AV_SAMPLE_FMT_FLTP, frame.sample_rate,
                                         layout, static_cast<AVSampleFormat>(frame.format),
                                         frame.sample_rate, 0, nullptr);
    // Released before the result is checked, because check throws and would leave the layout
    // behind.
    av_channel_layout_uninit(&outputLayout);
    check(made);
    ResamplerPtr formatter(raw);
    check(swr_init(formatter.get()));
    // Replaced only after swr_init succeeded, so a failed setup leaves the previous context in
    // place.
    formatter_ = std::move(formatter);
    av_channel_layout_uninit(&formatterLayout_);
    check(av_channel_layout_copy(&formatterLayout_, &frame.ch_layout));
    formatterFormat_ = frame.format;
    formatterRate_ = frame.sample_rate;
    formatterRemix_ = remix;
  } else {
    av_channel_layout_uninit(&outputLayout);
  }
  ensurePlanes(floatPlanes_, outputs, frame.nb_samples);
  std::vector<float *> out = pointers(floatPlanes_);
  check(swr_convert(formatter_.get(), reinterpret_cast<std::uint8_t **>(out.data()),
                    frame.nb_samples, const_cast<const std::uint8_t **>(frame.extended_data),
                    frame.nb_samples));
  return outputs;
}

void Converter::push(const AVFrame &frame, std::vector<std::vector<float>> &out) {
  int inputs = frame.ch_layout.nb_channels;
  const int frames = frame.nb_samples;
  // Frames without channels, samples or a rate add nothing and leave the stages as they were.
  if (inputs < 1 || frames < 1 || frame.sample_rate < 1) {
    return;
  }
  std::vector<const float *> planes;
  // Planar float is used in place: these pointers lead into the frame and are not needed after
  // this call.
  if (frame.format == AV_SAMPLE_FMT_FLTP && !downmixes(frame)) {
    for (int c = 0; c < inputs; ++c) {
      planes.push_back(reinterpret_cast<const float *>(frame.extended_data[c]));
    }
  } else {
    // Format conversion, and between speaker layouts FFmpeg's standard downmix or upmix.
    inputs = convertFormat(frame);
    for (int c = 0; c < inputs; ++c) {
      planes.push_back(floatPlanes_[static_cast<std::size_t>(c)].data());
    }
  }
  std::vector<const float *> mapped;
  if (inputs == outputChannels_) {
    mapped = planes;
  } else {
    ensurePlanes(mappedPlanes_, outputChannels_, frames);
    std::vector<float *> target = pointers(mappedPlanes_);
    // The mix's sums leave here unscaled; without a mix, mapChannels averages. One-channel input
    // took the branch above and is not measured.
    if (outputChannels_ == 1 && mix_ != nullptr) {
      mix_->add(planes.data(), inputs, frames, target[0]);
    } else {
      mapChannels(planes.data(), inputs, frames, target.data(), outputChannels_);
    }
    mapped.assign(target.begin(), target.end());
  }
  resample(mapped.data(), frames, frame.sample_rate, out);
}

void Converter::resample(const float *const *planes, int frames, int inputRate,
                         std::vector<std::vector<float>> &out) {
  // The shortcut needs equal rates and no resampler: once an earlier rate has made one, its
  // held-back samples must come out before these, which the flush below takes care of.
  if (inputRate == outputRate_ && !resampler_) {
    for (int c = 0; c < outputChannels_; ++c) {
      out[static_cast<std::size_t>(c)].insert(out[static_cast<std::size_t>(c)].end(), planes[c],
                                              planes[c] + frames);
    }
    return;
  }
  if (!resampler_ || resamplerRate_ != inputRate) {
    // Empties the old resampler into `out` before the new one starts, so samples stay in time
    // order, and zeroes the counters that belong to it.
    flush(out);
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, outputChannels_);
    SwrContext *raw = nullptr;
    const int made = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, outputRate_, &layout,
                                         AV_SAMPLE_FMT_FLTP, inputRate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    check(made);
    ResamplerPtr resampler(raw);
    check(swr_init(resampler.get()));
    resampler_ = std::move(resampler);
    resamplerRate_ = inputRate;
  }
  resamplerInput_ += frames;
  resamplerOutput_ += resampleInto(planes, frames, out);
}

int Converter::resampleInto(const float *const *planes, int frames,
                            std::vector<std::vector<float>> &out) {
  // An upper bound on what the call can give, counting samples still held inside, so the buffers
  // are long enough; `produced` is the real number.
  const int capacity = std::max(check(swr_get_out_samples(resampler_.get(), frames)), 0);
  if (capacity == 0 && planes == nullptr) {
    return 0; // drained
  }
  ensurePlanes(resampledPlanes_, outputChannels_, capacity);
  std::vector<float *> target = pointers(resampledPlanes_);
  const int produced = check(swr_convert(
      resampler_.get(), reinterpret_cast<std::uint8_t **>(target.data()), capacity,
      reinterpret_cast<const std::uint8_t **>(const_cast<const float **>(planes)), frames));
  for (int c = 0; c < outputChannels_; ++c) {
    auto &channel = out[static_cast<std::size_t>(c)];
    channel.insert(channel.end(), target[static_cast<std::size_t>(c)],
                   target[static_cast<std::size_t>(c)] + produced);
  }
  return produced;
}

void Converter::flush(std::vector<std::vector<float>> &out) {
  if (!resampler_) {
    return;
  }
  // The resampler gives nothing for an input shorter than its filter: such an input is followed
  // by silence, and what comes out is cut to the input's length at the output rate.
  const std::int64_t expected =
      (resamplerInput_ * outputRate_ + resamplerRate_ / 2) / std::max(resamplerRate_, 1);
  // For 1000 frames from 48000 to 16000 Hz, `expected` is (16000000 + 24000) / 48000 = 333, and
  // 3096 frames of silence bring the input to 4096.
  const bool padded = resamplerInput_ < kShortInputFrames;
  if (padded) {
    const auto silence = static_cast<std::size_t>(kShortInputFrames - resamplerInput_);
    std::vector<std::vector<float>> quiet(static_cast<std::size_t>(outputChannels_),
                                          std::vector<float>(silence, 0.0f));
    std::vector<const float *> planes;
    for (const auto &plane : quiet) {
      planes.push_back(plane.data());
    }
    resamplerOutput_ += resampleInto(planes.data(), static_cast<int>(silence), out);
  }
  // One call need not empty the resampler, so it is drained until a call gives nothing.
  for (;;) {
    const int produced = resampleInto(nullptr, 0, out);
    if (produced <= 0) {
      break;
    }
    resamplerOutput_ += produced;
  }
  // The excess comes from the added silence and is cut from the end of the channels. Longer inputs
  // keep everything the drain gave.
  if (padded && resamplerOutput_ > expected) {
    const auto excess = static_cast<std::size_t>(resamplerOutput_ - expected);
    for (auto &channel : out) {
      // The min keeps the unsigned size from wrapping when a channel holds fewer samples than the
      // excess.
      channel.resize(channel.size() - std::min(excess, channel.size()));
    }
  }
  // With the resampler gone, later frames at the output rate take the direct path again and a
  // second flush does nothing.
  resampler_.reset();
  resamplerRate_ = 0;
  resamplerInput_ = 0;
  resamplerOutput_ = 0;
}

} // namespace vkl::ffmpeg
