/*
 * Prepares 8-bit interleaved image planes for a neural network: drops alpha, converts to grey,
 * resizes, crops or pads, and finally lays the bytes out as a float tensor. centreCrop, letterbox
 * and sharp each pick a target size and go through resize, which builds fixed-point weight tables
 * with taps and runs a horizontal pass and then a vertical one. Both passes split their rows over
 * threads with parallelChunks and use either AVX2 or plain loops, which sum the same integers and
 * so give the same bytes. The one piece of shared mutable state is the atomic switch between those
 * two kinds of loop.
 */
#include "Lumek/Preprocess.hpp"

#include "Lumek/LumekModel.hpp"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

namespace vkl::lumek {
namespace {

// The value 1.0 in the fixed-point format of the filter weights.
constexpr std::int32_t kOne = std::int32_t{1} << Preprocess::kWeightBits;
// Accumulators start at this half unit, so the right shift in clampByte rounds to nearest instead
// of down.
constexpr std::int32_t kHalf = kOne >> 1;
// The smallest accumulator whose shifted value is 255. At or above it the result is pinned to 255.
constexpr std::int32_t kSaturated = 255 * kOne;
// Written to every channel of the canvas pixels that the scaled photo does not cover.
constexpr std::uint8_t kLetterboxFill = 114;

// Turns an accumulator, with kHalf already added, into a byte. Bicubic and Lanczos weights can be
// negative, so sums may fall below 0 or rise above 255 and must be clamped before the narrowing
// cast, which would otherwise wrap. Values from 0 to kOne - 1 would shift to 0 anyway, so the
// first test changes only negative ones.
inline std::uint8_t clampByte(std::int32_t acc) {
  if (acc < kOne)
    return 0;
  if (acc >= kSaturated)
    return 255;
  return static_cast<std::uint8_t>(acc >> Preprocess::kWeightBits);
}

double sinc(double u) {
  // The limit at zero, where the formula below would divide 0 by 0.
  if (u == 0)
    return 1;
  const double pu = std::numbers::pi * u;
  return std::sin(pu) / pu;
}

// Round half to even, as the crop and letterbox sizes are taken.
std::int64_t roundEven(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

// The number of 32-bit integers in one 256-bit register.
constexpr std::int64_t kLanes = 8;

// The weights of a horizontal pass padded with zeros to whole chunks of 8, so one output is a
// run of 8-lane multiply-adds over its contiguous source bytes.
struct PaddedWeights {
  std::vector<std::int32_t> values;
  std::vector<std::int64_t> offsets; // start of output x's run in `values`
  std::vector<std::int64_t> chunks;  // 8-value chunks of output x
};

PaddedWeights paddedWeights(const Preprocess::Taps &taps, std::int64_t width) {
  PaddedWeights table;
  table.offsets.resize(static_cast<std::size_t>(width));
  table.chunks.resize(static_cast<std::size_t>(width));
  for (std::int64_t x = 0; x < width; ++x) {
    // Rounds up to whole chunks: 9 taps give (9 + 7) / 8 = 2 chunks, so 16 stored weights of which
    // the last 7 are zero.
    const std::int64_t chunks = (taps.counts[x] + kLanes - 1) / kLanes;
    table.offsets[x] = static_cast<std::int64_t>(table.values.size());
    table.chunks[x] = chunks;
    // The offset has to be taken before this line grows the table. New entries are zero, and the
    // copy below overwrites only the real taps.
    table.values.resize(table.values.size() + static_cast<std::size_t>(chunks * kLanes), 0);
    std::copy_n(taps.weights.begin() + x * taps.stride, taps.counts[x],
                table.values.begin() + table.offsets[x]);
  }
  return table;
}

// One channel of one output row: `source` holds that channel's bytes contiguously (`end` is as
// far as it may be read) and output x goes to target[x × step].
struct PlaneRow {
  const std::uint8_t *source;
  const std::uint8_t *end;
  std::uint8_t *target;
  // The channel count of the interleaved output: 3 when one colour of an RGB row is written, 1 for
  // a grey row.
  std::int64_t step;
};

// The plain sums, for processors without AVX2.
void horizontalPlainly(const PlaneRow &row, const Preprocess::Taps &taps, std::int64_t width) {
  const std::int64_t *starts = taps.starts.data();
  const std::int64_t *counts = taps.counts.data();
  const std::int32_t *weights = taps.weights.data();
  for (std::int64_t x = 0; x < width; ++x) {
    const std::uint8_t *s = row.source + starts[x];
    const std::int32_t *w = weights + x * taps.stride;
    std::int32_t acc = kHalf;
    for (std::int64_t n = 0; n < counts[x]; ++n)
      acc += w[n] * static_cast<std::int32_t>(s[n]);
    row.target[x * row.step] = clampByte(acc);
  }
}

// Adds the eight lanes into one integer by folding: the upper half onto the lower, then the two
// 64-bit halves onto each other (0x4e swaps them), then the two neighbours (0xb1 swaps them).
[[gnu::target("avx2")]] inline std::int32_t laneSum(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4e));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xb1));
  return _mm_cvtsi128_si32(x);
}

