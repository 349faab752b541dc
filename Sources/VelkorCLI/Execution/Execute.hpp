#pragma once

#include "VelkorCLI/Execution/Inputs.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/Output/Output.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// The one road by which every model command runs a model. Each function throws RunError (or
// the error of the runner, the store or the platform, unchanged); results leave only through
// the runner's output. `registry` is the process's runners unless a caller brings its own.
struct Execute {
  // The runner for an id (matched lower-cased), or RunError with the lookup's message.
  static const ModelRunner &resolveRunner(const std::string &id,
                                          const RunnerRegistry &registry = Runners::shared());

  // One input: a text for a text model (stdin when absent), or one path.
  static void run(const std::string &id, const std::optional<std::string> &rawInput,
                  const RunArguments &arguments, const Output &out,
                  const RunnerRegistry &registry = Runners::shared());

  // Paths and folders for a model that takes files; several make one batch.
  static void run(const std::string &id, const std::vector<std::string> &rawInputs, bool recursive,
                  const RunArguments &arguments, const Output &out,
                  const RunnerRegistry &registry = Runners::shared());

  // Returns at once when the model is cached, else downloads it under "downloading <id>".
  static void ensureDownloaded(const ModelRunner &runner, const Output &out);

  // Piped standard input as trimmed UTF-8 text; absent at a terminal, for invalid UTF-8 or
  // when nothing but white space came. Throws RunError once more than wholeTextLimitBytes came,
  // before reading on.
  static std::optional<std::string> readStdin();

  // Under --json, refuses what the document would have to carry but JSON cannot hold: a path
  // (made absolute, as outputs are reported) or option value that is not UTF-8. Throws
  // RunError naming it, before anything is written.
  static void requireEncodablePath(const std::string &path, const Output &out);
  static void requireEncodableArguments(const RunArguments &arguments, const Output &out);

  // The noun of a kind in messages: "audio or video", "image", "image or video".
  static std::string noun(RunInputKind kind);
  // The "Skipped …" line for the entries a folder expansion left out, or absent.
  static std::optional<std::string> skippedNote(const Inputs::Expanded &expanded,
                                                RunInputKind kind);
  // The text an error shows the user.
  static std::string message(const std::exception &error);
};

} // namespace vkl
