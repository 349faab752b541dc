/*
 * Works out who speaks when in a recording and gives the result as a terminal view, JSON, RTTM or
 * a labeled transcript. A run checks its arguments and reads any transcript first, then decodes
 * and analyzes the audio, leaves out speakers below the minimum share, and rounds and joins the
 * turns. With a transcript, its words or sentences are matched to the turns. The output file and
 * the printed result are both made from that one document and its joined turns.
 */
#include "VelkorRunners/DorvikRunner.hpp"

#include "VelkorRunners/RunnerFiles.hpp"
#include "VelkorRunners/RunnerFormat.hpp"
#include "VelkorRunners/RunnerSteps.hpp"

#include "AudioIO/AudioIO.hpp"
#include "Dorvik/Dorvik.hpp"
#include "Dorvik/DorvikError.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorClipping/TranscriptFile.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

namespace vkl {
namespace {

using Kind = DorvikRunner::Kind;

// Both the decoding target and the rate told to the model; the two must agree.
constexpr double kRate = 16000;
constexpr runners::KindNames<Kind, 6> kKindNames({"text", "json", "rttm", "srt", "vtt", "txt"});
// This catches a missing name only while txt is the last kind.
static_assert(kKindNames.size() == static_cast<std::size_t>(Kind::txt) + 1,
              "a name for every format");

class StoredDorvik final : public DorvikRunner::Model {
public:
  bool isDownloaded() override { return dorvik_.isDownloaded(); }
  void download(const RunnerProgress &progress) override { dorvik_.download(progress); }
  dorvik::Diarization diarize(const std::vector<float> &samples, double sampleRate) override {
    return dorvik_.diarize(samples, sampleRate);
  }

private:
  Dorvik dorvik_{std::nullopt, Dorvik::ModelVariant::fp16, ComputeUnits::cpuAndNeuralEngine};
};

bool isTranscriptKind(Kind kind) {
  return kind == Kind::srt || kind == Kind::vtt || kind == Kind::txt;
}

// Arguments after checking: the share lies in 0 to 1, the gap is not negative, the output is never
// of kind text, and transcript kinds occur only with a transcript argument.
struct Settings {
  std::vector<std::string> names;
  double minimumShare = 0;
  double gap = 1;
  std::optional<Kind> format;
  std::optional<std::pair<std::string, Kind>> output;
};

Kind kind(const std::string &name, bool transcript) {
  const Kind found = kKindNames.require(name);
  if (isTranscriptKind(found) && !transcript)
    throw RunError(std::string(kKindNames.name(found)) +
                   " is a transcript format. Pass --transcript, or run `velkor sayla --speakers` "
                   "to transcribe and label in one go.");
  return found;
}

Settings settings(const RunArguments &arguments) {
  Settings result;
  result.minimumShare = arguments.decimal("min-share").value_or(0);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(result.minimumShare >= 0 && result.minimumShare <= 1))
    throw RunError("min-share must be between 0 and 1.");
  result.gap = arguments.decimal("join").value_or(1);
  if (!(result.gap >= 0))
    throw RunError("join must be 0 seconds or more.");
  const bool transcript = arguments.has("transcript");
  if (const auto format = arguments.value("format"))
    result.format = kind(*format, transcript);
  if (const auto output = arguments.value("output")) {
    const std::string extension = runners::extensionOf(*output);
    const std::optional<Kind> named = kKindNames.find(extension);
    // The name text is known but means the terminal view, so a file with that extension is refused
    // like an unknown one.
    if (!named || *named == Kind::text)
      throw RunError(
          "--output needs an extension that names the format: rttm, json, srt, vtt, or txt.");
    result.output = std::make_pair(*output, kind(extension, transcript));
  }
  result.names = Speakers::names(arguments.value("names"));
  return result;
}

// To milliseconds: 1.23456 becomes 1234.56, rounds to 1235 and gives 1.235.
double rounded3(double value) { return std::round(value * 1000) / 1000; }

void show(const DorvikRunner::Document &document, const std::vector<SpeakerTurn> &joined,
          const std::vector<std::string> &names, const Output &out) {
  const Palette palette = Palette::resolve(out.noColor, out.json);
  // The joined.back() call below needs at least one turn, so a recording without speakers has to
  // leave here.
  if (document.speakers.empty()) {
    out.line(palette.paint(palette.dim(), "no speech to label"));
    return;
  }
  out.speakerSummary(document.speakers, document.durationSec);
  out.line("");
  if (document.lines) {
    out.script(*document.lines, names);
    return;
  }
  // Stamps are padded to the width of the last turn's end; the comparison keeps the unsigned
  // subtraction from wrapping when a stamp is longer.
  const std::size_t width = Format::stamp(joined.back().end).size();
  const auto padded = [&](double seconds) {
    std::string stamp = Format::stamp(seconds);
    return std::string(width > stamp.size() ? width - stamp.size() : 0, ' ') + stamp;
  };
  for (const SpeakerTurn &turn : joined)
    out.line(palette.paint(Color::darkTeal, padded(turn.start) + " to " + padded(turn.end)) + "  " +
             Speakers::name(turn.speaker, names) + "  " +
             palette.paint(palette.dim(), Format::elapsed(turn.end - turn.start)));
}

} // namespace

