/*
 * Builds a Model from its assets and refuses an inconsistent sidecar before the model can be used.
 * The constructor decodes the sidecar, checks its identity and sizes, has `checkWindows` test
 * every window, then builds the front end, decision and clock, and lets `buildVoice` add the voice
 * parts when there is a "voice" block. The order matters: later steps divide by and allocate from
 * values that earlier ones have checked, and the sessions are moved out of the assets only after
 * the last lookup in them.
 */
#include "Dorvik/Model.hpp"

#include "AudioIO/RateText.hpp"
#include "Dorvik/DorvikError.hpp"

#include <algorithm>
#include <cmath>

namespace vkl::dorvik {
namespace {

// The most values one graph buffer of a window may hold.
constexpr std::int64_t kMaxBufferValues = std::int64_t{1} << 28;
// The solo minimum is rounded to this many frames at most.
constexpr double kMaxSoloFrames = 2147483648.0; // 2^31

std::string number(std::int64_t value) { return std::to_string(value); }

// A seconds value as messages print it: shortest round trip, whole numbers with ".0".
std::string seconds(double value) { return rateText(value); }

// None on overflow, so sidecar values of any size can be multiplied before they are known to be
// sensible.
std::optional<std::int64_t> product(std::int64_t a, std::int64_t b) {
  std::int64_t result;
  if (__builtin_mul_overflow(a, b, &result))
    return std::nullopt;
  return result;
}

// 2 × value in decimal, also where the product passes 64 bits.
std::string doubled(std::int64_t value) {
  // Widening before the multiplication also makes the negation below fit, even for twice the
  // smallest 64-bit value. The do-while writes one digit for zero.
  const __int128 twice = static_cast<__int128>(value) * 2;
  auto magnitude = static_cast<unsigned __int128>(twice < 0 ? -twice : twice);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return (twice < 0 ? "-" : "") + digits;
}

// Only the upper bound is tested: a zero or negative product passes, so callers need their own
// checks for positive sizes.
bool fitsBuffer(std::int64_t a, std::int64_t b) {
  const std::optional<std::int64_t> values = product(a, b);
  return values && *values <= kMaxBufferValues;
}

Frontend::Geometry geometryOf(std::int64_t sampleRate, const Meta::FrontendInfo &f) {
  // Filled by position: the order must follow Frontend::Geometry.
  return {sampleRate, f.frameSamples, f.shiftSamples, f.nFFT,
          f.nMels,    f.preemphasis,  f.scale,        f.logFloor};
}

void requireSession(const SessionMap &sessions, const std::string &compiled) {
  if (!sessions.contains(Model::nameOf(compiled)))
    throw DorvikError::invalidModel("no session for " + compiled);
}

} // namespace

std::string Model::nameOf(std::string_view path) {
  std::string_view last;
  std::size_t at = 0;
  // Empty pieces never replace `last`, so trailing or doubled slashes do no harm: "a/b.c/" ends
  // with "b.c" and gives "b". A missing slash counts as one at the end of the path, which also
  // ends the loop.
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at)
      last = path.substr(at, slash - at);
    at = slash + 1;
  }
  return std::string(last.substr(0, last.find('.')));
}

void Model::checkWindows(const ModelAssets &assets) const {
  const Meta &m = meta_;
  for (const Meta::WindowInfo &w : m.windows) {
    const std::string name = "the " + seconds(w.seconds) + " s window";
    // With low 600 and a downsample of 10 the window must have exactly 6000 frames; an overflowing
    // product is refused like a wrong one.
    const std::optional<std::int64_t> stepped = product(w.low, m.frames.downsample);
    if (!stepped || *stepped != w.frames)
      throw DorvikError::invalidModel(name + " is not a whole number of " +
                                      number(m.frames.downsample) + "-frame steps");
    std::int64_t covered = 0;
    bool overflow = false;
    for (std::int64_t chunk : w.chunks)
      overflow = overflow || __builtin_add_overflow(covered, chunk, &covered);
    // The queries graph takes one input per chunk and one more, so 3 chunks need 4 inputs.
    if (overflow || covered != w.frames || w.queries.inputs.size() != w.chunks.size() + 1)
      throw DorvikError::invalidModel(name + "'s chunks do not cover it");
    requireSession(assets.sessions, w.encoder.compiled);
    requireSession(assets.sessions, w.queries.compiled);
    // Beyond this point the rules keep the piece analysis from dividing by zero, reading past
    // a graph's outputs or allocating without bound.
    if (w.frames < 1 || w.low < 1)
      throw DorvikError::invalidModel(name + " is shorter than one frame");
    // The sum alone does not rule this out: chunks of 7000 and −1000 also cover 6000 frames.
    if (std::any_of(w.chunks.begin(), w.chunks.end(), [](std::int64_t c) { return c < 1; }))
      throw DorvikError::invalidModel(name + " has a chunk shorter than one frame");
    if (w.encoder.inputs.empty())
      throw DorvikError::invalidModel(name + "'s encoder names no input");
    if (w.encoder.outputs.size() < 2)
      throw DorvikError::invalidModel(name + "'s encoder names fewer than 2 outputs");
    if (w.queries.outputs.size() < 2)
      throw DorvikError::invalidModel(name + "'s queries graph names fewer than 2 outputs");
    // `frames` is at least 1 by now, and the constructor has checked `dim` and `queries` before
    // calling.
    if (!fitsBuffer(w.frames, m.frontend.nMels) || !fitsBuffer(w.frames, m.model.dim) ||
        !fitsBuffer(w.frames, m.model.queries))
      throw DorvikError::invalidModel(name + " needs more than 2^28 values");
  }
}

