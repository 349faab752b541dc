/*
 * Turns the arguments of one run into a clip pipeline request, shows each phase the pipeline
 * reports, then writes the report as JSON or as text. The caption options are parsed by one static
 * function, shared by the check before any download and by the run itself, so both accept and
 * reject the same input. The caption mode it returns also picks the wording of the progress line.
 * Nothing is written as a result until the pipeline has returned, and an error it throws leaves
 * the run before that point.
 */
#include "VelkorRunners/SnippaRunner.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorRunners/RunnerFiles.hpp"
#include "VelkorRunners/RunnerFormat.hpp"
#include "VelkorRunners/RunnerSteps.hpp"

#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/FirstLoad.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorClipping/CaptionFont.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace vkl {
namespace {

constexpr int kClipTextWidth = 88;

// Merges several lambdas into one overloaded callable for std::visit, which picks the overload by
// the type held. A phase type that no lambda accepts is a compile error, so a new phase cannot be
// missed silently.
template <class... Cases> struct Visit : Cases... { using Cases::operator()...; };
template <class... Cases> Visit(Cases...) -> Visit<Cases...>;

// Prints two to four lines for each clip, then a closing note; a report without clips gets one
// sentence and no note.
void print(const ClipReport &report, const Palette &palette, double elapsed, const Output &out) {
  if (report.clips.empty()) {
    out.line("No clip stood out in " + std::to_string(report.sentences) + " sentences.");
    return;
  }
  const Color grey = Color::hex(palette.theme == Theme::light ? "#57606A" : "#9AA5A1");
  for (const Pick &pick : report.clips) {
    // 32 bytes hold any 64-bit number with its sign. The width of 2 keeps ids 1 to 99 aligned.
    char id[32];
    std::snprintf(id, sizeof id, "%2lld", static_cast<long long>(pick.id));
    out.line(palette.paint(Color::sage, id) + "  " +
             palette.paint(Color::darkTeal, Format::stamp(pick.start)) + " to " +
             palette.paint(Color::darkTeal, Format::stamp(pick.end)) + "  " +
             palette.paint(grey, Format::elapsed(pick.durationSec)));
    out.line("    " + truncate(pick.text, kClipTextWidth));
    if (pick.file)
      out.line("    " + palette.paint(grey, *pick.file));
    if (pick.captions)
      out.line("    " + palette.paint(grey, *pick.captions));
  }
  const std::size_t count = report.clips.size();
  out.note(std::to_string(count) + " clip" + (count == 1 ? "" : "s") + " from " +
           Format::spoken(report.materialSec) + " in " + Format::elapsed(elapsed) + ".");
}

} // namespace

SnippaRunner::SnippaRunner() : SnippaRunner(ClipPipeline()) {}

// An empty clock is replaced here, because calling an empty std::function throws.
SnippaRunner::SnippaRunner(ClipPipeline pipeline, Clock clock)
    : pipeline_(std::move(pipeline)),
      clock_(clock ? std::move(clock) : Clock(runners::steadySeconds)) {}

std::pair<CaptionMode, CaptionStyle> SnippaRunner::captions(const RunArguments &arguments) {
  // Lower-cased before the lookup, so "BURN" is accepted, and an unknown "Foo" is quoted in the
  // error as "foo".
  const std::string text = lowercased(arguments.value("captions").value_or("off"));
  const std::optional<CaptionMode> mode = captionMode(text);
  if (!mode)
    throw RunError("captions is burn, srt, or off, not " + text + ".");
  CaptionStyle::Options options;
  options.position = arguments.value("caption-position");
  options.align = arguments.value("caption-align");
  options.font = arguments.value("caption-font");
  options.size = arguments.value("caption-size");
  options.weight = arguments.value("caption-weight");
  options.color = arguments.value("caption-color");
  options.look = arguments.value("caption-style");
  options.quality = arguments.value("quality");
  options.lines = arguments.value("caption-lines");
  options.words = arguments.value("caption-words");
  // Parsed in every mode, so a bad style option is an error even when captions are off.
  CaptionStyle style = CaptionStyle::parse(options);
  // Called only for the error it throws when the font cannot be resolved; the result is dropped.
  if (*mode == CaptionMode::burn)
    CaptionFont::resolve(style.font, style.weight);
  return {*mode, std::move(style)};
}

std::pair<std::optional<double>, std::string> SnippaRunner::progressLine(const ClipPhase &phase,
                                                                         CaptionMode mode) {
  using Line = std::pair<std::optional<double>, std::string>;
  return std::visit(
      Visit{[](const ClipPhase::Downloading &p) -> Line {
              return {p.fraction, "downloading " + p.model + ", first run only"};
            },
            [](const ClipPhase::Loading &p) -> Line {
              return {std::nullopt, FirstLoad::label(p.model)};
            },
            [](const ClipPhase::Transcribing &p) -> Line {
              return {p.fraction, "transcribing"};
            },
            [](const ClipPhase::Selecting &) -> Line {
              return {std::nullopt, "selecting"};
            },
            [mode](const ClipPhase::Cutting &p) -> Line {
              const std::string verb = mode == CaptionMode::burn ? "captioning" : "cutting";
              // Names the clip being worked on, while the fraction counts finished ones: with 3
              // clips, 2 done gives "3 of 3" at 0.67. The cap keeps 3 done from reading "4 of 3".
              const std::int64_t shown = std::min(p.done + 1, p.of);
              // At least 1, so that a phase with no clips gives the fraction 0 and not a division
              // by zero.
              const std::int64_t whole = p.of < 2 ? 1 : p.of;
              return {static_cast<double>(p.done) / static_cast<double>(whole),
                      verb + " " + std::to_string(shown) + " of " + std::to_string(p.of)};
            }},
      phase.value);
}

void SnippaRunner::run(const std::string &input, const RunArguments &arguments,
                       const Output &out) const {
  runners::requireFile(input);
  ClipPipeline::Request request;
  request.media = input;
  // Lives until the run returns; the request carries only a path string taken from it.
  const runners::TranscriptInput transcript(arguments);
  if (transcript.path())
    request.transcript = transcript.path()->string();
  request.count = arguments.integer("count");
  request.outputDirectory = arguments.value("output-dir");
  request.selectOnly = arguments.flag("select-only");
  request.force = arguments.flag("force");
  std::tie(request.captions, request.style) = captions(arguments);
  const CaptionMode mode = request.captions;

  const Palette palette = Palette::resolve(out.noColor, out.json);
  Progress progress(palette, out.quiet);
  // Started after the options are parsed, so the time in the closing note covers the pipeline's
  // work, downloads included.
  const double started = clock_();
  // The callback holds `progress` by reference, so it may be called only while this function is
  // running.
  const ClipReport report = pipeline_.run(request, [&progress, mode](const ClipPhase &phase) {
    const auto [fraction, label] = progressLine(phase, mode);
    progress.update(fraction, label);
  });
  progress.finish();

  // Reached only when the pipeline returned without an error.
  FirstLoad::remember("sayla");
  FirstLoad::remember("snippa");
  // Notes go to stderr in both output modes, so they never become part of the JSON document.
  if (report.notes)
    for (const std::string &note : *report.notes)
      std::fprintf(stderr, "%s\n", note.c_str());
  if (out.json) {
    out.emit(report);
    return;
  }
  print(report, palette, clock_() - started, out);
}

} // namespace vkl