std::string_view DorvikRunner::rawValue(Kind kind) { return kKindNames.name(kind); }

SpeakerLabels speakerLabels(const dorvik::Diarization &diarization, double gapSec,
                            const std::vector<std::string> &names) {
  // Rounding comes first, so the joined turns and the summaries are computed from the rounded
  // times.
  SpeakerLabels labels;
  for (const dorvik::Turn &turn : diarization.turns)
    labels.turns.push_back({rounded3(turn.start), rounded3(turn.end), turn.speaker});
  labels.joined = Speakers::join(labels.turns, gapSec);
  labels.summaries = Speakers::summary(labels.turns, labels.joined, diarization.duration, names);
  return labels;
}

dorvik::Diarization labels(DorvikRunner::Model &model, const std::string &path) {
  std::vector<float> samples;
  // Handlers are tried in order, so the general one must stay last: a RunError keeps its own
  // message, and a lack of memory is not passed off as an unreadable file.
  try {
    samples = AudioIO::decode(path, kRate);
  } catch (const RunError &) {
    throw;
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception &) {
    throw RunError("could not read the audio in " + path + ".");
  }
  // An empty recording throws inside this block so that it gets the same wording around it as the
  // model's own DorvikError. Other exceptions pass through unchanged.
  try {
    // As the model's own file reading words it.
    if (samples.empty())
      throw DorvikError::invalidAudio(path + " decoded to no audio");
    return model.diarize(samples, kRate);
  } catch (const DorvikError &error) {
    throw RunError("could not label the speakers in " + path + ": " + error.what());
  }
}

std::shared_ptr<DorvikRunner::Model> DorvikRunner::storedModel() {
  return std::make_shared<StoredDorvik>();
}

DorvikRunner::DorvikRunner() : DorvikRunner(storedModel()) {}
DorvikRunner::DorvikRunner(std::shared_ptr<Model> model) : ModelBackedRunner(std::move(model)) {}

void DorvikRunner::validate(const RunArguments &arguments) const { settings(arguments); }

