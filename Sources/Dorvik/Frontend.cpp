/*
 * Turns samples into log mel features, frame by frame. The constructor checks the geometry,
 * transposes the filter table and prepares the window and DFT plan, which the const methods then
 * read. Data runs from power spectra through the mel product and logarithm; means averages the
 * result over the recording, and features subtracts the means it is given, so normalized features
 * need the means computed first. Frame numbers count from the start of the recording, which lets a
 * range be computed in pieces.
 */
#include "Dorvik/Frontend.hpp"

#include "AudioIO/Limits.hpp"
#include "Dorvik/DorvikError.hpp"
#include "Dorvik/Internal/FourierPlan.hpp"
#include "Dorvik/Internal/LittleEndian.hpp"

#include <cblas.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace vkl::dorvik {
namespace {

constexpr std::size_t kBankHeaderBytes = 8;

// Must pass before the geometry is used: hamming divides by the frame length minus 1, frameCount
// divides by the shift, and powerSpectra writes a whole frame into a DFT input of nFFT values.
void requireGeometry(const Frontend::Geometry &g) {
  if (!isAcceptedSampleRate(static_cast<double>(g.sampleRate)))
    throw DorvikError::invalidModel("the sample rate of " + std::to_string(g.sampleRate) +
                                    " Hz is outside 1 Hz to 1 MHz");
  if (g.frame < 2)
    throw DorvikError::invalidModel("a frame of " + std::to_string(g.frame) +
                                    " samples is shorter than 2");
  if (g.shift < 1)
    throw DorvikError::invalidModel("a shift of " + std::to_string(g.shift) +
                                    " samples is below 1");
  if (g.nFFT < g.frame)
    throw DorvikError::invalidModel("a DFT of length " + std::to_string(g.nFFT) +
                                    " is shorter than the frame of " + std::to_string(g.frame) +
                                    " samples");
}

} // namespace

Frontend::Banks Frontend::parseBanks(const std::vector<std::uint8_t> &bytes) {
  if (bytes.size() < kBankHeaderBytes)
    throw DorvikError::invalidModel("mel bank table is truncated");
  const std::uint64_t mels = readU32LE(bytes.data());
  const std::uint64_t bins = readU32LE(bytes.data() + 4);
  // Each weight takes four bytes, so 2 mels by 3 bins need 8 + 4 × 6 = 32 bytes. The exact match
  // is what allows the read below to take mels × bins values from the buffer.
  const std::optional<std::uint64_t> expected = checkedLength(kBankHeaderBytes, {{4, mels, bins}});
  if (mels == 0 || bins == 0 || !expected || *expected != bytes.size())
    throw DorvikError::invalidModel("mel bank table of " + std::to_string(mels) + " x " +
                                    std::to_string(bins) + " does not match " +
                                    std::to_string(bytes.size()) + " bytes");
  Banks banks{readFloatsLE(bytes.data() + kBankHeaderBytes, mels * bins),
              static_cast<std::int64_t>(mels), static_cast<std::int64_t>(bins)};
  return banks;
}

// The divisor length - 1 makes the window symmetric: length 3 gives about 0.08, 1 and 0.08. Length
// 1 would divide zero by zero, which requireGeometry rules out for the constructor's call; a
// negative length gives an empty window.
std::vector<float> Frontend::hamming(std::int64_t length) {
  std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  for (std::size_t i = 0; i < window.size(); ++i) {
    const auto c = static_cast<float>(
        std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(length - 1)));
    window[i] = 0.54f + -0.46f * c;
  }
  return window;
}

Frontend::Frontend(const Geometry &geometry, const std::vector<std::uint8_t> &banksTable)
    : geometry_(geometry) {
  requireGeometry(geometry);
  const Banks banks = parseBanks(banksTable);
  // A real signal of nFFT samples has nFFT / 2 + 1 distinct bins, so 512 gives 257, and the table
  // must have exactly that width.
  const std::int64_t bins = geometry.nFFT / 2 + 1;
  if (banks.mels != geometry.mels || banks.bins != bins)
    throw DorvikError::invalidModel("mel bank table is " + std::to_string(banks.mels) + " x " +
                                    std::to_string(banks.bins) + ", the geometry says " +
                                    std::to_string(geometry.mels) + " x " + std::to_string(bins));
  const auto m = static_cast<std::size_t>(banks.mels);
  const auto b = static_cast<std::size_t>(banks.bins);
  // The file stores one row per mel, while the product in logMel needs one row per bin. With 2
  // mels and 3 bins, the weight of mel 0 and bin 2 moves from index 2 to index 2 × 2 + 0 = 4.
  banksTransposed_.resize(m * b);
  for (std::size_t row = 0; row < m; ++row)
    for (std::size_t column = 0; column < b; ++column)
      banksTransposed_[column * m + row] = banks.weights[row * b + column];
  window_ = hamming(geometry.frame);
  dft_ = FourierPlan::make(static_cast<std::size_t>(geometry.nFFT));
  if (!dft_)
    throw DorvikError::invalidModel("no DFT of length " + std::to_string(geometry.nFFT));
}

std::int64_t Frontend::frameCount(std::size_t sampleCount) const noexcept {
  const auto n = static_cast<std::int64_t>(sampleCount);
  // Counts whole frames only. With a frame of 400 and a shift of 160, 1000 samples give 600 / 160
  // + 1 = 4 frames; the last ends at sample 880 and the remaining 120 are left out.
  return n >= geometry_.frame ? (n - geometry_.frame) / geometry_.shift + 1 : 0;
}