// The same integers 8 lanes at a time; an output whose padded run would read past the end
// takes the plain sum.
[[gnu::target("avx2")]] void horizontalAVX2(const PlaneRow &row, const Preprocess::Taps &taps,
                                            const PaddedWeights &table, std::int64_t width) {
  const std::int64_t *starts = taps.starts.data();
  const std::int64_t *counts = taps.counts.data();
  const std::int64_t *offsets = table.offsets.data();
  const std::int64_t *chunkCounts = table.chunks.data();
  const std::int32_t *padded = table.values.data();
  const std::int32_t *weights = taps.weights.data();
  for (std::int64_t x = 0; x < width; ++x) {
    const std::uint8_t *s = row.source + starts[x];
    const std::int64_t chunks = chunkCounts[x];
    std::int32_t acc = kHalf;
    // Each chunk loads 8 source bytes even when fewer taps are real: 9 taps read 16 bytes. The
    // surplus bytes are multiplied by zero weights, so their values do not matter, but they must
    // lie inside the buffer.
    if (row.end - s >= chunks * kLanes) {
      const std::int32_t *w = padded + offsets[x];
      __m256i sum = _mm256_setzero_si256();
      for (std::int64_t q = 0; q < chunks; ++q) {
        const __m256i wq = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + q * kLanes));
        const __m256i bq = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + q * kLanes)));
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(wq, bq));
      }
      acc += laneSum(sum);
    } else {
      // Reads the unpadded weights and exactly counts[x] bytes, so nothing beyond the last tap is
      // touched.
      const std::int32_t *w = weights + x * taps.stride;
      for (std::int64_t n = 0; n < counts[x]; ++n)
        acc += w[n] * static_cast<std::int32_t>(s[n]);
    }
    row.target[x * row.step] = clampByte(acc);
  }
}

// acc[p] += weight × source[p] over a row.
[[gnu::target("avx2")]] void accumulateAVX2(std::int32_t *acc, const std::uint8_t *source,
                                            std::int32_t weight, std::int64_t count) {
  const __m256i w = _mm256_set1_epi32(weight);
  std::int64_t p = 0;
  for (; p + kLanes <= count; p += kLanes) {
    __m256i *a = reinterpret_cast<__m256i *>(acc + p);
    const __m256i b =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(source + p)));
    _mm256_storeu_si256(a, _mm256_add_epi32(_mm256_loadu_si256(a), _mm256_mullo_epi32(w, b)));
  }
  // The remaining count % 8 bytes, one at a time, so neither row is accessed past its end.
  for (; p < count; ++p)
    acc[p] += weight * static_cast<std::int32_t>(source[p]);
}

void accumulatePlainly(std::int32_t *acc, const std::uint8_t *source, std::int32_t weight,
                       std::int64_t count) {
  for (std::int64_t p = 0; p < count; ++p)
    acc[p] += weight * static_cast<std::int32_t>(source[p]);
}

// Process-wide switch for the AVX2 loops. Relaxed order is enough because no other data is
// published through it, and a change in the middle of a resize does not alter the bytes.
std::atomic<bool> vectorKernels{true};

bool hasAVX2() {
  // The processor is asked once, and later calls reuse the answer. The switch is read on each
  // call, so it takes effect from the next row.
  static const bool present = __builtin_cpu_supports("avx2");
  return present && vectorKernels.load(std::memory_order_relaxed);
}

