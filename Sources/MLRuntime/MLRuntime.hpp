#pragma once

// The runtime for compiled Core ML model folders: load a model, describe it, predict.
#include "MLRuntime/Float16.hpp"
#include "MLRuntime/Model.hpp"
#include "MLRuntime/ModelError.hpp"
#include "MLRuntime/MultiArray.hpp"
