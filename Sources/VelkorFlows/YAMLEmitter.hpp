#pragma once

#include "VelkorFlows/YAMLNodes.hpp"

#include "PlatformSupport/MessageError.hpp"

#include <string>
#include <string_view>

namespace vkl::flows::yaml {

// libyaml refused to write a document (an alias in it, text that is not UTF-8).
class EmitError : public MessageError {
public:
  using MessageError::MessageError;
};

// The style that keeps a text a text when written: a literal block when it holds a line feed;
// double quotes when written plain it would read as something else (yes, 3, 0x10, .5, null, "",
// a timestamp, "<<", "="); otherwise `any`, which leaves plain or quoted to the emitter.
ScalarStyle textStyle(std::string_view text);

// The root of `document` as YAML text: block style for every non-empty mapping and sequence,
// [] and {} for empty ones, indentation of two, the items of a sequence under a key at the
// key's column, lines folded at 100 columns, non-ASCII characters as they are, line feeds, no
// version directive or tags, and no document markers but "---" for a root that is an empty plain
// scalar (written as nothing, it would read back as no document); pairs in the order given; each
// scalar in its style, where libyaml allows it (a literal block whose line ends in a space falls
// back to double quotes). Aliases are not written. Throws EmitError, and std::out_of_range for a
// document without a root. Thread-safe.
std::string emit(const Document &document);

} // namespace vkl::flows::yaml
