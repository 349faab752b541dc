#pragma once

// Stand-in models for the worker's test build, steered by the environment of the process:
//
//   VKL_FAKE_LOG         a file to which each model event is appended as one line:
//                        "create snippa <cache> <units>", "load sayla <cache>",
//                        "load namora <maxTokens> <cache>", "download snippa", "generate <text>",
//                        "transcribe <path> <phrase count>", "select <count> <limit or none>";
//                        <cache> is "(none)" or the cache root in brackets
//   VKL_FAKE_MISSING     models ("sayla,namora,snippa") whose files count as not in the cache
//   VKL_FAKE_FAILING     events that fail, each once per mention and in order of use:
//                        "load sayla", "load namora", "download snippa", "generate", "select"
//                        separated by commas ("load sayla,load sayla,generate")
//   VKL_FAKE_CLIPS       the JSON array of clips every selection returns:
//                        [{"ids": [0, 1], "text": "…", "score": 0.5}]; by default none below
//                        three sentences, else one over the first three
//
// A transcription reads its source as a JSON script: {"text": "…", "words": [["w", start, end]],
// "progress": [0.5, 1.0], "processingTime": 1.5 or "nan", "sleepSeconds": 0}; a source that
// cannot be read fails like an unreadable recording.

#include "Worker/ModelServices.hpp"

#include <memory>

namespace vkl::test {

std::unique_ptr<worker::ModelServices> fakeModelServices();

} // namespace vkl::test
