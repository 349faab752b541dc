#pragma once

#include <cstddef>
#include <cstdint>

// What the fuzz entry point made of one input.
enum class FuzzOutcome { refused, parsed };

// The YAML fuzz entry point: parses the bytes as a stream; for each document counts its nodes
// (aliases followed, capped), converts it to a setting when the count stays small, types every
// scalar, writes it out again and parses what was written, which must give one document; then
// reads the bytes as a `--set` text. Never throws; a crash, a sanitizer report or a written
// text that does not parse (a trap) is the fault being hunted.
FuzzOutcome fuzzFlowYAML(const uint8_t *data, size_t size);
