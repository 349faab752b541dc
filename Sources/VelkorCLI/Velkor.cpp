/*
 * Turns an argument list into one command run and a process exit status. velkorMain installs the
 * signal cleanup and then the runners, and hands the arguments to runCommandLine, which parses
 * them, acts on the outcome and turns exceptions into a message on stderr and a status. That
 * status is provisional until stdout has been flushed, because a success whose output was lost
 * becomes a failure.
 */
#include "VelkorCLI/Velkor.hpp"

#include "PlatformSupport/RemovedOnSignal.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "VelkorCLI/Arguments/Completion.hpp"
#include "VelkorCLI/Arguments/HelpText.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Commands/CommandTree.hpp"
#include "VelkorCLI/RunError.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace vkl {

namespace {

void writeTo(std::FILE *stream, const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void usageBlock(const std::string &message, const std::optional<std::string> &helpLine,
                const std::vector<const CommandDefinition *> &path) {
  std::string block = "Error: " + terminalText(message) + "\n";
  if (helpLine)
    block += "Help:  " + *helpLine + "\n";
  block += "Usage: " + usageText(path) + "\n";
  block += "  See '" + commandPathText(path) + " --help' for more information.\n";
  // Buffered output goes out first, so the error appears after what was already printed when both
  // streams share a terminal.
  std::fflush(stdout);
  writeTo(stderr, block);
}

// Messages carry text from outside (a hub's listing, a server's answer, a file name), which must
// not reach a terminal as escape sequences.
void failureLine(const std::string &message) {
  std::fflush(stdout);
  if (!message.empty())
    writeTo(stderr, "Error: " + terminalText(message) + "\n");
}

} // namespace

ExitStatus runCommandLine(const CommandDefinition &root,
                          const std::vector<std::string> &arguments) {
  // Declared outside both try blocks because the ValidationError handler below still needs the
  // parsed path.
  ParseOutcome outcome;
  try {
    outcome = parseCommandLine(root, arguments);
  } catch (const ParseError &error) {
    usageBlock(error.message(), error.helpLine, error.path);
    return ExitStatus::usage;
  }
  try {
    switch (outcome.action) {
    case ParseOutcome::Action::help:
      writeTo(stdout, helpText(outcome.path));
      return ExitStatus::success;
    case ParseOutcome::Action::version:
      writeTo(stdout, root.version + "\n");
      return ExitStatus::success;
    case ParseOutcome::Action::completion:
      writeTo(stdout, completionScript(root, outcome.shell));
      return ExitStatus::success;
    case ParseOutcome::Action::run:
      break;
    }
    // The last element of the path is the command to run, so a run outcome must carry a non-empty
    // path.
    const CommandDefinition &command = *outcome.path.back();
    // A command without a function of its own prints its help and counts as a success.
    if (command.run)
      command.run(outcome.arguments);
    else
      writeTo(stdout, helpText(outcome.path));
    return ExitStatus::success;
  } catch (const ValidationError &error) {
    // Arguments the command itself rejects are answered like a parse error, with status 64, but
    // without a help line.
    usageBlock(error.message(), std::nullopt, outcome.path);
    return ExitStatus::usage;
  } catch (const std::exception &error) {
    failureLine(error.what());
    return ExitStatus::failure;
  } catch (...) {
    failureLine("an unknown error stopped the command");
    return ExitStatus::failure;
  }
}

int velkorMain(int argc, char **argv, const std::vector<RunnerMaker> &runners) {
  // First, before any thread: an interrupted command removes what it was making.
  SignalCleanup::install();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  // Stays a failure if installing the runners throws before any command has run.
  ExitStatus status = ExitStatus::failure;
  try {
    Runners::install(runners);
    status = runCommandLine(velkorCommand(), arguments);
  } catch (const std::exception &error) {
    failureLine(error.what());
  }
  // A result lost on its way out (a full disk, a closed stdout) must not read as a success.
  const bool flushed = std::fflush(stdout) == 0;
  // Saved at once, since later library calls may overwrite errno.
  const int reason = errno;
  // ferror also catches an earlier write that failed when the last flush had nothing left to send.
  // A status that is already a failure is kept.
  if (status == ExitStatus::success && (!flushed || std::ferror(stdout))) {
    failureLine(flushed ? "could not write to stdout."
                        : "could not write to stdout: " + std::string(std::strerror(reason)));
    status = ExitStatus::failure;
  }
  return static_cast<int>(status);
}

} // namespace vkl
