/*
 * Installs the tool's instructions where coding agents read them. `run` settles the agents, named
 * or detected, checks all destination paths, then for each one reads the old file, builds the new
 * content and writes only if the two differ. The codex file may hold the user's own text, so just
 * a marked section of it is replaced; the other agents get a file that is replaced whole. Failures
 * surface as RunError, and agents handled before a failure keep their new files.
 */
#include "VelkorCLI/Commands/Setup.hpp"

#include "PlatformSupport/BoundedRead.hpp"
#include "PlatformSupport/TemporaryFile.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Commands/Docs.hpp"
#include "VelkorCLI/Execution/Execute.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vkl {
namespace {

constexpr std::array<Setup::Agent, 3> kAgents = {Setup::Agent::claude, Setup::Agent::codex,
                                                 Setup::Agent::pi};

// An empty HOME counts as unset and falls back to the password database. An empty result means
// that no home is known, which `agents` checks for.
std::string homeFolder() {
  if (const char *home = std::getenv("HOME"); home && *home)
    return home;
  if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_dir)
    return entry->pw_dir;
  return "";
}

std::string page(const char *name) {
  const Docs::Page *found = Docs::find(name);
  if (!found)
    throw RunError(std::string("the ") + name + " page is missing from this build.");
  return std::string(found->markdown);
}

// The file's text; none when it does not exist. Any other failure stops the command, so a file
// that cannot be read is never replaced by a guess.
std::optional<std::string> readExisting(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::nullopt;
    throw RunError("could not read " + path + ": " + std::strerror(errno));
  }
  // Owns the descriptor from here on, so it is closed on the normal return and on each throw
  // below.
  UniqueFd owned(fd);
  try {
    return readToEnd(fd, path);
  } catch (const TooMuchText &error) {
    throw RunError(error.what());
  } catch (const std::system_error &error) {
    throw RunError("could not read " + path + ": " + error.code().message());
  }
}

// Writes through a temporary file in the same folder renamed over the target, keeping the old
// file's permissions.
void writeAtomically(const std::string &path, const std::string &content) {
  const std::filesystem::path target(path);
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  if (error)
    throw RunError(error.message());
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  const std::string folder = target.parent_path().string();
  const std::string name = target.filename().string();
  try {
    // The temporary file sits in the target's folder because a rename cannot cross file systems.
    // Readers see either the old content or the new, never half of it.
    TemporaryFile temporary([&] { return folder + "/" + randomFileName("." + name + "-"); });
    temporary.write({reinterpret_cast<const std::uint8_t *>(content.data()), content.size()});
    // An existing file keeps its permission bits. A new one gets what a plain create would give: a
    // mask of 022 turns 0666 into 0644. The mask can only be read by setting it, hence the two
    // calls, and it is shared by the whole process.
    const mode_t mode = existed ? (old.st_mode & 07777) : (0666 & ~[] {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      return mask;
    }());
    // The close is checked before the rename because a write error may show up only then, and the
    // old file must still be in place if it does.
    if (::fchmod(temporary.fd(), mode) != 0 || temporary.close() != 0)
      throw RunError(std::strerror(errno));
    if (std::rename(temporary.path().c_str(), path.c_str()) != 0)
      throw RunError(std::strerror(errno));
    temporary.keep();
  } catch (const TemporaryFileError &failure) {
    throw RunError(std::strerror(failure.code().value()));
  }
}

} // namespace

std::string Setup::textValue(Agent agent) {
  switch (agent) {
  case Agent::claude:
    return "claude";
  case Agent::codex:
    return "codex";
  case Agent::pi:
    return "pi";
  }
  return "claude";
}

// The codex file differs in more than its base: in a project at /work/app it is
// /work/app/AGENTS.md, globally it is .codex/AGENTS.md under the home folder.
std::string Setup::destination(Agent agent, bool global) {
  std::string base = global ? homeFolder() : std::filesystem::current_path().string();
  switch (agent) {
  case Agent::claude:
    return base + "/.claude/skills/velkor/SKILL.md";
  case Agent::codex:
    return base + (global ? "/.codex/AGENTS.md" : "/AGENTS.md");
  case Agent::pi:
    return base + (global ? "/.pi/agent/skills/velkor/SKILL.md" : "/.pi/skills/velkor/SKILL.md");
  }
  return base;
}

