#pragma once

#include "LocalHub/LocalHub.hpp"

#include <filesystem>

namespace vkl::testsupport {

// Writes the tiny models of sayla, dorvik, tonkel, hesko, sonvel and snippa below `root`, one
// folder each, and serves each as "velkor-labs/<id>" at the revisions the CLI and the worker ask
// for.
void serveRecordingModels(const std::filesystem::path &root, test::LocalHub &hub);

} // namespace vkl::testsupport
