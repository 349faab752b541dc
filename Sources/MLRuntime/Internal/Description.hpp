#pragma once

// A function's interface as the public description shows it, read from its header and its
// FlexibleShapeInformation attribute.

#include "MLRuntime/Internal/Mil.hpp"
#include "MLRuntime/Model.hpp"

#include <optional>
#include <string>

namespace vkl::mlrt {

// The multi-array type of a boundary dtype (fp16, fp32, int32; bool as int32), or none.
std::optional<MultiArrayDataType> boundaryType(mil::DType t);

// The description of function `f` of `program` (inputs only: outputs come from the compiled
// function). Throws ModelError(unsupported) for state or non-array inputs, invalidModel for a
// malformed shape declaration.
ModelDescription describe(const mil::Program &program, const mil::Function &f,
                          const std::string &defaultName);

// Checks that inputs bound together by enumerated shape sets match one set (or all take their
// defaults). Throws ModelError(featureType) listing the accepted sets.
void checkShapeSet(const ModelDescription &d, const FeatureDictionary &inputs);

} // namespace vkl::mlrt
