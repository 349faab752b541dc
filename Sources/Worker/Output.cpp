/*
 * Writes bytes to file descriptors and builds the answer lines. Markers and answers both end in
 * writeAll, which reports failure by its result: StageMarkers ignores it, while the request loop
 * treats it as a closed stream.
 */
#include "Worker/Output.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "JSON/DecimalText.hpp"
#include "JSON/JSON.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace vkl::worker {

bool writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      // A descriptor its opener made non-blocking: wait until it takes more.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
          continue;
      }
      return false;
    }
    // A short write drops just the part taken: 4 of 10 bytes written leaves 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void StageMarkers::write(std::string_view marker) const {
  std::string line(marker);
  line += '\n';
  writeAll(fd_, line);
}

void StageMarkers::progress(double fraction) const {
  write(std::string(progressPrefix) + decimalText(fraction));
}

std::string failureLine(const std::string &id, const std::string &message) {
  // Both texts are repaired first, because writeJSON throws on invalid UTF-8 and a failure answer
  // must still go out.
  const nlohmann::json answer = {
      {"id", repairUTF8(id)}, {"ok", false}, {"error", repairUTF8(message)}};
  return writeJSON(answer) + "\n";
}

std::string successLine(const std::string &id, const nlohmann::json &result) {
  const nlohmann::json answer = {{"id", id}, {"ok", true}, {"result", result}};
  return writeJSON(answer) + "\n";
}

} // namespace vkl::worker
