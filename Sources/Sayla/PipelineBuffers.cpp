/*
 * Turns the model's geometry into zeroed float16 arrays, checking each size before it is
 * allocated. The constructor derives shapes from the configuration and passes them through
 * sized(), which multiplies the dimensions under overflow checks and then builds a Buffer. A
 * failed check throws out of the initialiser list, so the members built so far are released.
 */
#include "Sayla/PipelineBuffers.hpp"

#include "MLRuntime/Float16.hpp"
#include "Sayla/SaylaError.hpp"

#include <algorithm>
#include <cstring>

namespace vkl::sayla {
namespace {

// Negative factors are refused before multiplying, because two of them would give a plausible
// positive size. Zero passes.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &result))
    throw SaylaError::invalidModel("model metadata has invalid geometry");
  return result;
}

std::int64_t checkedSum(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result))
    throw SaylaError::invalidModel("model metadata has invalid geometry");
  return result;
}

// The most elements one buffer may hold (8 GiB of halves); far beyond any speech model, and
// refusing more keeps absurd geometry from exhausting memory or wrapping around.
constexpr std::int64_t kLargestBufferElements = std::int64_t{1} << 32;

// Shape {2, 640, 1, 1} multiplies up as 2, 1280, 1280, 1280. Overflow is caught inside the loop,
// the element limit after it.
Buffer sized(std::vector<std::int64_t> shape) {
  std::int64_t elements = 1;
  for (std::int64_t dimension : shape)
    elements = checkedProduct(elements, dimension);
  if (elements > kLargestBufferElements)
    throw SaylaError::invalidModel("model metadata has invalid geometry");
  return Buffer(std::move(shape));
}

PipelineBuffers::Frontend makeFrontend(const Configuration &c, std::int64_t batch) {
  return PipelineBuffers::Frontend{
      sized({batch, c.hopLength, 1, c.nRows}), sized({batch, 1, 1, c.validFrames}),
      sized({batch, c.encFrames, 1, 1}), sized({batch, c.nMels, 1, c.validFrames}),
      sized({batch, c.jointHidden, 1, c.encFrames})};
}

// Each slot comes from its own makeFrontend call; pushing copies of one Frontend would make the
// slots share storage, since a Buffer is a handle.
std::vector<PipelineBuffers::Frontend> makeSlots(const Configuration &c, std::int64_t batch,
                                                 std::int64_t depth) {
  std::vector<PipelineBuffers::Frontend> slots;
  for (std::int64_t i = 0; i < std::max<std::int64_t>(depth, 1); ++i)
    slots.push_back(makeFrontend(c, batch));
  return slots;
}

Buffer ones(std::vector<std::int64_t> shape) {
  Buffer buffer = sized(std::move(shape));
  std::fill_n(buffer.ptr, buffer.count, mlrt::floatToHalf(1.0f));
  return buffer;
}

// Called while embed is initialised, the first lane-sized member in declaration order, so a bad
// count stops there.
std::int64_t requireLanes(std::int64_t lanes) {
  if (lanes < 1)
    throw SaylaError::invalidModel("decode step declares no lanes");
  return lanes;
}

} // namespace

// shape is declared before array, so the dimensions are copied before they are moved from.
Buffer::Buffer(std::vector<std::int64_t> dimensions)
    : shape(dimensions), array(std::move(dimensions), mlrt::MultiArrayDataType::float16) {
  ptr = static_cast<Half *>(array.dataPointer());
  count = array.count();
  std::memset(ptr, 0, static_cast<std::size_t>(count) * sizeof(Half));
}

// With vocabSize 100 and 5 durations, logitsOut gets 100 + 1 + 5 = 106 rows.
PipelineBuffers::PipelineBuffers(const Configuration &c, std::int64_t lanes, std::int64_t batch,
                                 std::int64_t depth)
    : slots(makeSlots(c, std::max<std::int64_t>(batch, 1), depth)),
      padMask(ones({std::max<std::int64_t>(batch, 1), 1, 1, c.encFrames})),
      embed(sized({requireLanes(lanes), c.predHidden, 1, 1})),
      hIn(sized({lanes, checkedProduct(c.predHidden, c.predLayers), 1, 1})),
      cIn(sized({lanes, checkedProduct(c.predHidden, c.predLayers), 1, 1})),
      encStep(sized({lanes, c.jointHidden, 1, c.decodeWidth})),
      logitsOut(sized(
          {lanes,
           checkedSum(checkedSum(c.vocabSize, 1), static_cast<std::int64_t>(c.durations.size())), 1,
           c.decodeWidth})),
      hOut(sized({lanes, checkedProduct(c.predHidden, c.predLayers), 1, 1})),
      cOut(sized({lanes, checkedProduct(c.predHidden, c.predLayers), 1, 1})) {}

} // namespace vkl::sayla