// Looks for an executable regular file in each PATH folder; the file type is tested because
// folders usually carry the execute bit too. Empty entries are skipped, so "/usr/bin::/bin" tries
// two folders and never the current one.
bool Setup::onPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (entry.empty())
      continue;
    const std::string candidate = std::string(entry) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

std::string Setup::withSection(const std::string &text, const std::string &body) {
  const std::string section =
      std::string(startMarker) + "\n" + std::string(trimLineBreaks(body)) + "\n" + endMarker + "\n";
  const std::string_view start(startMarker);
  const std::string_view end(endMarker);
  std::size_t from = text.find(start);
  std::size_t to = text.find(end);
  if (from != std::string::npos && to != std::string::npos && to < from) {
    // An end marker before the first start: the section is the last start marker with an end
    // marker after it; without one it is appended, so the whole text survives.
    from = text.rfind(start);
    to = text.find(end, from + start.size());
  }
  // The section goes in without its last line break, since the text after the old end marker still
  // has its own. A second run with the same page therefore yields the same text, and `run` reports
  // it as current.
  if (from != std::string::npos && to != std::string::npos && to > from)
    return text.substr(0, from) + section.substr(0, section.size() - 1) +
           text.substr(to + end.size());
  if (text.empty())
    return section;
  // Without a complete section, the new one follows the existing text after one blank line.
  return std::string(trimLineBreaks(text)) + "\n\n" + section;
}

std::vector<Setup::Agent> Setup::agents() const {
  if (agent)
    return {*agent};
  std::vector<Agent> found;
  const std::string home = homeFolder();
  for (Agent candidate : kAgents) {
    struct stat info {};
    const std::string entry = home + "/." + textValue(candidate);
    // Either sign is enough: a program on PATH or an entry such as .codex in the home folder.
    // lstat lets a dangling link count as well. The check for an empty home keeps the lookup from
    // falling on the root folder.
    if (onPath(textValue(candidate)) || (!home.empty() && ::lstat(entry.c_str(), &info) == 0))
      found.push_back(candidate);
  }
  if (found.empty())
    throw RunError(
        "no coding agent found on this machine. Name one: velkor setup claude, codex, or pi.");
  return found;
}

Setup Setup::from(const ParsedArguments &arguments) {
  Setup setup;
  if (const auto name = arguments.value("agent"))
    for (Agent candidate : kAgents)
      if (textValue(candidate) == *name)
        setup.agent = candidate;
  setup.global = arguments.flag("global");
  setup.options = GlobalOptions::from(arguments);
  return setup;
}

void Setup::run() const {
  const std::vector<Agent> chosen = agents();
  const Output out(options);
  // Every path the result names, before any file is written.
  for (Agent each : chosen)
    Execute::requireEncodablePath(destination(each, global), out);
  std::vector<Written> rows;
  for (Agent each : chosen) {
    const std::string path = destination(each, global);
    const std::optional<std::string> existing = readExisting(path);
    const std::string old = existing.value_or("");
    std::string content;
    if (each == Agent::codex) {
      // Checked before anything is merged, so a file in another encoding stops the command with
      // its bytes untouched.
      if (!isValidUTF8(old))
        throw RunError(path + " is not UTF-8 text; it was left as it is.");
      content = withSection(old, page("codex"));
    } else {
      content = page("skill");
    }
    std::string action = "current";
    // A missing file is always written. An existing empty file also reports "written", because the
    // action goes by the old text and not by whether the file was there.
    if (!existing || *existing != content) {
      writeAtomically(path, content);
      action = old.empty() ? "written" : "updated";
    }
    rows.push_back({textValue(each), path, action});
  }
  if (out.json) {
    out.emit(rows);
    return;
  }
  const Palette palette = Palette::resolve(options.noColor, options.json);
  for (const Written &row : rows) {
    std::string action = row.action;
    // The three action words have seven letters each, so a width of 8 leaves one space before the
    // agent name.
    action.resize(8, ' ');
    out.line(palette.paint(Color::sage, action) + palette.model(row.agent) + "  " +
             palette.paint(palette.dim(), row.path));
  }
}

void to_json(nlohmann::json &json, const Setup::Written &row) {
  json = {{"agent", row.agent}, {"path", row.path}, {"action", row.action}};
}

} // namespace vkl
