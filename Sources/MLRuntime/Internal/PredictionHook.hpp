#pragma once

#include "MLRuntime/TestHooks.hpp"

namespace vkl::mlrt::testing {

// The installed failure hook (empty when none), as a starting prediction sees it.
PredictionFailureHook currentPredictionFailureHook();

} // namespace vkl::mlrt::testing
