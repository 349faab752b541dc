#pragma once

#include <cstddef>
#include <cstdint>

enum class FlowFuzzOutcome { refused, read };

// The flow file fuzz entry point: reads the bytes as a flow file and, when they read, checks
// what came back: unique ids, every wire leading to an earlier step, implied inputs among the
// wired ones, every problem naming its step first. A crash, a sanitizer report, an exception
// other than the reader's refusal or a broken check (a trap) is the fault being hunted.
FlowFuzzOutcome fuzzFlowFile(const uint8_t *data, size_t size);
