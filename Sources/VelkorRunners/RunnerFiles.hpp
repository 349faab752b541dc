#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vkl {

struct RunArguments;
class TemporaryFile;

namespace runners {

// Writes `text` as the file at `path` and gives the absolute path written. The text goes into a
// hidden file beside the target that takes the name only once it is whole (Destination::place):
// without `force` a name taken meanwhile steps aside to the next free one and nothing is
// replaced; with it the old file is replaced whole. A failed or interrupted write removes what
// it began. Throws RunError or std::system_error.
std::string writeOutput(const std::string &path, std::string_view text, bool force);

// The transcript an earlier run hands over with --transcript: the path given, or for "-" a
// temporary copy of standard input, which goes however the run ends (a signal included) since it
// may hold private text.
class TranscriptInput {
public:
  // Reads standard input for "-"; throws TranscriptFile::url's errors.
  explicit TranscriptInput(const RunArguments &arguments);
  ~TranscriptInput();
  TranscriptInput(const TranscriptInput &) = delete;
  TranscriptInput &operator=(const TranscriptInput &) = delete;

  // Absent without --transcript.
  const std::optional<std::filesystem::path> &path() const { return path_; }

private:
  std::optional<std::filesystem::path> path_;
  std::unique_ptr<TemporaryFile> copy_; // the copy of standard input, for "-"
};

} // namespace runners
} // namespace vkl
