#pragma once

#include "VelkorFlows/Value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::flows {

class FlowRun;

// How flows save values as files: beside the first input, in --output-dir, or in a folder a
// step names. Nothing saved ever replaces an input of the run, and without `force` nothing
// replaces any file: a taken name steps aside to "<stem>-2.<ext>" and so on.
struct FolderWriter {
  // The folder a `folder` setting names: `root` when empty, the path itself when it starts with
  // "/" or "~" (the home folder), else that folder inside `root`; standardised (no "." or ".."
  // parts).
  static std::string resolve(std::string_view folder, const std::string &root);
  // The `name` setting with {{a}}, {{name}}, {{date}} and {{time}} filled, "/" and ":" turned
  // into "-", and white space trimmed.
  static std::string fileName(std::string_view name, const std::optional<Value> &a,
                              const std::optional<std::string> &input);
  // "vtt", "srt", "md" or "txt", by what the text looks like.
  static std::string textExtension(std::string_view text);
  // Saves `value` in `folder` (made with its parents) as its kind asks and gives the paths
  // written, in order. A new file is created exclusively, a copy goes in through a finished
  // temporary file; under `force` only a regular file or a symbolic link is replaced (the link
  // itself, never its target), and never a path in `inputs`. Throws StepError with the system's
  // error; files saved before a failure stay.
  static std::vector<std::string> write(const Value &value, const std::string &folder,
                                        const std::string &name, bool force,
                                        const std::vector<std::string> &inputs);
  // The value with every file in the run's scratch folder saved into the output folder and
  // its path replaced by the saved one (recorded on the run); everything else unchanged.
  static Value keep(const Value &value, FlowRun &run);
};

struct CSV {
  // A header of every record field name, by first appearance, then a row per item; cells with
  // a comma, quote or line break quoted; "\n" after every line.
  static std::string text(const std::vector<Value> &items);
};

} // namespace vkl::flows