void horizontalPlane(const PlaneRow &row, const Preprocess::Taps &taps, const PaddedWeights &table,
                     std::int64_t width) {
  if (hasAVX2())
    horizontalAVX2(row, taps, table, width);
  else
    horizontalPlainly(row, taps, width);
}

// Three-channel rows are split into three padded planes first, so every channel runs the
// contiguous one-channel kernel.
void horizontalRows3(const Preprocess::Plane &plane, std::uint8_t *out,
                     const Preprocess::Taps &taps, const PaddedWeights &table, std::int64_t width,
                     std::int64_t firstRow, std::int64_t start, std::int64_t stop) {
  // The 8 spare bytes let a padded run that ends at the last pixel stay inside its plane: rounding
  // up to whole chunks adds at most 7 bytes. Every output of a three-channel row can therefore
  // take the vector path.
  const std::int64_t padded = plane.width + kLanes;
  std::vector<std::uint8_t> planes(static_cast<std::size_t>(3 * padded), 0);
  std::uint8_t *red = planes.data();
  std::uint8_t *green = red + padded;
  std::uint8_t *blue = green + padded;
  for (std::int64_t r = start; r < stop; ++r) {
    // `r` counts output rows. The matching source row lies firstRow further down.
    const std::uint8_t *row = plane.bytes.data() + (firstRow + r) * plane.width * 3;
    for (std::int64_t i = 0; i < plane.width; ++i) {
      red[i] = row[3 * i];
      green[i] = row[3 * i + 1];
      blue[i] = row[3 * i + 2];
    }
    for (std::int64_t k = 0; k < 3; ++k) {
      const std::uint8_t *channel = red + k * padded;
      // Channel k starts at byte k of the output row and advances by 3, which interleaves the
      // colours again.
      horizontalPlane({channel, channel + padded, out + r * width * 3 + k, 3}, taps, table, width);
    }
  }
}

void horizontalRows1(const Preprocess::Plane &plane, std::uint8_t *out,
                     const Preprocess::Taps &taps, const PaddedWeights &table, std::int64_t width,
                     std::int64_t firstRow, std::int64_t start, std::int64_t stop) {
  // The limit is the end of the whole plane, not of the row. A padded run may read into the next
  // row, where its weights are zero, so only runs close to the end of the buffer fall back to the
  // plain sum.
  const std::uint8_t *end = plane.bytes.data() + plane.bytes.size();
  for (std::int64_t r = start; r < stop; ++r)
    horizontalPlane({plane.bytes.data() + (firstRow + r) * plane.width, end, out + r * width, 1},
                    taps, table, width);
}

void accumulateRow(std::int32_t *acc, const std::uint8_t *source, std::int32_t weight,
                   std::int64_t count) {
  if (hasAVX2())
    accumulateAVX2(acc, source, weight, count);
  else
    accumulatePlainly(acc, source, weight, count);
}

// Handles channel counts other than 1 and 3 without splitting: the samples of channel k are
// `channels` bytes apart, and starts[x], counted in pixels, is scaled to bytes.
void horizontalRowAny(const std::uint8_t *source, std::uint8_t *target,
                      const Preprocess::Taps &taps, std::int64_t width, std::int64_t channels) {
  for (std::int64_t x = 0; x < width; ++x) {
    const std::int32_t *w = taps.weights.data() + x * taps.stride;
    const std::uint8_t *s = source + taps.starts[x] * channels;
    for (std::int64_t k = 0; k < channels; ++k) {
      std::int32_t acc = kHalf;
      for (std::int64_t n = 0; n < taps.counts[x]; ++n)
        acc += w[n] * static_cast<std::int32_t>(s[n * channels + k]);
      target[x * channels + k] = clampByte(acc);
    }
  }
}

} // namespace

// The filter's radius in source pixels when not shrinking. taps widens it by the shrink factor.
double Preprocess::support(Filter filter) noexcept {
  switch (filter) {
  case Filter::bilinear:
    return 1;
  case Filter::bicubic:
    return 2;
  case Filter::lanczos3:
    return 3;
  }
  return 1;
}

