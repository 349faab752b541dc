#pragma once

#include "VelkorFlows/FlowFile.hpp"

#include <string>
#include <string_view>

namespace vkl::flows {

// Where a flow that a command works on comes from: a flow file, or a template by name.
struct FlowSource {
  // A file's path exactly as typed, or the template's own name.
  std::string name;
  // The flow's YAML: the whole file, or the template's text.
  std::string text;

  // The file at `name` (relative to the current folder) when something other than a folder is
  // there, else the template `Templates::find(name)`. Reads at most FlowFile::kMaxBytes + 1
  // bytes, so a huge file or an endless device costs no more than the reader's limit. Throws
  // RunError: "<name>: the flow file is over 8MB.", "could not read <name> as UTF-8 text.", or
  // "no flow file or template named <name>. …". Thread-safe.
  static FlowSource load(std::string_view name);

  // The text read by FlowFile::read; a ReadError becomes RunError "<name>: <message>", every
  // other error passes unchanged. The problems come back in the flow.
  Flow flow() const;

  bool operator==(const FlowSource &) const = default;
};

} // namespace vkl::flows
