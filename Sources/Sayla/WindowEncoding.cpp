/*
 * Prepares the model inputs of audio windows, encodes them, and runs a round of encodes over a
 * limited number of slots. encodeWindow writes samples and masks into a slot's buffers, runs the
 * engine there and copies the result out, so the slot must stay with one window throughout.
 * encodeRound lends a slot to each running window, takes it back on completion and announces
 * finished windows in order. When it uses threads, its bookkeeping stays on the calling thread and
 * needs no lock.
 */
#include "Sayla/WindowEncoding.hpp"

#include "MLRuntime/Float16.hpp"
#include "PlatformSupport/TaskGroup.hpp"
#include "Sayla/CoreMLEngine.hpp"
#include "Sayla/PipelineBuffers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

namespace vkl::sayla {

std::int64_t validEncoderFrames(std::int64_t sampleCount, const Configuration &configuration) {
  const std::int64_t m =
      std::min(sampleCount / configuration.hopLength + 1, configuration.validFrames);
  // Adding 7 before the integer division rounds up: m = 9 gives 16 / 8 = 2 frames. Below 2 the
  // numerator is 8, so even an empty window yields one frame.
  return std::min((m < 2 ? 8 : m + 7) / kMelFramesPerEncoderFrame, configuration.encFrames);
}

std::int64_t openMelFrames(std::int64_t sampleCount, const Configuration &configuration) {
  return std::max<std::int64_t>(
      1, std::min(sampleCount / configuration.hopLength + 1, configuration.validFrames));
}

std::int64_t openEncoderFrames(std::int64_t sampleCount, const Configuration &configuration) {
  const std::int64_t span = kMelFramesPerEncoderFrame * configuration.hopLength;
  // Rounds up by whole spans. With a hop of 160 the span is 1280 samples: 1280 samples open 1
  // frame and 1281 open 2, before the limit of encFrames.
  const std::int64_t frames = sampleCount <= 0 ? 0 : (sampleCount + span - 1) / span;
  return std::max<std::int64_t>(1, std::min(frames, configuration.encFrames));
}

void frameRows(std::span<const float> window, const Configuration &c, Half *rows) {
  const std::int64_t hop = c.hopLength;
  const auto count = static_cast<std::int64_t>(window.size());
  const std::int64_t pad = c.nFFT / 2;
  const std::int64_t limit = std::min(c.nRows * hop, c.nPaddedSamples);
  // Bounds the positions copied from the window by the output size, the samples present and
  // nSamples, so the index p - pad stays inside the window.
  const std::int64_t inWindow = std::min({limit, pad + count, pad + c.nSamples});
  // Stays 0 for a short window, which leaves the decay empty and everything after its last sample
  // zero.
  const float last = count == c.nSamples && count > 0 ? window.back() : 0.0f;
  // The decay past a full window's end, position by position: last × preemph^k, each power
  // taken on its own (a running product drifts from it).
  const std::int64_t decayFrom = pad + c.nSamples;
  std::vector<float> decay;
  if (last != 0.0f)
    for (std::int64_t p = decayFrom; p < limit; ++p)
      decay.push_back(last * std::pow(c.preemph, static_cast<float>(p - decayFrom + 1)));
  // Block by block, so the half-precision row is written in order.
  for (std::int64_t block = 0; block < hop; ++block) {
    Half *out = rows + c.nRows * block;
    for (std::int64_t row = 0; row < c.nRows; ++row) {
      // Walks the padded signal in strides of one hop: with a hop of 160, block 3 takes positions
      // 3, 163, 323 and so on, one per row.
      const std::int64_t p = row * hop + block;
      float value = 0.0f;
      if (p >= pad && p < inWindow)
        value = window[static_cast<std::size_t>(p - pad)];
      else if (p >= decayFrom && p < limit && !decay.empty())
        value = decay[static_cast<std::size_t>(p - decayFrom)];
      out[row] = value != 0.0f ? mlrt::floatToHalf(value) : Half{0};
    }
  }
}

void writeMasks(std::int64_t sampleCount, const Configuration &c, Half *melMask, Half *keyBias) {
  const std::int64_t mel = openMelFrames(sampleCount, c);
  std::fill_n(melMask, c.validFrames, Half{0});
  std::fill_n(melMask, std::min(mel, c.validFrames), kOpenMelMask);
  const std::int64_t enc = openEncoderFrames(sampleCount, c);
  // Closes every frame first and then reopens the leading ones, so no value of the slot's previous
  // window remains.
  std::fill_n(keyBias, c.encFrames, kClosedKeyBias);
  std::fill_n(keyBias, std::min(enc, c.encFrames), Half{0});
}

void encodeWindow(const CoreMLEngine &engine, const PipelineBuffers &buffers,
                  const Configuration &c, std::size_t slot, std::span<const float> window,
                  Half *into) {
  const auto &frontend = buffers.slots.at(slot);
  frameRows(window, c, frontend.rows.ptr);
  writeMasks(static_cast<std::int64_t>(window.size()), c, frontend.melMask.ptr,
             frontend.keyBias.ptr);
  engine.encode(slot);
  const std::size_t values = static_cast<std::size_t>(c.encFrames * c.jointHidden);
  // The caller may pass the slot's own output as the destination; the copy is then skipped, since
  // memcpy must not get overlapping ranges.
  if (into != frontend.encOut.ptr)
    std::memcpy(into, frontend.encOut.ptr, values * sizeof(Half));
}

void encodeRound(std::int64_t count, std::int64_t depth,
                 const std::function<void(std::int64_t, std::size_t)> &encodeOne,
                 const std::function<void(std::int64_t)> &announce) {
  // No more slots than windows are ever needed. A count of 0 also takes the sequential branch and
  // returns without a call.
  depth = std::min(depth, count);
  if (depth <= 1) {
    for (std::int64_t k = 0; k < count; ++k) {
      encodeOne(k, 0);
      announce(k);
    }
    return;
  }

  // The windows are encoded on the group's threads; the slots, and the announcements in window
  // order, are kept here on the calling thread from the group's completions.
  TaskGroup group(static_cast<std::size_t>(depth));
  std::vector<std::size_t> freeSlots; // a stack: the last entry is on top
  for (std::int64_t s = 0; s < depth; ++s)
    freeSlots.push_back(static_cast<std::size_t>(s));
  // A completion carries only the window index as its key, so the slot it held is looked up here.
  std::vector<std::size_t> slotOf(static_cast<std::size_t>(count));
  std::vector<bool> encoded(static_cast<std::size_t>(count), false);
  std::int64_t nextToStart = 0, nextToAnnounce = 0, running = 0;
  std::exception_ptr failure; // of a start or an announcement; the group keeps an encoding's

  const auto startMore = [&] {
    while (!group.isCancelled() && nextToStart < count && !freeSlots.empty()) {
      const std::size_t slot = freeSlots.back();
      const std::int64_t window = nextToStart;
      try {
        if (!group.spawnReporting(
                window, [&encodeOne, window, slot](std::stop_token) { encodeOne(window, slot); }))
          return;
      } catch (...) {
        // Slot and counters change only after a successful spawn, so a throw here leaves them
        // matching the encodes that really run.
        failure = std::current_exception();
        group.cancel();
        return;
      }
      slotOf[static_cast<std::size_t>(window)] = slot;
      freeSlots.pop_back();
      ++nextToStart;
      ++running;
    }
  };

  startMore();
  while (running > 0) {
    const TaskGroup::Completion done = group.nextCompletion();
    --running;
    // The slot is free again whether the encode returned or failed, because its task has ended
    // either way.
    freeSlots.push_back(slotOf[static_cast<std::size_t>(done.key)]);
    if (done.outcome != TaskGroup::Outcome::returned)
      continue;
    encoded[static_cast<std::size_t>(done.key)] = true;
    try {
      // If windows 1 and 2 finish before 0, nothing is announced until 0 completes; then 0, 1 and
      // 2 follow in one go.
      while (!group.isCancelled() && nextToAnnounce < count &&
             encoded[static_cast<std::size_t>(nextToAnnounce)])
        announce(nextToAnnounce++);
    } catch (...) {
      failure = std::current_exception();
      group.cancel();
    }
    // After a cancellation this starts nothing, so the loop only drains the encodes still running.
    startMore();
  }
  // A start or an announcement is only tried while no encode has failed, so its failure came
  // first when there is one.
  try {
    group.wait();
  } catch (...) {
    if (!failure)
      throw;
  }
  if (failure)
    std::rethrow_exception(failure);
}

} // namespace vkl::sayla
