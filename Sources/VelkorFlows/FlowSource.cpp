/*
 * Turns what was typed after a command into flow text, and that text into a Flow. A path that
 * names something other than a folder is read as the flow file; only when there is none does the
 * name go to the templates. Once such a file exists, a failed read ends in RunError and no
 * template is tried. Parsing is a separate step on the kept text, so load can succeed for text
 * that flow() then refuses.
 */
#include "VelkorFlows/FlowSource.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorFlows/Templates.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vkl::flows {

namespace {

// The file's first `limit` bytes at most; none when it cannot be opened or read.
std::optional<std::string> readPrefix(const std::string &path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buffer[64 * 1024];
  bool failed = false;
  while (text.size() < limit) {
    // The last read is cut to what is left, so the text never grows past `limit`.
    const std::size_t wanted = std::min(sizeof buffer, limit - text.size());
    const ssize_t n = ::read(fd, buffer, wanted);
    // A signal may interrupt a read before it delivers anything; that is neither an error nor the
    // end.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      failed = true;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed)
    return std::nullopt;
  return text;
}

} // namespace

FlowSource FlowSource::load(std::string_view typed) {
  const std::string name(typed);
  struct stat info {};
  if (::stat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    // One byte past the limit tells a file at the limit from a longer one.
    auto text = readPrefix(name, FlowFile::kMaxBytes + 1);
    if (text && text->size() > FlowFile::kMaxBytes)
      throw RunError(name + ": the flow file is over 8MB.");
    if (!text || !isValidUTF8(*text))
      throw RunError("could not read " + name + " as UTF-8 text.");
    return FlowSource{name, std::move(*text)};
  }
  if (auto entry = Templates::find(name))
    return FlowSource{std::move(entry->name), std::move(entry->yaml)};
  throw RunError("no flow file or template named " + name +
                 ". `velkor flow templates` lists the templates.");
}

Flow FlowSource::flow() const {
  try {
    return FlowFile::read(text);
  } catch (const FlowFile::ReadError &error) {
    throw RunError(name + ": " + error.description());
  }
}

} // namespace vkl::flows
