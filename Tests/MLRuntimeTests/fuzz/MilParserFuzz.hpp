#pragma once

#include <cstddef>
#include <cstdint>

// What the fuzz entry point made of one input.
enum class FuzzOutcome { refused, compiled, ran };

// The model.mil fuzz entry point: parses the bytes and, when they parse, checks and compiles
// every function (weight references are refused, since no weight file exists) and runs those
// with small static shapes on inputs of ones. Never throws; a crash or sanitizer report is the
// fault being hunted.
FuzzOutcome fuzzMilText(const uint8_t *data, size_t size);
