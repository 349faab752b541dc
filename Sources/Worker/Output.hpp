#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace vkl::worker {

// Writes all of `bytes` to `fd` unbuffered, retrying short writes and interrupted calls (and
// waiting on a non-blocking descriptor that is full). Returns
// false (errno set) when the descriptor refuses them, such as EPIPE for a reader that is gone.
// Thread-safe.
bool writeAll(int fd, std::string_view bytes) noexcept;

// The answers' stream has been closed by its reader (or otherwise refuses writes).
class OutputClosed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The stage markers on stderr: each line, its line feed included, in one write, so the lines of
// the loop and of a transcription's progress callbacks never interleave. A marker that cannot be
// written is dropped. Thread-safe.
class StageMarkers {
public:
  explicit StageMarkers(int fd) : fd_(fd) {}

  static constexpr const char *transcribeLoading = "VANTIRO_ASR stage loading";
  static constexpr const char *transcribeRunning = "VANTIRO_ASR stage transcribing";
  static constexpr const char *progressPrefix = "VANTIRO_NATIVE_ASR ";
  static constexpr const char *selectLoading = "VANTIRO_SELECTION loading";
  static constexpr const char *selectRunning = "VANTIRO_SELECTION selecting";

  void write(std::string_view marker) const;
  // progressPrefix followed by the fraction's shortest round-trip form ("0.0", "0.25", "5e-05").
  void progress(double fraction) const;

private:
  int fd_;
};

// The answer lines, each compact JSON and a line feed. The id and the message come out as valid
// UTF-8 whatever they hold.
std::string failureLine(const std::string &id, const std::string &message);
// Throws JSONEncodingError when the result holds a value JSON cannot express (a non-finite
// number, invalid UTF-8).
std::string successLine(const std::string &id, const nlohmann::json &result);

} // namespace vkl::worker