double Preprocess::kernel(Filter filter, double x) noexcept {
  const double t = std::abs(x);
  switch (filter) {
  case Filter::bilinear:
    return t < 1 ? 1 - t : 0;
  case Filter::bicubic: {
    // The cubic's free parameter. With -0.5 the curve is 1 at 0, 0.5625 at 0.5, 0 at 1 and -0.0625
    // at 1.5, so a point midway between pixels gets weights -0.0625, 0.5625, 0.5625, -0.0625,
    // which sum to 1.
    constexpr double a = -0.5;
    if (t < 1)
      return ((a + 2) * t - (a + 3)) * t * t + 1;
    if (t < 2)
      return (((t - 5) * t + 8) * t - 4) * a;
    return 0;
  }
  case Filter::lanczos3:
    return x >= -3 && x < 3 ? sinc(x) * sinc(x / 3) : 0;
  }
  return 0;
}

// Three-channel pixels are copied as they are. Any other input is read as 4 bytes per pixel, and
// the fourth is dropped without blending it into the colour.
Preprocess::Plane Preprocess::rgb(const ImagePixels &pixels) {
  Plane plane{pixels.width(), pixels.height(), 3, {}};
  if (pixels.channels() == 3) {
    plane.bytes = pixels.bytes();
    return plane;
  }
  const std::size_t count = static_cast<std::size_t>(plane.width * plane.height);
  plane.bytes.resize(count * 3);
  const std::uint8_t *source = pixels.bytes().data();
  std::uint8_t *target = plane.bytes.data();
  for (std::size_t i = 0; i < count; ++i) {
    target[3 * i] = source[4 * i];
    target[3 * i + 1] = source[4 * i + 1];
    target[3 * i + 2] = source[4 * i + 2];
  }
  return plane;
}

// Needs an interleaved plane of three channels. The weights sum to 65536, so the shift by 16
// divides by their total, and adding 32768 rounds to nearest. White stays 255, and pure red (255,
// 0, 0) becomes 76 after the shift of 5029493.
Preprocess::Plane Preprocess::gray(const Plane &plane) {
  Plane grey{plane.width, plane.height, 1, {}};
  const std::size_t count = static_cast<std::size_t>(plane.width * plane.height);
  grey.bytes.resize(count);
  const std::uint8_t *s = plane.bytes.data();
  for (std::size_t i = 0; i < count; ++i)
    grey.bytes[i] = static_cast<std::uint8_t>(
        (19595u * s[3 * i] + 38470u * s[3 * i + 1] + 7471u * s[3 * i + 2] + 32768u) >> 16);
  return grey;
}

// Builds, for each output position, the first source index, the number of taps and their
// fixed-point weights. Both sizes must be positive. Shrinking 4 to 2 with the bilinear filter
// gives scale 2, reach 2 and stride 5. Output 0 has its centre at 1 and covers sources 0 to 2 with
// raw weights 0.75, 0.75 and 0.25, which are divided by their sum 1.75.
Preprocess::Taps Preprocess::taps(std::int64_t inSize, std::int64_t outSize, Filter filter) {
  const double scale = static_cast<double>(inSize) / static_cast<double>(outSize);
  // Shrinking stretches the filter so that it averages over the source pixels it would otherwise
  // skip. Enlarging keeps it at its natural width.
  const double filterScale = std::max(scale, 1.0);
  const double reach = filterScale * support(filter);
  Taps taps;
  taps.stride = 2 * static_cast<std::int64_t>(std::ceil(reach)) + 1;
  taps.starts.resize(static_cast<std::size_t>(outSize));
  taps.counts.resize(static_cast<std::size_t>(outSize));
  taps.weights.assign(static_cast<std::size_t>(outSize * taps.stride), 0);
  std::vector<double> weights(static_cast<std::size_t>(taps.stride));
  for (std::int64_t i = 0; i < outSize; ++i) {
    // Pixel centres lie at half positions, so output i maps to scale × (i + 0.5) in source
    // coordinates.
    const double center = scale * (static_cast<double>(i) + 0.5);
    const std::int64_t start =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(center - reach + 0.5)));
    const std::int64_t end =
        std::min<std::int64_t>(inSize, static_cast<std::int64_t>(std::trunc(center + reach + 0.5)));
    // Keeps the count within the row of `stride` weights reserved for this output, and never
    // negative.
    const std::int64_t count = std::clamp<std::int64_t>(end - start, 0, taps.stride);
    double sum = 0;
    for (std::int64_t j = 0; j < count; ++j) {
      // The scratch weights are reused between outputs, so only the first `count` entries belong
      // to the current one.
      weights[j] = kernel(filter, (static_cast<double>(start + j) - center + 0.5) / filterScale);
      sum += weights[j];
    }
    std::int32_t *fixed = taps.weights.data() + i * taps.stride;
    for (std::int64_t j = 0; j < count; ++j) {
      // Dividing by the sum makes up for taps cut off at the image border, so flat areas keep
      // their brightness there. A zero sum leaves the weights undivided.
      const double w = (sum != 0 ? weights[j] / sum : weights[j]) * kOne;
      // Rounds half away from zero, so positive and negative weights are treated symmetrically.
      fixed[j] = static_cast<std::int32_t>(w >= 0 ? std::trunc(w + 0.5) : std::trunc(w - 0.5));
    }
    taps.starts[i] = start;
    taps.counts[i] = count;
  }
  return taps;
}