Model::Model(ModelAssets assets) : meta_(Meta::decode(assets.metaJSON)) {
  const Meta &m = meta_;
  if (m.model.id != "dorvik")
    throw DorvikError::invalidModel("the sidecar describes " + m.model.id);
  if (m.schema != 2 || m.model.architecture != "eend_m2f")
    throw DorvikError::invalidModel("the sidecar is schema " + number(m.schema) + " for " +
                                    m.model.architecture);
  if (m.windows.empty())
    throw DorvikError::invalidModel("the sidecar traces no window");
  if (m.model.dim < 1)
    throw DorvikError::invalidModel("the model's width of " + number(m.model.dim) + " is below 1");
  if (m.model.queries < 1)
    throw DorvikError::invalidModel("the model's " + number(m.model.queries) +
                                    " queries are fewer than 1");
  // Runs on the sidecar's own order, so with several bad windows the first one listed is reported.
  checkWindows(assets);
  // A copy is sorted, which leaves `meta()` with the windows as written.
  windows_ = m.windows;
  std::stable_sort(
      windows_.begin(), windows_.end(),
      [](const Meta::WindowInfo &a, const Meta::WindowInfo &b) { return a.frames < b.frames; });
  // Turn times come from these; NaN would break the sorts of the result.
  if (!std::isfinite(m.frames.stepSeconds) || !(m.frames.stepSeconds > 0))
    throw DorvikError::invalidModel("the frame step of " + seconds(m.frames.stepSeconds) +
                                    " s is not a positive time");
  if (!std::isfinite(m.frames.firstCentreSeconds))
    throw DorvikError::invalidModel("the first frame centre of " +
                                    seconds(m.frames.firstCentreSeconds) + " s is not a time");
  frontend_.emplace(geometryOf(m.audio.sampleRate, m.frontend), assets.melBanks);
  decision_ = {m.decision.presenceThreshold, m.decision.maskThreshold, m.decision.rule,
               m.decision.pool};
  clock_ = {m.frames.stepSeconds, m.frames.firstCentreSeconds};
  // Must follow the frame step check, since `buildVoice` divides by the step, and precede the move
  // below, since it looks up a session.
  if (m.voice)
    buildVoice(assets);
  sessions_ = std::move(assets.sessions);
}

void Model::buildVoice(const ModelAssets &assets) {
  const Meta::VoiceInfo &voice = *meta_.voice;
  // The solo minimum is read from the join further down, so its presence is settled first.
  if (!meta_.join)
    throw DorvikError::invalidModel("a voice graph without a join");
  // Comes before the remainders below, which would otherwise divide by zero.
  if (voice.melFramesPerColumn < 1)
    throw DorvikError::invalidModel("the voice window's columns of " +
                                    number(voice.melFramesPerColumn) +
                                    " frames are shorter than one frame");
  // Both lengths must be multiples: with 8 frames per column, a window of 3000 is 375 columns and
  // a margin of 200 is 25.
  if (voice.melFrames % voice.melFramesPerColumn != 0 ||
      voice.marginMelFrames % voice.melFramesPerColumn != 0)
    throw DorvikError::invalidModel("the voice window is not whole columns");
  // The window plan advances by mel_frames − 2 × margin frames.
  if (voice.marginMelFrames < 0)
    throw DorvikError::invalidModel("the voice window's margin of " +
                                    number(voice.marginMelFrames) + " frames is negative");
  // A window of 3000 frames with margins of 200 advances by 2600; one of 400 would advance by 0
  // and is refused.
  const std::optional<std::int64_t> margins = product(voice.marginMelFrames, 2);
  if (!margins || voice.melFrames <= *margins)
    throw DorvikError::invalidModel("the voice window of " + number(voice.melFrames) +
                                    " frames does not pass its two margins of " +
                                    number(voice.marginMelFrames));
  requireSession(assets.sessions, voice.compiled);
  if (voice.inputs.empty())
    throw DorvikError::invalidModel("the voice graph names no input");
  if (voice.outputs.empty())
    throw DorvikError::invalidModel("the voice graph names no output");
  if (!fitsBuffer(voice.melFrames, voice.frontend.nMels))
    throw DorvikError::invalidModel("the voice window needs more than 2^28 values");
  // The minimum in frames: 0.5 s at a step of 0.01 s is 50. The bound applies to the magnitude, so
  // a negative minimum within it passes.
  const double soloFrames = meta_.join->minSoloSeconds / meta_.frames.stepSeconds;
  if (!std::isfinite(soloFrames) || std::fabs(soloFrames) >= kMaxSoloFrames)
    throw DorvikError::invalidModel("the solo minimum of " + seconds(meta_.join->minSoloSeconds) +
                                    " s is no usable number of frames");
  voiceFrontend_.emplace(geometryOf(meta_.audio.sampleRate, voice.frontend), assets.voiceBanks);
  embedding_.emplace(assets.embedding);
  // The sidecar gives half the width that the message prints. Its value can be any 64-bit integer
  // here, so it goes through `doubled`.
  if (embedding_->out() != voice.embedding.dim || embedding_->columns() != voice.columnsDim)
    throw DorvikError::invalidModel("the embedding sidecar is " + number(embedding_->out()) +
                                    " x " + number(2 * embedding_->columns()) +
                                    ", the sidecar says " + number(voice.embedding.dim) + " x " +
                                    doubled(voice.columnsDim));
}

} // namespace vkl::dorvik
