#pragma once

#include <memory>
#include <string>

namespace vkl {

class TemporaryFile;

// The sound of a recording as a file of its own: the recording itself, or a temporary file
// made for it that goes with the object, or with a signal that ends the process first.
class SoundFile {
public:
  explicit SoundFile(std::string recording);
  explicit SoundFile(std::unique_ptr<TemporaryFile> made);
  ~SoundFile();
  SoundFile(SoundFile &&) noexcept;
  SoundFile(const SoundFile &) = delete;
  SoundFile &operator=(const SoundFile &) = delete;

  const std::string &path() const { return path_; }
  // Whether a file was made for the sound (and is removed with the object).
  bool made() const { return made_ != nullptr; }

private:
  std::string path_;
  std::unique_ptr<TemporaryFile> made_;
};

// The sound of a recording or a video, for readers that want sound alone. A file without video
// is its own sound file: its path comes back and nothing is created. A video's audio track (the
// one every decode takes) goes into a new file "velkor-" + UUID + ".m4a" in the temporary folder
// ($TMPDIR, else /tmp), created exclusively with mode 0600, on the video's timeline: AAC that
// starts with the video is copied packet by packet, any other sound is encoded to AAC, with
// silence before a sound that starts late. A failure here leaves no file behind. Throws RunError
// "<name> is not a media file this machine can read", "<name> has no audio track" or "could not
// read the audio out of <name>", and TemporaryFileError when the temporary file cannot be made. Any
// thread.
SoundFile audioOnly(const std::string &path);

} // namespace vkl