void DorvikRunner::run(const std::string &input, const RunArguments &arguments,
                       const Output &out) const {
  runners::requireFile(input);
  // The qualified name is needed: the new variable already hides the function in its own
  // initializer.
  const Settings settings = vkl::settings(arguments);

  const runners::TranscriptInput transcript(arguments);
  std::vector<Sentence> sentences;
  std::optional<std::vector<TimedWord>> words;
  // Read before the model is used, so a transcript that fails to load costs no download or
  // analysis.
  if (transcript.path()) {
    sentences = TranscriptFile::load(*transcript.path());
    words = TranscriptFile::words(*transcript.path());
  }

  const Palette palette = Palette::resolve(out.noColor, out.json);
  Document document;
  document.input = input;
  dorvik::Diarization diarization;
  {
    Progress progress(palette, out.quiet);
    document.loadSec =
        runners::timedFirstLoad(id(), progress, [this] { model().download([](double) {}); });
    progress.update(std::nullopt, "analyzing");
    // Started after the first load, so processingSec covers decoding and analysis only.
    const double analysing = runners::steadySeconds();
    diarization = labels(model(), input);
    document.processingSec = runners::steadySeconds() - analysing;
    progress.finish();
  }
  // The summaries are of the whole recording: keepingSpeakers keeps its duration.
  const SpeakerLabels labelled = speakerLabels(diarization.keepingSpeakers(settings.minimumShare),
                                               settings.gap, settings.names);
  // The unjoined turns decide who speaks a word or sentence; the joined ones go into the document,
  // the RTTM output and the printed table.
  const std::vector<SpeakerTurn> &turns = labelled.turns;
  const std::vector<SpeakerTurn> &joined = labelled.joined;
  document.durationSec = diarization.duration;
  document.speakers = labelled.summaries;
  document.speakerCount = static_cast<std::int64_t>(document.speakers.size());
  document.turns = joined;
  if (transcript.path()) {
    if (words) {
      document.lines = Speakers::lines(*words, turns);
    } else {
      std::vector<SpokenLine> lines;
      for (const Sentence &sentence : sentences) {
        // Without word times a sentence gets a single speaker. If none is found for its span, it
        // takes the speaker of the line before, or 0 when it is the first: after a line by speaker
        // 2 it goes to 2.
        const std::int64_t speaker = Speakers::speaker(sentence.start, sentence.end, turns)
                                         .value_or(lines.empty() ? 0 : lines.back().speaker);
        lines.push_back({sentence.start, sentence.end, speaker, sentence.text});
      }
      document.lines = std::move(lines);
    }
  }

  const auto contents = [&](Kind kind) -> std::string {
    const std::vector<SpokenLine> lines = document.lines.value_or(std::vector<SpokenLine>{});
    switch (kind) {
    case Kind::rttm:
      return SpeakerFile::rttm(joined, input, settings.names);
    case Kind::srt:
      return SpeakerFile::srt(lines, words, settings.names, diarization.duration);
    case Kind::vtt:
      return SpeakerFile::vtt(lines, words, settings.names, diarization.duration);
    case Kind::txt:
      return SpeakerFile::text(lines, settings.names);
    case Kind::json:
    // Here only to complete the switch: settings refuses text as an output file, and the switch at
    // the end of the run leaves text to show.
    case Kind::text:
      break;
    }
    return emittedText(nlohmann::json(document)) + "\n";
  };

  if (settings.output) {
    const auto &[path, kind] = *settings.output;
    const bool force = arguments.flag("force");
    const std::string target = Destination::choose(path, input, std::nullopt, force);
    const std::string written = runners::writeOutput(target, contents(kind), force);
    // The contents are made before this entry, so a JSON file does not list itself, while JSON
    // printed afterwards does name it.
    document.files[std::string(rawValue(kind))] = written;
  }

  // An explicit format beats the JSON switch: given both, rttm prints RTTM.
  const Kind format = settings.format.value_or(out.json ? Kind::json : Kind::text);
  switch (format) {
  case Kind::json:
    out.emit(document);
    return;
  case Kind::rttm:
  case Kind::srt:
  case Kind::vtt:
  case Kind::txt:
    out.text(contents(format));
    return;
  case Kind::text:
    break;
  }
  // Only the text format gets here, so the file notes and the closing line stay out of the other
  // formats.
  show(document, joined, settings.names, out);
  runners::noteFiles(document.files, out);
  const std::string realtime =
      Format::realtime(document.durationSec, document.processingSec).value_or("");
  out.note("Dorvik labeled " + Format::spoken(document.durationSec) + " in " +
           Format::elapsed(document.processingSec) + ", " + realtime + ".");
}

void to_json(nlohmann::json &json, const DorvikRunner::Document &document) {
  json = {{"input", document.input},
          {"durationSec", document.durationSec},
          {"loadSec", document.loadSec},
          {"processingSec", document.processingSec},
          {"speakerCount", document.speakerCount},
          {"speakers", document.speakers},
          {"turns", document.turns},
          {"files", document.files}};
  // The key appears only for a run with a transcript, whereas files is written even when empty.
  if (document.lines)
    json["lines"] = *document.lines;
}

} // namespace vkl