void Preprocess::useVectorKernels(bool use) noexcept {
  vectorKernels.store(use, std::memory_order_relaxed);
}

// Counts the processors the calling thread may run on, which can be fewer than the machine has. If
// the mask cannot be read, the hardware count is used. That may be reported as 0, so the result is
// raised to 1.
std::int64_t Preprocess::processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return std::max<std::int64_t>(1, std::thread::hardware_concurrency());
}

// With 4 processors, 100 rows give 8 chunks and 5 rows give 5, so no chunk is empty. Automatic
// mode stays on the calling thread below kParallelWork, and zero rows still count as one chunk.
std::int64_t Preprocess::chunkCount(std::int64_t rows, std::int64_t work, Chunking chunking) {
  if (chunking == Chunking::serial || (chunking == Chunking::automatic && work < kParallelWork))
    return 1;
  return std::max<std::int64_t>(1, std::min(2 * processors(), rows));
}

// Calls `body` with half-open row ranges that cover 0 to `rows` without gap or overlap, and
// returns once all of them are done. Ranges may run at the same time, so `body` must write only to
// its own rows.
void Preprocess::parallelChunks(std::int64_t rows, std::int64_t work,
                                const std::function<void(std::int64_t, std::int64_t)> &body,
                                Chunking chunking) {
  const std::int64_t chunks = chunkCount(rows, work, chunking);
  if (chunks < 2) {
    body(0, rows);
    return;
  }
  // A jthread joins when destroyed, so leaving the function waits for the workers. That keeps
  // `body`, captured by reference, alive for as long as they use it.
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<std::size_t>(chunks - 1));
  // Multiplying before dividing spreads the remainder: 10 rows in 4 chunks become 0-2, 2-5, 5-7
  // and 7-10. The calling thread does chunk 0 itself.
  for (std::int64_t k = 1; k < chunks; ++k)
    threads.emplace_back(
        [&body, k, rows, chunks] { body(k * rows / chunks, (k + 1) * rows / chunks); });
  body(0, rows / chunks);
}

// Filters source rows firstRow up to but not including endRow. Row 0 of the result is source row
// firstRow, so a caller that goes on to a vertical pass must shift its row indices by the same
// amount.
Preprocess::Plane Preprocess::resizeHorizontal(const Plane &plane, const Taps &taps,
                                               std::int64_t width, std::int64_t firstRow,
                                               std::int64_t endRow, Chunking chunking) {
  const std::int64_t rows = endRow - firstRow;
  const std::int64_t channels = plane.channels;
  Plane out{width, rows, channels, {}};
  out.bytes.resize(static_cast<std::size_t>(width * rows * channels));
  const std::int64_t sourceRow = plane.width * channels;
  const std::int64_t targetRow = width * channels;
  // Built once before the threads start and then only read by them. The general path uses the
  // unpadded weights and needs no table.
  const PaddedWeights table =
      channels == 1 || channels == 3 ? paddedWeights(taps, width) : PaddedWeights{};
  const auto body = [&](std::int64_t start, std::int64_t end) {
    if (channels == 3)
      return horizontalRows3(plane, out.bytes.data(), taps, table, width, firstRow, start, end);
    if (channels == 1)
      return horizontalRows1(plane, out.bytes.data(), taps, table, width, firstRow, start, end);
    for (std::int64_t r = start; r < end; ++r)
      horizontalRowAny(plane.bytes.data() + (firstRow + r) * sourceRow,
                       out.bytes.data() + r * targetRow, taps, width, channels);
  };
  // The work estimate is one multiply-add per output byte and possible tap.
  parallelChunks(rows, static_cast<std::int64_t>(out.bytes.size()) * taps.stride, body, chunking);
  return out;
}

