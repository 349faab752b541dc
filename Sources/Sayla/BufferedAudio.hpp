#pragma once

#include "Sayla/Recovery.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vkl::sayla {

class AudioStream;

// The part of a recording the transcription still needs: samples from the earliest window not
// yet transcribed up to as far as the stream has been read. One user at a time.
class BufferedAudio {
public:
  // Reads from `stream`, at least `minimumRead` samples per read.
  BufferedAudio(AudioStream &stream, std::int64_t minimumRead);

  // The absolute sample after the last one read.
  std::int64_t end() const { return start_ + static_cast<std::int64_t>(samples_.size()); }
  // Whether the last read found the stream used up.
  bool exhausted() const { return exhausted_; }

  // Reads while fewer than `sample` samples were read, stopping once the stream is used up.
  // Stream errors pass through.
  void readUpTo(std::int64_t sample);
  // Reads while fewer than `sample` samples were read, asking the stream again even when an
  // earlier read found it used up; exhausted() tells whether this read did. Stream errors pass
  // through.
  void readThrough(std::int64_t sample);

  // Forgets the samples before absolute sample `before` (none before what is held, none past
  // the end).
  void release(std::int64_t before);

  // The samples held, from absolute sample start(), with no window starts.
  RoundAudio round() const { return RoundAudio{samples_, start_, {}}; }
  // The absolute samples [start, start + length) cut at the end.
  std::span<const float> window(std::int64_t start, std::int64_t length) const {
    return round().slice(start, start + length);
  }
  // The absolute sample the held samples begin at.
  std::int64_t start() const { return start_; }
  // The held samples, from start() on.
  const std::vector<float> &samples() const { return samples_; }

private:
  std::int64_t readAtLeast(std::int64_t wanted);

  AudioStream &stream_;
  std::int64_t minimumRead_;
  std::vector<float> samples_;
  std::int64_t start_ = 0;
  bool exhausted_ = false;
};

} // namespace vkl::sayla
