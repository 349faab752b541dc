#pragma once

#include "Sayla/Assets.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace vkl::sayla {

// Failed recovery attempts in a row after which the pass stays off for the transcription.
inline constexpr std::int64_t kRecoveryMissLimit = 8;
// A token-free stretch longer than this (seconds) may be dropped speech.
inline constexpr double kDroppedGapSeconds = 2.5;
// Sampled mean square above which a window holds speech.
inline constexpr float kSpeechLoudness = 1e-5f;
// A window without tokens is decoded again with this share of its samples.
inline constexpr double kShortenedWindowShare = 0.93;

// The mean of x² over the slice's first sample and every 16th after it; 0 for an empty slice.
float loudness(std::span<const float> samples);
// loudness > 1e-5.
bool holdsSpeech(std::span<const float> samples);

// The widest stretch of encoder frames without a token, given the tokens' frames in emission
// order and the window's valid frame count: the first of equally wide gaps, the trailing gap
// (last token to `upTo`) only when strictly wider; (0, upTo) without tokens.
std::pair<std::int64_t, std::int64_t> widestSilence(std::span<const std::int64_t> frames,
                                                    std::int64_t upTo);

// The decoder's per-window lists of one round (index = window within the round).
struct RoundLists {
  std::vector<std::vector<std::int64_t>> tokens, frames, ends;
};

// A window's second decode, spliced on after its own words.
struct SecondDecode {
  std::vector<std::int64_t> tokens, frames, ends;
  std::int64_t start = 0; // absolute start sample of the second window
};

// The samples of one round as the pipeline holds them: `buffer` from absolute sample
// `bufferStart` on, and the absolute starts of the round's windows.
struct RoundAudio {
  std::span<const float> buffer;
  std::int64_t bufferStart = 0;
  std::vector<std::int64_t> starts;

  std::int64_t bufferedEnd() const {
    return bufferStart + static_cast<std::int64_t>(buffer.size());
  }
  // The absolute samples [from, to) cut at the buffered end.
  std::span<const float> slice(std::int64_t from, std::int64_t to) const;
};

// Whether window k (its start `starts[k]`) dropped audible speech: no tokens yet sound, or a
// token-free gap longer than 2.5 s louder than a quarter of the whole window.
bool missedSpeech(const Configuration &configuration, const RoundAudio &audio, std::size_t k,
                  std::span<const std::int64_t> frames, std::int64_t valid);

// The second window of a selected window, as [start, end) absolute samples: from the quietest
// 20 ms step within a second before to half a second after the gap's start (with tokens), or the
// same start with 93 % of the samples (without).
std::pair<std::int64_t, std::int64_t> secondWindow(const Configuration &configuration,
                                                   const RoundAudio &audio, std::size_t k,
                                                   std::span<const std::int64_t> frames,
                                                   std::int64_t valid);

// Encodes one window's samples to its projections at the pointer (slot 0, calling thread).
using EncodeOne = std::function<void(std::span<const float> window, Half *into)>;
// Decodes every window of a projections block with all windows ready (calling thread).
using DecodeAll = std::function<void(const Half *projections,
                                     const std::vector<std::int64_t> &valids, RoundLists &lists)>;

// The recovery pass over a decoded round. Does nothing once `missCount` reached the limit.
// Selected windows are encoded and decoded again; a window that had no tokens takes the new
// lists in place, one with tokens gets an entry in the returned map (by window index) to splice
// on after its own words. `missCount` is reset by a success and grows by a miss. Encode and decode
// errors pass through.
std::map<std::size_t, SecondDecode>
recoverDroppedSpeech(const Configuration &configuration, const RoundAudio &audio, RoundLists &lists,
                     const std::vector<std::int64_t> &valids, std::int64_t &missCount,
                     const EncodeOne &encode, const DecodeAll &decode);

} // namespace vkl::sayla
