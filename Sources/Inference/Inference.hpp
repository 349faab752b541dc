#pragma once

// Sessions on compiled models, the tensors they exchange, and the scheduler over several.
#include "Inference/CoreMLSession.hpp"
#include "Inference/InferenceContext.hpp"
#include "Inference/InferenceError.hpp"
#include "Inference/InferenceSession.hpp"
#include "Inference/NeuralEngineCompile.hpp"
#include "Inference/ParallelRuns.hpp"
#include "Inference/SessionFactories.hpp"
#include "Inference/Tensor.hpp"
