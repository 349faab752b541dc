/*
 * Finds windows whose decode seems to have skipped audible speech and decodes them a second time.
 * missedSpeech() selects windows by comparing token-free stretches with loudness, secondWindow()
 * picks where each retry starts, and recoverDroppedSpeech() runs the caller's encode and decode
 * over the selection and merges the result. Token frames count from a window's start, while audio
 * positions are absolute samples, so each step converts between the two. The caller keeps the miss
 * counter between rounds.
 */
#include "Sayla/Recovery.hpp"

#include "Sayla/WindowEncoding.hpp"

#include <algorithm>
#include <limits>

namespace vkl::sayla {
namespace {

// Loudness is measured on every 16th sample only.
constexpr std::size_t kLoudnessStride = 16;
// The gap must be louder than this share of the whole window.
constexpr float kGapLoudShare = 0.25f;
constexpr double kStepSeconds = 0.02;

// With a hop of 160 samples at 16000 Hz, one mel frame lasts 10 ms, and an encoder frame lasts
// kMelFramesPerEncoderFrame times that.
double secondsPerFrame(const Configuration &c) {
  return static_cast<double>(kMelFramesPerEncoderFrame * c.hopLength) /
         static_cast<double>(c.sampleRate);
}

std::int64_t clampIndex(std::int64_t value, std::int64_t low, std::int64_t high) {
  return std::max(low, std::min(value, high));
}

} // namespace

// Both ends are clamped, the second to no less than the first, so an inverted or outlying range
// gives an empty span. With 500 samples from 1000 on, [900, 1200) yields the first 200 samples and
// [1600, 1700) yields none.
std::span<const float> RoundAudio::slice(std::int64_t from, std::int64_t to) const {
  const std::int64_t end = bufferedEnd();
  const std::int64_t a = clampIndex(from, bufferStart, end);
  const std::int64_t b = clampIndex(to, a, end);
  return buffer.subspan(static_cast<std::size_t>(a - bufferStart), static_cast<std::size_t>(b - a));
}

// The divisor is the number of samples visited, not the slice length: 33 samples are read at 0, 16
// and 32 and divided by 3.
float loudness(std::span<const float> samples) {
  if (samples.empty())
    return 0;
  float sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < samples.size(); i += kLoudnessStride) {
    sum += samples[i] * samples[i];
    ++count;
  }
  return sum / static_cast<float>(count);
}

bool holdsSpeech(std::span<const float> samples) { return loudness(samples) > kSpeechLoudness; }

// For frames {5, 20} and upTo 30 the gaps are 5, 15 and 10, so the result is (5, 20).
std::pair<std::int64_t, std::int64_t> widestSilence(std::span<const std::int64_t> frames,
                                                    std::int64_t upTo) {
  std::int64_t previous = 0;
  std::pair<std::int64_t, std::int64_t> best{0, 0};
  for (const std::int64_t frame : frames) {
    if (frame - previous > best.second - best.first)
      best = {previous, frame};
    // Taking the maximum keeps a frame that steps backwards from reopening a stretch already
    // passed.
    previous = std::max(previous, frame);
  }
  if (best.second - best.first < upTo - previous)
    return {previous, upTo};
  return best;
}

// A window without tokens is judged by absolute loudness, one with tokens by its widest gap
// relative to the whole window, so quiet recordings can qualify too.
bool missedSpeech(const Configuration &c, const RoundAudio &audio, std::size_t k,
                  std::span<const std::int64_t> frames, std::int64_t valid) {
  const std::int64_t a = audio.starts[k];
  const std::int64_t b = std::min(audio.bufferedEnd(), a + c.nSamples);
  const auto window = audio.slice(a, b);
  if (frames.empty())
    return holdsSpeech(window);
  const double spf = secondsPerFrame(c);
  const auto [gs, ge] = widestSilence(frames, valid);
  if (!(spf * static_cast<double>(ge - gs) > kDroppedGapSeconds))
    return false;
  const double rate = static_cast<double>(c.sampleRate);
  const std::int64_t o = a + static_cast<std::int64_t>(spf * static_cast<double>(gs) * rate);
  const std::int64_t t =
      std::min(a + static_cast<std::int64_t>(spf * static_cast<double>(ge) * rate), b);
  // The gap may lie beyond the buffered samples, which leaves nothing to measure.
  if (o >= t)
    return false;
  return loudness(window) * kGapLoudShare < loudness(audio.slice(o, t));
}