std::vector<float> Frontend::powerSpectra(const std::vector<float> &samples,
                                          std::int64_t firstFrame, std::int64_t frames) const {
  if (frames <= 0)
    return {};
  // This bound keeps the unchecked sample reads below inside the recording, since a frame below
  // frameCount fits completely.
  if (firstFrame < 0 || firstFrame + frames > frameCount(samples.size()))
    throw std::out_of_range("frames outside the recording");
  const auto frame = static_cast<std::size_t>(geometry_.frame);
  const auto nFFT = static_cast<std::size_t>(geometry_.nFFT);
  const auto bins = static_cast<std::size_t>(this->bins());
  const float scale = geometry_.scale;
  const float preemphasis = geometry_.preemphasis;
  std::vector<float> spectra(static_cast<std::size_t>(frames) * bins);
  std::vector<float> x(frame);
  // The buffers belong to this call, so concurrent calls on one frontend don't write to each
  // other's scratch space.
  FourierPlan::Buffers buffers(nFFT);
  float *input = buffers.input();
  // The padding after the frame is zeroed once, as the loop rewrites only the first frame values.
  // Later frames depend on that tail staying zero across execute.
  std::fill(input + frame, input + nFFT, 0.0f);
  for (std::int64_t k = 0; k < frames; ++k) {
    const float *source =
        samples.data() + static_cast<std::size_t>((firstFrame + k) * geometry_.shift);
    double total = 0;
    for (std::size_t i = 0; i < frame; ++i) {
      x[i] = source[i] * scale;
      total += x[i];
    }
    // The mean is summed in double so that a constant frame cancels exactly.
    const auto mean = static_cast<float>(total / static_cast<double>(frame));
    // Mean removal, backward pre-emphasis (each step reads the unchanged value before it) and
    // the window in one forward pass.
    const float first = x[0] - mean;
    // The first sample has no predecessor and stands in for its own, which gives first × (1 -
    // preemphasis) before the window.
    input[0] = (first - preemphasis * first) * window_[0];
    for (std::size_t i = 1; i < frame; ++i)
      input[i] = ((x[i] - mean) - preemphasis * (x[i - 1] - mean)) * window_[i];
    dft_->execute(buffers);
    const float *out = buffers.output();
    float *row = spectra.data() + static_cast<std::size_t>(k) * bins;
    // The output interleaves real and imaginary parts, and power is the sum of their squares
    // without a root: the pair 3, 4 gives 25.
    for (std::size_t b = 0; b < bins; ++b)
      row[b] = out[2 * b] * out[2 * b] + out[2 * b + 1] * out[2 * b + 1];
  }
  return spectra;
}

std::vector<float> Frontend::logMel(const std::vector<float> &samples, std::int64_t firstFrame,
                                    std::int64_t frames) const {
  if (frames <= 0)
    return {};
  const std::vector<float> spectra = powerSpectra(samples, firstFrame, frames);
  const auto mels = static_cast<int>(geometry_.mels);
  const auto bins = static_cast<int>(this->bins());
  std::vector<float> values(static_cast<std::size_t>(frames) * static_cast<std::size_t>(mels));
  // Frames × bins times bins × mels gives one row of mels per frame. The factor 0 for the old
  // contents means values is overwritten, not added to.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(frames), mels, bins, 1.0f,
              spectra.data(), bins, banksTransposed_.data(), mels, 0.0f, values.data(), mels);
  const float floor = geometry_.logFloor;
  // Raising small values to the floor first keeps a silent frame from reaching log(0), given a
  // positive logFloor.
  for (float &value : values)
    value = std::log(value < floor ? floor : value);
  return values;
}

Frontend::Means Frontend::means(const std::vector<float> &samples, std::int64_t pieceFrames) const {
  const auto mels = static_cast<std::size_t>(geometry_.mels);
  const std::int64_t frames = frameCount(samples.size());
  // A recording shorter than one frame gets zero means, so subtracting them changes nothing.
  if (frames == 0)
    return {std::vector<float>(mels, 0.0f), 0};
  // A step of 0 or less would keep the loop from advancing, so it becomes 1.
  pieceFrames = std::max<std::int64_t>(pieceFrames, 1);
  std::vector<double> totals(mels, 0.0);
  for (std::int64_t first = 0; first < frames; first += pieceFrames) {
    // The last piece may be shorter: 10 frames in pieces of 4 run as 4, 4 and 2. Only one piece of
    // log mel values is held at a time.
    const std::int64_t count = std::min(pieceFrames, frames - first);
    const std::vector<float> block = logMel(samples, first, count);
    for (std::size_t m = 0; m < mels; ++m) {
      // Each piece is summed in float and added to a double total, so another piece size can
      // change the last digits of the means.
      float sum = 0;
      for (std::int64_t k = 0; k < count; ++k)
        sum += block[static_cast<std::size_t>(k) * mels + m];
      totals[m] += sum;
    }
  }
  Means result{std::vector<float>(mels), frames};
  for (std::size_t m = 0; m < mels; ++m)
    result.means[m] = static_cast<float>(totals[m] / static_cast<double>(frames));
  return result;
}

std::vector<float> Frontend::features(const std::vector<float> &samples, std::int64_t first,
                                      std::int64_t end, const std::vector<float> &means) const {
  if (end <= first)
    return {};
  std::vector<float> values = logMel(samples, first, end - first);
  // Empty means leave the values unnormalized and also avoid a modulo by zero. Otherwise there
  // must be one mean per mel, because i % mels picks the column: with 3 mels, value 7 belongs to
  // frame 2, mel 1.
  const std::size_t mels = means.size();
  if (mels == 0)
    return values;
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] -= means[i % mels];
  return values;
}

} // namespace vkl::dorvik