Preprocess::Plane Preprocess::resizeVertical(const Plane &plane, const Taps &taps,
                                             std::int64_t height, Chunking chunking) {
  const std::int64_t rowBytes = plane.width * plane.channels;
  Plane out{plane.width, height, plane.channels, {}};
  out.bytes.resize(static_cast<std::size_t>(rowBytes * height));
  const auto body = [&](std::int64_t start, std::int64_t end) {
    // Whole source rows are added into one accumulator row, so the inner loop runs over
    // contiguous bytes; integer sums give the same bytes in any order.
    std::vector<std::int32_t> acc(static_cast<std::size_t>(rowBytes));
    for (std::int64_t y = start; y < end; ++y) {
      // The accumulator row is reused for the next output row, so it has to go back to the
      // rounding half first.
      std::fill(acc.begin(), acc.end(), kHalf);
      const std::int32_t *w = taps.weights.data() + y * taps.stride;
      for (std::int64_t n = 0; n < taps.counts[y]; ++n) {
        const std::uint8_t *source = plane.bytes.data() + (taps.starts[y] + n) * rowBytes;
        accumulateRow(acc.data(), source, w[n], rowBytes);
      }
      std::uint8_t *target = out.bytes.data() + y * rowBytes;
      for (std::int64_t p = 0; p < rowBytes; ++p)
        target[p] = clampByte(acc[static_cast<std::size_t>(p)]);
    }
  };
  parallelChunks(height, static_cast<std::int64_t>(out.bytes.size()) * taps.stride, body, chunking);
  return out;
}

// An unchanged size returns a plain copy, and a pass whose dimension stays the same is skipped.
// When both change, the horizontal pass comes first and its result is already rounded to bytes, so
// swapping the passes could change the output.
Preprocess::Plane Preprocess::resize(const Plane &plane, std::int64_t width, std::int64_t height,
                                     Filter filter, Chunking chunking) {
  if (width == plane.width && height == plane.height)
    return plane;
  Taps vertical = taps(plane.height, height, filter);
  if (width == plane.width)
    return resizeVertical(plane, vertical, height, chunking);
  const Taps horizontal = taps(plane.width, width, filter);
  std::int64_t first = 0;
  std::int64_t end = plane.height;
  // The rows the vertical pass reads: from the first output's first tap to the end of the last
  // output's window.
  if (height != plane.height) {
    first = vertical.starts.front();
    end = vertical.starts.back() + vertical.counts.back();
  }
  Plane across = resizeHorizontal(plane, horizontal, width, first, end, chunking);
  if (height == plane.height)
    return across;
  // The starts refer to rows of the source plane, but `across` begins at row `first`, so they are
  // moved to its numbering before the vertical pass.
  for (std::int64_t &start : vertical.starts)
    start -= first;
  return resizeVertical(across, vertical, height, chunking);
}

// Scales the shorter side to `side` and cuts the middle out of the longer one. A 600 × 400 plane
// with side 384 has s = 0.96, becomes 576 × 384 and loses 96 columns on each side.
Preprocess::Plane Preprocess::centreCrop(const Plane &plane, std::int64_t side) {
  const double s =
      static_cast<double>(side) / static_cast<double>(std::min(plane.width, plane.height));
  // The lower bound ensures that the scaled plane is never smaller than the crop, so the copy
  // below stays inside it.
  const std::int64_t width = std::max(side, roundEven(s * static_cast<double>(plane.width)));
  const std::int64_t height = std::max(side, roundEven(s * static_cast<double>(plane.height)));
  const Plane scaled = resize(plane, width, height, Filter::bicubic);
  // An odd surplus leaves the extra column on the right: width 577 with side 384 drops 96 on the
  // left and 97 on the right.
  const std::int64_t left = (width - side) / 2;
  const std::int64_t top = (height - side) / 2;
  const std::int64_t c = plane.channels;
  Plane crop{side, side, c, std::vector<std::uint8_t>(static_cast<std::size_t>(side * side * c))};
  for (std::int64_t y = 0; y < side; ++y) {
    const auto from = scaled.bytes.begin() + ((top + y) * width + left) * c;
    std::copy(from, from + side * c, crop.bytes.begin() + y * side * c);
  }
  return crop;
}

