#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vkl {

struct RunArguments;

namespace runners {

// Writes `text` as the file at `path` (absolute) and gives the path written. Without `force` a
// new file is created exclusively, so a name taken meanwhile steps aside to the next free one
// and nothing is replaced; with it the text goes into a file beside the target that is renamed
// over it, so a failed write leaves the old file whole. A failed write removes what it began.
// Throws RunError or std::system_error.
std::string writeOutput(const std::string &path, const std::string &text, bool force);

// The transcript an earlier run hands over with --transcript: the path given, or for "-" a
// temporary copy of standard input, which goes however the run ends since it may hold private
// text.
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
  bool fromStandardInput_ = false;
};

} // namespace runners
} // namespace vkl