std::pair<std::int64_t, std::int64_t> secondWindow(const Configuration &c, const RoundAudio &audio,
                                                   std::size_t k,
                                                   std::span<const std::int64_t> frames,
                                                   std::int64_t valid) {
  const std::int64_t a = audio.starts[k];
  const std::int64_t bufferedEnd = audio.bufferedEnd();
  const double rate = static_cast<double>(c.sampleRate);
  if (frames.empty()) {
    // The start stays the same and only the end moves: 100000 buffered samples become about 93000.
    const std::int64_t end0 = std::min(bufferedEnd, a + c.nSamples);
    return {a,
            a + static_cast<std::int64_t>(static_cast<double>(end0 - a) * kShortenedWindowShare)};
  }
  // At 16000 Hz a step is 320 samples. The minimum of 1 keeps the search loop advancing at very
  // low rates.
  const std::int64_t step =
      std::max<std::int64_t>(static_cast<std::int64_t>(rate * kStepSeconds), 1);
  const auto gs = widestSilence(frames, valid).first;
  const std::int64_t h =
      a + static_cast<std::int64_t>(rate * (secondsPerFrame(c) * static_cast<double>(gs)));
  // For a gap starting at sample 50000 at 16000 Hz, the search covers 34000 to 58000, unless the
  // window's start or the buffered end narrows it.
  const std::int64_t lo = std::max(a, h - c.sampleRate);
  const std::int64_t hi = std::min(h + c.sampleRate / 2, bufferedEnd - step);
  std::int64_t start = h;
  if (lo >= hi) {
    start = std::max(a, std::min(bufferedEnd - 1, h));
  } else {
    float best = std::numeric_limits<float>::max();
    // Steps are equally long, so plain sums compare like means. The strict comparison keeps the
    // earliest of equally quiet steps, and the window starts at the step's middle: step 34000
    // gives 34160. If no whole step fits, the gap's start stands.
    for (std::int64_t s0 = lo; s0 + step <= hi; s0 += step) {
      float sum = 0;
      for (const float x : audio.slice(s0, s0 + step))
        sum += x * x;
      if (sum < best) {
        start = s0 + step / 2;
        best = sum;
      }
    }
  }
  return {start, std::min(bufferedEnd, start + c.nSamples)};
}

// Index i runs over the selection and k = selected[i] over the round; windows, secondValids and
// second all use i. The second windows are computed before any list is replaced, because their
// position depends on the first decode's frames.
std::map<std::size_t, SecondDecode>
recoverDroppedSpeech(const Configuration &c, const RoundAudio &audio, RoundLists &lists,
                     const std::vector<std::int64_t> &valids, std::int64_t &missCount,
                     const EncodeOne &encode, const DecodeAll &decode) {
  std::map<std::size_t, SecondDecode> seconds;
  if (missCount >= kRecoveryMissLimit)
    return seconds;
  std::vector<std::size_t> selected;
  for (std::size_t k = 0; k < valids.size(); ++k)
    if (missedSpeech(c, audio, k, lists.frames[k], valids[k]))
      selected.push_back(k);
  if (selected.empty())
    return seconds;

  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  std::vector<std::int64_t> secondValids;
  for (const std::size_t k : selected) {
    windows.push_back(secondWindow(c, audio, k, lists.frames[k], valids[k]));
    secondValids.push_back(validEncoderFrames(windows.back().second - windows.back().first, c));
  }

  // Window i's projections start at i * block, the window-major layout that the decode expects.
  const std::size_t block = static_cast<std::size_t>(c.encFrames * c.jointHidden);
  std::vector<Half> projections(selected.size() * block, Half{0});
  for (std::size_t i = 0; i < selected.size(); ++i)
    encode(audio.slice(windows[i].first, windows[i].second), projections.data() + i * block);
  RoundLists second;
  second.tokens.resize(selected.size());
  second.frames.resize(selected.size());
  second.ends.resize(selected.size());
  decode(projections.data(), secondValids, second);

  const double spf = secondsPerFrame(c);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const std::size_t k = selected[i];
    // A window without tokens was retried from its own start, so the new frames count from the
    // same sample and can replace the lists directly. Otherwise the start has moved and must
    // travel with the lists.
    if (!lists.tokens[k].empty()) {
      seconds[k] = {second.tokens[i], second.frames[i], second.ends[i], windows[i].first};
    } else {
      lists.tokens[k] = second.tokens[i];
      lists.frames[k] = second.frames[i];
      lists.ends[k] = second.ends[i];
    }
  }
  for (std::size_t i = 0; i < selected.size(); ++i) {
    // A retry succeeds when it has tokens and the last one lies within 2.5 s of the valid end.
    // Outcomes apply in window order, so miss, hit, miss leaves a count of 1. The limit is tested
    // on entry alone, so one round can carry the count past it.
    const bool found =
        !second.tokens[i].empty() &&
        spf * static_cast<double>(secondValids[i] - second.frames[i].back()) <= kDroppedGapSeconds;
    missCount = found ? 0 : missCount + 1;
  }
  return seconds;
}

} // namespace vkl::sayla