// Scales the longer side to `side` and puts the result in the top left corner of a filled square.
// With side 768, a 1000 × 500 plane becomes 768 × 384 with s = 0.768, and the lower 384 rows are
// fill. As there is no offset, dividing canvas coordinates by the returned s leads back to the
// photo, apart from the rounding of the sizes.
std::pair<Preprocess::Plane, double> Preprocess::letterbox(const Plane &plane, std::int64_t side) {
  const double s =
      static_cast<double>(side) / static_cast<double>(std::max(plane.width, plane.height));
  // A very thin photo could round to zero here: 10000 × 1 with side 768 gives a height of 0.0768,
  // which is raised to 1.
  const std::int64_t width =
      std::max<std::int64_t>(1, roundEven(s * static_cast<double>(plane.width)));
  const std::int64_t height =
      std::max<std::int64_t>(1, roundEven(s * static_cast<double>(plane.height)));
  const Plane scaled = resize(plane, width, height, Filter::bilinear);
  const std::int64_t c = plane.channels;
  Plane canvas{
      side, side, c,
      std::vector<std::uint8_t>(static_cast<std::size_t>(side * side * c), kLetterboxFill)};
  const std::int64_t rows = std::min(side, height);
  const std::int64_t columns = std::min(side, width);
  for (std::int64_t y = 0; y < rows; ++y) {
    const auto from = scaled.bytes.begin() + y * width * c;
    std::copy(from, from + columns * c, canvas.bytes.begin() + y * side * c);
  }
  return {std::move(canvas), s};
}

// Picks the shape whose height-to-width ratio is closest to the plane's, then stretches the grey
// copy to exactly that size, without crop or padding. The string returned with it names the chosen
// shape. The shape list must not be empty.
std::pair<Preprocess::Plane, std::string> Preprocess::sharp(const Plane &plane) {
  const auto &shapes = LumekModel::sharpShapes();
  const double ratio = static_cast<double>(plane.height) / static_cast<double>(plane.width);
  const auto distance = [ratio](const LumekModel::SharpShape &shape) {
    return std::abs(static_cast<double>(shape.height) / static_cast<double>(shape.width) - ratio);
  };
  std::size_t pick = 0;
  // The strict comparison keeps the earlier shape when two are equally close.
  for (std::size_t i = 1; i < shapes.size(); ++i)
    if (distance(shapes[i]) < distance(shapes[pick]))
      pick = i;
  const LumekModel::SharpShape &shape = shapes[pick];
  // Converting to grey first means the resize filters one channel instead of three.
  return {resize(gray(plane), shape.width, shape.height, Filter::lanczos3), "sharp_" + shape.name};
}

// Reorders interleaved bytes into one block per channel, with a leading batch dimension of 1, and
// maps 0-255 to 0-1. In a 2 × 2 RGB plane, the green byte of pixel 3 moves from index 3 × 3 + 1 =
// 10 to 1 × 4 + 3 = 7.
Tensor Preprocess::tensor(const Plane &plane) {
  const std::int64_t pixels = plane.width * plane.height;
  std::vector<float> values(static_cast<std::size_t>(pixels * plane.channels));
  for (std::int64_t k = 0; k < plane.channels; ++k) {
    float *target = values.data() + k * pixels;
    const std::uint8_t *source = plane.bytes.data() + k;
    for (std::int64_t i = 0; i < pixels; ++i)
      target[i] = static_cast<float>(source[i * plane.channels]) / 255.0f;
  }
  return Tensor::float32(values, {1, plane.channels, plane.height, plane.width});
}

} // namespace vkl::lumek
