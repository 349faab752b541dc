#pragma once

#include <cstddef>
#include <cstdint>

// The model.mil fuzz entry point: parses the bytes and, when they parse, checks and compiles
// every function (weight references are refused, since no weight file exists). Returns true
// when the text compiled. Never throws; a crash or sanitizer report is the fault being hunted.
bool fuzzMilText(const uint8_t *data, size_t size);
