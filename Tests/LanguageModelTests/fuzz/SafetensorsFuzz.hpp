#pragma once

#include <cstddef>
#include <cstdint>

// The safetensors fuzz entry point: parses the bytes as a whole file and reads every element of
// every tensor it accepts. Returns the number of tensors accepted, or -1 when the file is
// refused. Never throws; a crash or sanitizer report is the fault being hunted.
int fuzzSafetensors(const uint8_t *data, size_t size);
