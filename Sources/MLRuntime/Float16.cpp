#include "MLRuntime/Float16.hpp"

namespace vkl::mlrt {

void convertFloatToHalf(const float *source, uint16_t *destination, size_t count) {
  for (size_t i = 0; i < count; ++i)
    destination[i] = floatToHalf(source[i]);
}

void convertHalfToFloat(const uint16_t *source, float *destination, size_t count) {
  for (size_t i = 0; i < count; ++i)
    destination[i] = halfToFloat(source[i]);
}

} // namespace vkl::mlrt
