/*
 * Picks the stretches of a recording to classify and turns each into a normalised log-mel matrix.
 * Construction checks the geometry, then the filter table against the transform, so the later
 * methods index and divide without checking again. A caller asks `windowOffsets` for start
 * positions, cuts the samples there and hands each cut to `features`. The two share only the
 * geometry: the choice runs on a loudness envelope from `modulationScores`, the features on the
 * transform and the per-band weight lists.
 */
#include "Tonkel/Frontend.hpp"

#include "AudioDSP/Window.hpp"
#include "AudioIO/Limits.hpp"
#include "Tonkel/TonkelError.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

namespace vkl::tonkel {
namespace {

constexpr std::size_t filterHeaderBytes = 8;
// Fewer envelope frames than this leave nothing to filter.
constexpr std::int64_t minModulationFrames = 9;
// Candidates quieter than this share of the loudest score 0.
constexpr double loudnessShare = 0.02;
// The envelope filters run at the frame rate of 16 kHz audio whatever the model's rate: that is
// how the model was tuned, so the constant stays literal.
constexpr double envelopeRateBase = 16000.0;
// Cutoffs of the two low-pass filters whose difference leaves the movement between them.
constexpr double fastCutoffHz = 8.0;
constexpr double slowCutoffHz = 2.0;
// The envelope reads one sample in four, so a frame needs at least `minHop` samples for its
// divisor to reach 1.
constexpr std::int64_t envelopeStride = 4;

// Assembled by shifts, so the value is the same whatever the host's byte order, and `bytes` needs
// no alignment.
std::uint32_t littleEndian32(const std::uint8_t *bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

TonkelError badGeometry(const std::string &what) { return TonkelError::invalidModel(what); }

void requireAtLeast(const char *name, std::int64_t value, std::int64_t least) {
  if (value < least)
    throw badGeometry(std::string(name) + " " + std::to_string(value) + " is below " +
                      std::to_string(least));
}

// For b = 1000 the quotient is 67108: a = 67108 passes, while 67109 would make 67,109,000 and is
// refused.
void requireProduct(const char *name, std::int64_t a, std::int64_t b) {
  // Both factors are at least 1 here, so the division cannot hide an overflow.
  if (a > Frontend::maxProduct / b)
    throw badGeometry(std::string(name) + " " + std::to_string(a) + " × " + std::to_string(b) +
                      " is above 2^26");
}

void requireFinite(const char *name, float value) {
  if (!std::isfinite(value))
    throw badGeometry(std::string(name) + " is not finite");
}

// Highest score first; a NaN score after every number, so the order is total.
bool scoresBefore(const Frontend::Candidate &a, const Frontend::Candidate &b) {
  const bool aIsNaN = std::isnan(a.score);
  const bool bIsNaN = std::isnan(b.score);
  if (aIsNaN || bIsNaN)
    return !aIsNaN && bIsNaN;
  return a.score > b.score;
}

} // namespace

void Frontend::requireUsable(const Geometry &g) {
  if (!isAcceptedSampleRate(static_cast<double>(g.sampleRate)))
    throw badGeometry("sample_rate " + std::to_string(g.sampleRate) + " is outside 1 Hz to 1 MHz");
  // The minimums come before the products, which divide by their second factor. The product limits
  // also keep `n_fft` and the hop small enough for the constructor's casts to int.
  requireAtLeast("n_fft", g.nFFT, 1);
  requireAtLeast("hop_length", g.hop, minHop);
  requireAtLeast("n_mels", g.mels, 1);
  requireAtLeast("frames", g.frames, 1);
  requireProduct("hop_length × frames:", g.hop, g.frames);
  requireProduct("n_mels × frames:", g.mels, g.frames);
  requireProduct("n_fft × bins:", g.nFFT, g.nFFT / 2 + 1);
  requireFinite("clamp_min", g.clampMin);
  requireFinite("floor_below_peak_db", g.floorDecades);
  requireFinite("affine add", g.affineAdd);
  requireFinite("affine divide", g.affineDivide);
  if (g.affineDivide == 0)
    throw badGeometry("affine divide is 0");
}

// The table is two little-endian 32-bit counts, rows then columns, followed by the floats row
// after row: 2 × 3 weights take 8 + 24 = 32 bytes, and any other length is refused.
std::pair<std::vector<float>, std::int64_t>
Frontend::parseFilters(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < filterHeaderBytes)
    throw TonkelError::invalidModel("mel filterbank is truncated");
  const std::uint64_t rows = littleEndian32(bytes.data());
  const std::uint64_t columns = littleEndian32(bytes.data() + 4);
  const std::uint64_t body = bytes.size() - filterHeaderBytes;
  // rows × columns fits 64 bits; four times it might not, so compare in floats.
  if (body % sizeof(float) != 0 || body / sizeof(float) != rows * columns)
    throw TonkelError::invalidModel("mel filterbank is truncated");
  // Sized only once the body is known to hold that many floats, so a false header cannot ask for
  // more memory than the table itself takes.
  std::vector<float> weights(static_cast<std::size_t>(rows * columns));
  const std::uint8_t *at = bytes.data() + filterHeaderBytes;
  for (float &weight : weights) {
    weight = std::bit_cast<float>(littleEndian32(at));
    at += sizeof(float);
  }
  return {std::move(weights), static_cast<std::int64_t>(columns)};
}

// The comma expression runs the check before `geometry_` is set, and `geometry_` is declared ahead
// of `stft_`, so no transform is built from a refused geometry. Reordering those members would
// lose this.
Frontend::Frontend(Geometry geometry, std::span<const std::uint8_t> filterTable)
    : geometry_((requireUsable(geometry), geometry)),
      stft_(static_cast<int>(geometry.nFFT), static_cast<int>(geometry.hop),
            Window::hann(static_cast<int>(geometry.nFFT), true), true) {
  auto [weights, columns] = parseFilters(filterTable);
  const std::int64_t transformBins = stft_.bins();
  if (columns != transformBins)
    throw TonkelError::invalidModel("mel filterbank has " + std::to_string(columns) +
                                    " bins, the transform produces " +
                                    std::to_string(transformBins));
  // The column count is settled by now, so this in effect compares the header's rows with `mels`.
  if (static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(geometry_.mels) !=
      weights.size())
    throw TonkelError::invalidModel("mel filterbank is the wrong size");
  filters_ = std::move(weights);
  bins_ = transformBins;
  bandWeights_.resize(static_cast<std::size_t>(geometry_.mels));
  for (std::int64_t band = 0; band < geometry_.mels; ++band)
    for (std::int64_t bin = 0; bin < bins_; ++bin)
      if (const float w = filters_[static_cast<std::size_t>(band * bins_ + bin)]; w != 0)
        bandWeights_[static_cast<std::size_t>(band)].emplace_back(static_cast<std::int32_t>(bin),
                                                                  w);
}

std::vector<float> Frontend::features(std::span<const float> samples) const {
  const auto length = static_cast<std::size_t>(windowLength());
  std::vector<float> window(length, 0.0f);
  std::copy_n(samples.begin(), std::min(samples.size(), length), window.begin());
  const Spectrogram spectrum = stft_.forward(window);

  const std::int64_t frames = geometry_.frames;
  // Frames the transform gives beyond the model's count are dropped.
  const std::int64_t used = std::min<std::int64_t>(spectrum.frames(), frames);
  std::vector<float> power(static_cast<std::size_t>(used * bins_));
  for (std::size_t i = 0; i < power.size(); ++i)
    power[i] = spectrum.re[i] * spectrum.re[i] + spectrum.im[i] * spectrum.im[i];

  std::vector<float> matrix(static_cast<std::size_t>(geometry_.mels * frames), 0.0f);
  // The peak spans all bands and frames of the window, so flooring has to wait for a second pass.
  float peak = std::numeric_limits<float>::lowest();
  for (std::int64_t band = 0; band < geometry_.mels; ++band) {
    const auto &weights = bandWeights_[static_cast<std::size_t>(band)];
    for (std::int64_t frame = 0; frame < used; ++frame) {
      const float *row = power.data() + frame * bins_;
      float p = 0;
      for (const auto &[bin, w] : weights)
        p += w * row[bin];
      const float v = std::log10(std::max(p, geometry_.clampMin));
      matrix[static_cast<std::size_t>(band * frames + frame)] = v;
      peak = std::max(peak, v);
    }
  }
  // In log10 units. With a peak of −1, `floorDecades` 8, add 4 and divide 4, the floor is −9, and
  // a value of −10 becomes (4 − 9) / 4 = −1.25.
  const float floor = peak - geometry_.floorDecades;
  for (float &v : matrix)
    v = (geometry_.affineAdd + std::max(v, floor)) / geometry_.affineDivide;
  return matrix;
}

// A first pass measures each frame's loudness, follows it with a fast and a slow low-pass filter
// and stores running sums. A second takes differences of those sums, so scoring a candidate costs
// the same however long its window is.
std::vector<Frontend::Candidate> Frontend::modulationScores(std::span<const float> samples,
                                                            std::int64_t hop, std::int64_t window,
                                                            std::int64_t step) {
  const std::vector<Candidate> single{Candidate{0, 0}};
  const auto n = static_cast<std::int64_t>(samples.size());
  if (hop < 1 || step < 1)
    return single;
  const std::int64_t frameCount = n / hop;
  if (frameCount < minModulationFrames)
    return single;

  const double q = static_cast<double>(hop / envelopeStride);
  // A hop of 160 gives 100 frames a second, a fast decay of about 0.605 and a slow one of about
  // 0.882.
  const double rate = envelopeRateBase / static_cast<double>(hop);
  const double fastDecay = std::exp(-2.0 * std::numbers::pi * fastCutoffHz / rate);
  const double slowDecay = std::exp(-2.0 * std::numbers::pi * slowCutoffHz / rate);
  // One entry more than there are frames: the sum over frames a to b − 1 is entry b minus entry a,
  // and entry 0 stays zero.
  const auto sums = static_cast<std::size_t>(frameCount + 1);
  std::vector<double> movement(sums, 0.0), deviation(sums, 0.0), energy(sums, 0.0);
  double fast = 0, slow = 0;
  for (std::int64_t i = 0; i < frameCount; ++i) {
    double s = 0;
    for (std::int64_t k = i * hop; k < (i + 1) * hop; k += envelopeStride) {
      const double x = samples[static_cast<std::size_t>(k)];
      s += x * x;
    }
    const double e = std::sqrt(s / q);
    // Both filters start at 0 and run on through the whole recording, so a frame's value depends
    // on those before it, not on where a candidate starts.
    fast += (1 - fastDecay) * (e - fast);
    slow += (1 - slowDecay) * (e - slow);
    const auto at = static_cast<std::size_t>(i);
    movement[at + 1] = movement[at] + (fast - slow) * (fast - slow);
    deviation[at + 1] = deviation[at] + (e - slow) * (e - slow);
    energy[at + 1] = energy[at] + e * e;
  }

  struct Kept {
    std::int64_t offset;
    double ratio;
    double loud;
  };
  std::vector<Kept> kept;
  const std::int64_t width = std::max<std::int64_t>(1, window / hop);
  // With 100,000 samples, a window of 48,000 and a step of 16,000, the last start is 52,000 and
  // the candidates begin at 0, 16,000, 32,000 and 48,000. The final 4,000 samples fall in no
  // window.
  const std::int64_t lastStart = std::max<std::int64_t>(0, n - window);
  for (std::int64_t offset = 0; offset <= lastStart; offset += step) {
    const std::int64_t a = std::min(frameCount, offset / hop);
    const std::int64_t b = std::min(frameCount, a + width);
    // A start inside the incomplete frame at the end has no envelope to measure and is left out.
    if (offset / hop >= b)
      continue;
    const auto ua = static_cast<std::size_t>(a), ub = static_cast<std::size_t>(b);
    const double spread = deviation[ub] - deviation[ua];
    // Digital silence has no spread; its ratio is 0 instead of 0 / 0.
    const double ratio = spread > 0 ? (movement[ub] - movement[ua]) / spread : 0;
    kept.push_back({offset, ratio, energy[ub] - energy[ua]});
  }
  if (kept.empty())
    return single;
  double loudest = kept.front().loud;
  for (const Kept &k : kept)
    loudest = std::max(loudest, k.loud);
  // The ratio ignores level, so faint noise could outscore speech. With a loudest energy of 50, a
  // candidate below 1 scores 0.
  const double threshold = loudnessShare * loudest;
  std::vector<Candidate> scored;
  scored.reserve(kept.size());
  for (const Kept &k : kept)
    scored.push_back({k.offset, k.loud >= threshold ? static_cast<float>(k.ratio) : 0.0f});
  return scored;
}

std::vector<std::int64_t> Frontend::windowOffsets(std::span<const float> samples,
                                                  std::int64_t count) const {
  const std::int64_t length = windowLength();
  if (length >= static_cast<std::int64_t>(samples.size()))
    return {0};
  // Starts lie about a third of a window apart, so the windows chosen may overlap.
  const std::int64_t step = length >= 6 ? length / 3 : 1;
  std::vector<Candidate> candidates = modulationScores(samples, geometry_.hop, length, step);
  // Candidates arrive in offset order, so a stable sort lets the earlier of two equal scores win.
  std::stable_sort(candidates.begin(), candidates.end(), scoresBefore);
  const auto taken = std::min<std::size_t>(
      candidates.size(), static_cast<std::size_t>(std::max<std::int64_t>(count, 1)));
  std::vector<std::int64_t> offsets;
  offsets.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i)
    offsets.push_back(candidates[i].offset);
  std::sort(offsets.begin(), offsets.end());
  return offsets;
}

} // namespace vkl::tonkel
