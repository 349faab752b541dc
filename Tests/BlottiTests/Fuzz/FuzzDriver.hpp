#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Every fuzz target defines the libFuzzer entry point and the seeds the bounded driver mutates.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
std::vector<std::vector<std::uint8_t>> fuzzSeeds();
