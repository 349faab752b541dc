/*
 * Takes a model id and its inputs through to a runner: find the runner, check input and options,
 * fetch the model if needed, run. One Execute::run overload handles a single input or piped text.
 * The other expands a list of files, then hands the whole set to a SetRunner, falls back to the
 * single-input overload, or runs the files one after another as a batch. Options are checked
 * before the download, so a bad one costs no transfer. In a batch a failing file is reported and
 * the rest still run, with one RunError at the end giving the count.
 */
#include "VelkorCLI/Execution/Execute.hpp"

#include "PlatformSupport/BoundedRead.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <unistd.h>

namespace vkl {

namespace {

constexpr size_t kSkippedNamesShown = 5;
constexpr const char *kBatchIndent = "  ";

// Lines on standard error carry text from outside (file names, a server's answer), which must not
// reach a terminal as escape sequences.
void writeError(const std::string &text) {
  const std::string shown = terminalText(text);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
}

// Options that name one output, refused with several inputs, in the order they are checked.
struct OneInputOption {
  const char *key;
  const char *message;
};
// The table order decides which message is shown: with both --output and --format given, the one
// for --output wins.
constexpr OneInputOption kOneInputOptions[] = {
    {"output", "--output names one file. Run one input at a time, or let each output land beside "
               "its input."},
    {"transcript", "--transcript belongs to one recording. Run one input at a time."},
    {"format", "--format writes one document to stdout. Pass --json for one array, or run one "
               "input at a time."},
};

// Options whose value is a path that a document may report, made absolute.
const std::set<std::string> kPathOptions = {"output", "output-dir", "transcript", "similar-to"};

} // namespace

// Lookups in the registry use the lower-cased id, while messages repeat it as typed. The tests
// after a failed find run from the most specific reason to the most general, and each ends in a
// throw, so callers always receive a usable runner.
const ModelRunner &Execute::resolveRunner(const std::string &id, const RunnerRegistry &registry) {
  const std::string key = lowercased(id);
  if (const ModelRunner *runner = registry.find(key))
    return *runner;
  if (registry.unavailable().count(key))
    throw RunError(id + " does not run on Linux yet. It runs on macOS.");
  if (registry.isPending(key))
    throw RunError(id + " cannot run yet: this build of velkor has no runner for it.");
  if (!catalog::Manifest::shared().model(id))
    throw RunError("no model named " + id + ". Try `velkor models`.");
  throw RunError(id + " has no runner on this platform. `velkor info " + id +
                 "` shows where it runs.");
}

std::optional<std::string> Execute::readStdin() {
  // On a terminal, reading would wait for someone to type, so it counts as no text at once.
  if (isatty(STDIN_FILENO) == 1)
    return std::nullopt;
  std::string bytes;
  try {
    // Too much text is an error the user must see, while an unreadable stdin just counts as no
    // text and leaves the caller to say that text is needed.
    bytes = readToEnd(STDIN_FILENO, "standard input");
  } catch (const TooMuchText &error) {
    throw RunError(error.what());
  } catch (const std::system_error &) {
    return std::nullopt; // stdin that cannot be read (a folder) brings no text
  }
  if (!isValidUTF8(bytes))
    return std::nullopt;
  // Input of white space alone is trimmed to nothing and treated like no input.
  std::string text(trimWhitespace(bytes));
  if (text.empty())
    return std::nullopt;
  return text;
}

void Execute::requireEncodablePath(const std::string &path, const Output &out) {
  if (!out.json)
    return;
  std::error_code error;
  // A relative path can be valid UTF-8 while the working folder in front of it is not, so both
  // forms are checked. If the absolute form cannot be worked out, the path is judged alone.
  const std::string absolute = std::filesystem::absolute(path, error).string();
  if (isValidUTF8(path) && (error || isValidUTF8(absolute)))
    return;
  // Shows the form that is at fault: the path as given when it is invalid itself, otherwise the
  // absolute one.
  const std::string &shown = isValidUTF8(path) ? absolute : path;
  throw RunError(escapedUTF8(shown) +
                 " has a name that is not UTF-8, which JSON cannot hold. Rename it, or run "
                 "without --json.");
}

void Execute::requireEncodableArguments(const RunArguments &arguments, const Output &out) {
  if (!out.json)
    return;
  for (const auto &[key, value] : arguments.values) {
    if (!isValidUTF8(value))
      throw RunError("--" + key + " " + escapedUTF8(value) +
                     " is not UTF-8, which JSON cannot hold. Run without --json.");
    // Values of path options pass through a second check because their absolute form may be
    // invalid even when the value is not. A lone "-" is not resolved as a path.
    if (kPathOptions.count(key) != 0 && value != "-")
      requireEncodablePath(value, out);
  }
}

std::string Execute::noun(RunInputKind kind) {
  switch (kind) {
  case RunInputKind::file:
    return "audio or video";
  case RunInputKind::image:
    return "image";
  case RunInputKind::visual:
    return "image or video";
  case RunInputKind::text:
    break;
  }
  return "";
}

std::optional<std::string> Execute::skippedNote(const Inputs::Expanded &expanded,
                                                RunInputKind kind) {
  // One skipped file reads "Skipped a.txt, not an image." With seven, the count comes first, five
  // names are listed and the note ends in ", and 2 more."
  const size_t k = expanded.skipped.size();
  if (k == 0)
    return std::nullopt;
  std::string phrase = kind == RunInputKind::file    ? "not audio or video"
                       : kind == RunInputKind::image ? "not an image"
                                                     : "not an image or video";
  std::string names;
  for (size_t i = 0; i < std::min(k, kSkippedNamesShown); ++i)
    names += (i == 0 ? "" : ", ") + expanded.skipped[i];
  if (k == 1)
    return "Skipped " + names + ", " + phrase + ".";
  std::string note = "Skipped " + std::to_string(k) + " files, " + phrase + ": " + names;
  if (k > kSkippedNamesShown)
    note += ", and " + std::to_string(k - kSkippedNamesShown) + " more";
  return note + ".";
}

std::string Execute::message(const std::exception &error) { return error.what(); }

void Execute::ensureDownloaded(const ModelRunner &runner, const Output &out) {
  if (runner.isDownloaded())
    return;
  Progress progress(Palette::resolve(out.noColor, out.json), out.quiet);
  const std::string label = "downloading " + runner.id();
  try {
    runner.download([&progress, &label](double fraction) { progress.update(fraction, label); });
  } catch (...) {
    // The progress display is finished on the failing path too, before the exception reaches code
    // that prints its message.
    progress.finish();
    throw;
  }
  progress.finish();
}

void Execute::run(const std::string &id, const std::optional<std::string> &rawInput,
                  const RunArguments &arguments, const Output &out,
                  const RunnerRegistry &registry) {
  const ModelRunner &runner = resolveRunner(id, registry);
  std::optional<std::string> input = rawInput;
  if (runner.inputKind() != RunInputKind::text && !input)
    throw RunError(id + " needs a file path.");
  if (runner.inputKind() == RunInputKind::text && !input) {
    // Standard input is read only when no text was passed, so an argument takes precedence over a
    // pipe.
    input = readStdin();
    if (!input)
      throw RunError(id + " needs text. Pass it as an argument or pipe it in.");
  }
  if (runner.inputKind() != RunInputKind::text)
    requireEncodablePath(*input, out);
  requireEncodableArguments(arguments, out);
  runner.validate(arguments);
  // The input is set on every path that gets here, so the dereference holds. The runner is asked
  // about this particular input, and the download is left out when it needs no model.
  if (runner.needsModel(*input))
    ensureDownloaded(runner, out);
  if (!out.json)
    Spacing::shared().requestGap();
  runner.run(*input, arguments, out);
  if (!out.json)
    Spacing::shared().requestGap();
}

void Execute::run(const std::string &id, const std::vector<std::string> &rawInputs, bool recursive,
                  const RunArguments &arguments, const Output &out,
                  const RunnerRegistry &registry) {
  const ModelRunner &runner = resolveRunner(id, registry);
  if (runner.inputKind() == RunInputKind::text)
    throw RunError(id + " takes text, not files. Pass the text as --input, or pipe it in.");
  const Inputs::Expanded expanded = Inputs::expand(rawInputs, extensions(runner.inputKind()),
                                                   noun(runner.inputKind()), recursive);
  // A lambda, so that the note is printed only after the checks and the download have passed; a
  // refused command shows just its error.
  auto noteSkipped = [&] {
    if (out.quiet)
      return;
    if (auto note = skippedNote(expanded, runner.inputKind()))
      writeError(*note + "\n");
  };

  if (const auto *setRunner = dynamic_cast<const SetRunner *>(&runner);
      setRunner && setRunner->asksSetQuestion(arguments)) {
    // The set is answered as a whole, so one unencodable name refuses all of it before the
    // download. The batch loop below checks each name inside its try, where it fails that file
    // alone.
    for (const std::string &file : expanded.files)
      requireEncodablePath(file, out);
    requireEncodableArguments(arguments, out);
    runner.validate(arguments);
    ensureDownloaded(runner, out);
    noteSkipped();
    if (!out.json)
      Spacing::shared().requestGap();
    setRunner->runSet(expanded.files, expanded.several, arguments, out);
    if (!out.json)
      Spacing::shared().requestGap();
    return;
  }

  if (!expanded.several) {
    // With no files left the input is nullopt, which the other overload refuses with its "needs a
    // file path" message. That overload also repeats the lookup and makes the remaining checks, so
    // none are needed here.
    run(id, expanded.files.empty() ? std::nullopt : std::optional(expanded.files.front()),
        arguments, out, registry);
    return;
  }

  for (const OneInputOption &option : kOneInputOptions)
    if (arguments.values.count(option.key))
      throw RunError(option.message);
  requireEncodableArguments(arguments, out);
  runner.validate(arguments);
  ensureDownloaded(runner, out);
  noteSkipped();

  auto batch = std::make_shared<Batch>();
  // A copy carries the batch and the indent to the runner. out stays as it was and is used for the
  // headings and the final emit.
  Output perFile = out;
  perFile.batch = batch;
  perFile.indent = kBatchIndent;
  const Palette palette = Palette::resolve(out.noColor, out.json);
  const size_t n = expanded.files.size();
  size_t failed = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string &path = expanded.files[i];
    out.line(palette.bold(path) + "  " +
             palette.paint(palette.dim(), std::to_string(i + 1) + "/" + std::to_string(n)));
    try {
      requireEncodablePath(path, out);
      runner.run(path, arguments, perFile);
    } catch (const std::exception &error) {
      ++failed;
      std::string text = message(error);
      // stdout is buffered and the message goes to stderr, so flushing first keeps it below the
      // lines already printed for this file.
      std::fflush(stdout);
      // A name that is not UTF-8 is shown escaped, as its own refusal shows it.
      const std::string shown = escapedUTF8(path);
      // The path is put in front only when the message does not already contain it, raw or
      // escaped, so no line names the file twice.
      const bool named =
          text.find(path) != std::string::npos || text.find(shown) != std::string::npos;
      writeError((named ? text : shown + ": " + text) + "\n");
    }
    if (i + 1 < n)
      out.line("");
  }
  // Emitted after the loop and before the failure count is thrown, so the results that were
  // gathered still come out when some files failed.
  if (out.json)
    out.emit(batch->items());
  else
    Spacing::shared().requestGap();
  if (failed > 0)
    throw RunError(std::to_string(failed) + " of " + std::to_string(n) +
                   " files failed. The messages are above.");
}

} // namespace vkl
