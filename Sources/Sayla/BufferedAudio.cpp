/*
 * Keeps a sliding window of a stream's samples under absolute positions, appending at the end as
 * reads demand and dropping from the front on release.
 */
#include "Sayla/BufferedAudio.hpp"

#include "Sayla/AudioStream.hpp"

#include <algorithm>

namespace vkl::sayla {

BufferedAudio::BufferedAudio(AudioStream &stream, std::int64_t minimumRead)
    : stream_(stream), minimumRead_(minimumRead) {}

std::int64_t BufferedAudio::readAtLeast(std::int64_t wanted) {
  return stream_.read(std::max(wanted, minimumRead_), samples_);
}

void BufferedAudio::readUpTo(std::int64_t sample) {
  // Once set, exhausted_ stops further reads here; only readThrough asks the stream again.
  while (end() < sample && !exhausted_)
    exhausted_ = readAtLeast(sample - end()) == 0;
}

void BufferedAudio::readThrough(std::int64_t sample) {
  while (end() < sample) {
    if (readAtLeast(sample - end()) == 0) {
      exhausted_ = true;
      return;
    }
    exhausted_ = false;
  }
}

void BufferedAudio::release(std::int64_t before) {
  const std::int64_t drop =
      std::clamp<std::int64_t>(before - start_, 0, static_cast<std::int64_t>(samples_.size()));
  if (drop > 0) {
    // Moves the held samples to new storage, so earlier spans become invalid. With start_ 100,
    // releasing before 120 drops 20.
    samples_ = std::vector<float>(samples_.begin() + drop, samples_.end());
    start_ += drop;
  }
}

} // namespace vkl::sayla
