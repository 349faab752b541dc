#pragma once

#include <string>

namespace vkl {

// The sound of a recording or a video as a file of its own, for readers that want sound alone.
// A file without video is its own sound file: its path comes back and nothing is created. A
// video's first audio track goes into a new file "velkor-" + UUID + ".m4a" in the temporary
// folder ($TMPDIR, else /tmp), created exclusively with mode 0600: AAC is copied packet by
// packet, any other sound is encoded to AAC. Removing that file is the caller's job; a failure
// here leaves none behind. Throws RunError "<name> is not a media file this machine can read",
// "<name> has no audio track" or "could not read the audio out of <name>", and
// TemporaryFileError when the temporary file cannot be made. Any thread.
std::string audioOnly(const std::string &path);

} // namespace vkl
