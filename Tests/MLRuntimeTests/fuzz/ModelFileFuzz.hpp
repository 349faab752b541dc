#pragma once

#include <cstddef>
#include <cstdint>

// What the model-file fuzz entry point made of one input.
enum class ModelFileOutcome { refused, translated };

// The uncompiled model file fuzz entry point: reads the bytes as a model file and, when they
// translate, parses the program text written for them (a text the runtime's own reader refuses
// is a translator fault and aborts). Never throws; a crash or sanitizer report is the fault being
// hunted.
ModelFileOutcome fuzzModelFile(const uint8_t *data, size_t size);
