/*
 * Turns one recording into a transcript and renders it in the chosen format. The run loads the
 * speech model, transcribes, labels speakers through dorvik when asked, and fills one Document
 * from the results. A single lambda renders srt, vtt, txt and json from that shared data for side
 * files, --output and the printed result alike. Files are written before the result is printed,
 * because the printed JSON document lists their paths.
 */
#include "VelkorRunners/SaylaRunner.hpp"

#include "VelkorRunners/RunnerFiles.hpp"
#include "VelkorRunners/RunnerFormat.hpp"
#include "VelkorRunners/RunnerSteps.hpp"

#include "Dorvik/Diarization.hpp"
#include "Transcript/Sentence.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/FirstLoad.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorClipping/Captions.hpp"
#include "VelkorClipping/TranscriptFile.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

namespace vkl {
namespace {

using Kind = SaylaRunner::Kind;

// Position carries the meaning: KindNames casts between a Kind and its index here, so the order
// must follow the enumeration.
constexpr runners::KindNames<Kind, 5> kKindNames({"text", "srt", "vtt", "txt", "json"});
// Compares the count only: json is the last kind, with value 4, so 4 + 1 must equal 5. The order
// of the names is not checked.
static_assert(kKindNames.size() == static_cast<std::size_t>(Kind::json) + 1,
              "a name for every format");
// The kinds with a flag of their own, spelled like the kind's name. A json file is asked for
// through --output instead.
constexpr std::array kSideKinds{Kind::srt, Kind::vtt, Kind::txt};
constexpr std::int64_t kRunOnLimit = 320;
constexpr double kJoinGap = 1.0;
constexpr int kWidestText = 100;
constexpr int kNarrowestStampedText = 24;

const char *const kOutputExtension =
    "--output needs an extension that names the format: srt, vtt, txt, or json.";

// Spaces and tabs off both ends, as the document's word texts are written.
std::string trimmedSpaces(const std::string &text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Without this return an empty or all-blank text would pass npos to substr, which throws.
  if (first == std::string::npos)
    return "";
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The speakers of a run with --speakers.
struct Voices {
  SpeakerLabels labels;
  std::vector<SpokenLine> lines;
  std::vector<std::string> names;
};

// Stops the progress line however the run leaves it.
class ProgressScope {
public:
  explicit ProgressScope(Progress &progress) : progress_(progress) {}
  ~ProgressScope() { progress_.finish(); }
  ProgressScope(const ProgressScope &) = delete;
  ProgressScope &operator=(const ProgressScope &) = delete;

private:
  Progress &progress_;
};

// Diarizes the input, joins the result into turns and lays the transcribed words over them. It
// downloads dorvik itself when missing, since the runner's isDownloaded and download cover the
// speech model only.
Voices label(DorvikRunner::Model &dorvik, const std::string &input,
             const std::vector<TimedWord> &words, std::vector<std::string> names,
             Progress &progress) {
  if (!dorvik.isDownloaded())
    dorvik.download(
        [&progress](double fraction) { progress.update(fraction, "downloading dorvik"); });
  progress.update(std::nullopt, "finding the speakers");
  const dorvik::Diarization diarization = labels(dorvik, input);
  // Comes after the diarization, so a run that failed in it is not remembered.
  FirstLoad::remember("dorvik");
  Voices voices;
  voices.labels = speakerLabels(diarization, kJoinGap, names);
  voices.lines = Speakers::lines(words, voices.labels.turns);
  // Moved last, because speakerLabels above still needs the names.
  voices.names = std::move(names);
  return voices;
}

// Wraps each sentence to the terminal, at 100 columns at most. With timestamps, the first line of
// a sentence follows its stamp and the others are indented to the same column.
void printText(const std::vector<Sentence> &sentences, bool timestamps, const Output &out) {
  // The stamp width below is taken from the last sentence, so there must be one.
  if (sentences.empty())
    return;
  const int width = std::min(Terminal::columns(), kWidestText);
  if (!timestamps) {
    for (const Sentence &sentence : sentences)
      for (const std::string &line : wrap(sentence.text, width))
        out.line(line);
    return;
  }
  const Palette palette = Palette::resolve(out.noColor, out.json);
  // The last sentence sets the column width, as stamps grow with the time; shorter ones are padded
  // to it.
  const std::size_t stampWidth = Format::stamp(sentences.back().start).size();
  // With 80 columns and a stamp of 5 characters, the text gets 80 - 5 - 2 = 73. With 25 columns
  // the remaining 18 is raised to 24, so lines may pass the terminal's edge.
  const int textWidth = std::max(width - static_cast<int>(stampWidth) - 2, kNarrowestStampedText);
  const std::string indent(stampWidth + 2, ' ');
  for (const Sentence &sentence : sentences) {
    std::string stamp = Format::stamp(sentence.start);
    // Padded before painting, so that colour codes do not count towards the width.
    if (stamp.size() < stampWidth)
      stamp += std::string(stampWidth - stamp.size(), ' ');
    const std::vector<std::string> lines = wrap(sentence.text, textWidth);
    out.line(palette.paint(Color::darkTeal, stamp) + "  " + lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i)
      out.line(indent + lines[i]);
  }
}

} // namespace

std::string_view SaylaRunner::rawValue(Kind kind) { return kKindNames.name(kind); }

SaylaRunner::SaylaRunner()
    : SaylaRunner(std::make_shared<SaylaTranscriber>(), DorvikRunner::storedModel()) {}

// An empty clock is replaced by steadySeconds, so run can call clock_ without a check.
SaylaRunner::SaylaRunner(std::shared_ptr<SaylaTranscriber> transcriber,
                         std::shared_ptr<DorvikRunner::Model> dorvik, Clock clock)
    : transcriber_(std::move(transcriber)), dorvik_(std::move(dorvik)),
      clock_(clock ? std::move(clock) : Clock(runners::steadySeconds)) {}

void SaylaRunner::validate(const RunArguments &arguments) const {
  if (const auto format = arguments.value("format"))
    kKindNames.require(*format);
}

void SaylaRunner::run(const std::string &input, const RunArguments &arguments,
                      const Output &out) const {
  // The path and the format are checked before the model is prepared, so a mistake in either costs
  // no load or recognition here.
  runners::requireFile(input);
  // An explicit --format wins over out.json, which only changes the default.
  const Kind format =
      kKindNames.require(arguments.value("format").value_or(out.json ? "json" : "text"));
  const bool speakers = arguments.flag("speakers");
  const bool force = arguments.flag("force");

  const Palette palette = Palette::resolve(out.noColor, out.json);
  Document document;
  document.input = input;
  SaylaTranscriber::Transcription transcription;
  std::optional<Voices> voices;
  {
    Progress progress(palette, out.quiet);
    // Declared after progress and so destroyed before it, while the reference still holds. The
    // block ends the progress line before any result is printed.
    const ProgressScope finishing(progress);
    // transcription would prepare the model itself; doing it first lets loadSec measure the load
    // alone. It is close to zero when download already left a model held.
    document.loadSec = runners::timedFirstLoad(
        id(), progress, [this] { transcriber_->prepare([](double) {}); }, clock_);
    transcription = transcriber_->transcription(
        input, [&progress](double fraction) { progress.update(fraction, "transcribing"); });
    if (speakers)
      voices = label(*dorvik_, input, transcription.words,
                     Speakers::names(arguments.value("names")), progress);
  }

  const std::vector<Sentence> sentences = Sentence::sentences(transcription.words, kRunOnLimit);
  std::vector<Caption> captions;
  if (voices) {
    // Only the caption of each pair is kept; the speaker is dropped here and reaches the document
    // through its sentences.
    for (auto &[caption, speaker] :
         SpeakerFile::captions(voices->lines, transcription.words, transcription.duration))
      captions.push_back(std::move(caption));
  } else {
    captions = Captions::captions(transcription.words, sentences, transcription.duration);
  }

  document.text = transcription.text;
  document.durationSec = transcription.duration;
  document.processingSec = transcription.processingTime;
  // Words after the first arrive with a leading space, which the document leaves out: " there"
  // becomes "there".
  for (const TimedWord &word : transcription.words)
    document.words.push_back({word.start, word.end, trimmedSpaces(word.text), std::nullopt});
  if (voices) {
    // With speakers, the document's sentences are the spoken lines, each with its speaker, not the
    // sentences split above.
    for (const SpokenLine &line : voices->lines)
      document.sentences.push_back({line.start, line.end, line.text, line.speaker});
    document.speakers = voices->labels.summaries;
    document.turns = voices->labels.joined;
  } else {
    for (const Sentence &sentence : sentences)
      document.sentences.push_back({sentence.start, sentence.end, sentence.text, std::nullopt});
  }
  // Copied, not moved, because contents below still reads captions.
  document.captions = captions;

  const std::vector<std::string> noNames;
  const std::vector<std::string> &names = voices ? voices->names : noNames;
  // Captures by reference, so json is rendered from the document as it stands at the call: a JSON
  // file lists the side files written before it, but not itself.
  const auto contents = [&](Kind kind) -> std::string {
    switch (kind) {
    case Kind::srt:
      return voices ? SpeakerFile::srt(voices->lines, transcription.words, names,
                                       transcription.duration)
                    : TranscriptFile::srt(captions);
    case Kind::vtt:
      return voices ? SpeakerFile::vtt(voices->lines, transcription.words, names,
                                       transcription.duration)
                    : TranscriptFile::vtt(captions);
    case Kind::txt:
      return voices ? SpeakerFile::text(voices->lines, names) : TranscriptFile::text(sentences);
    case Kind::json:
    // text does not get here: --output refuses it, and the switch on format prints it by other
    // means.
    case Kind::text:
      break;
    }
    return emittedText(nlohmann::json(document)) + "\n";
  };

  for (const Kind side : kSideKinds) {
    const std::string key(rawValue(side));
    if (!arguments.flag(key))
      continue;
    const std::string path =
        Destination::choose(Destination::sibling(input, "", key), input, std::nullopt, force);
    // Records the path returned, not the one chosen, since writeOutput may step aside to another
    // name.
    document.files[key] = runners::writeOutput(path, contents(side), force);
  }
  if (const auto output = arguments.value("output")) {
    const std::string extension = runners::extensionOf(*output);
    const std::optional<Kind> outputKind = kKindNames.find(extension);
    // The extension is looked up as a format name, so talk.SRT means srt. talk.text is refused, as
    // text is a terminal layout with no file form.
    if (!outputKind || *outputKind == Kind::text)
      throw RunError(kOutputExtension);
    const std::string path = Destination::choose(*output, input, std::nullopt, force);
    const std::string written = runners::writeOutput(path, contents(*outputKind), force);
    document.files[extension] = written;
  }

  switch (format) {
  case Kind::json:
    out.emit(document);
    // Returns before the notes, as the document already carries the files and the timings.
    return;
  case Kind::srt:
  case Kind::vtt:
  case Kind::txt:
    out.text(contents(format));
    break;
  case Kind::text:
    if (voices) {
      out.speakerSummary(voices->labels.summaries, transcription.duration);
      out.line("");
      out.script(voices->lines, voices->names);
    } else {
      printText(sentences, arguments.flag("timestamps"), out);
    }
    break;
  }

  runners::noteFiles(document.files, out);
  out.note("Sayla loaded in " + Format::elapsed(document.loadSec) + ". Transcribed " +
           Format::spoken(transcription.duration) + " of audio in " +
           Format::elapsed(transcription.processingTime) + ", " +
           Format::realtime(transcription.duration, transcription.processingTime).value_or("") +
           ".");
}

// Found by nlohmann::json through argument-dependent lookup, so it must stay in the namespace of
// Span. A span without a speaker gets no key, not a null.
void to_json(nlohmann::json &json, const SaylaRunner::Span &span) {
  json = {{"start", span.start}, {"end", span.end}, {"text", span.text}};
  if (span.speaker)
    json["speaker"] = *span.speaker;
}

void to_json(nlohmann::json &json, const SaylaRunner::Document &document) {
  json = {{"input", document.input},
          {"text", document.text},
          {"durationSec", document.durationSec},
          {"loadSec", document.loadSec},
          {"processingSec", document.processingSec},
          {"words", document.words},
          {"sentences", document.sentences},
          {"captions", document.captions},
          {"files", document.files}};
  // Both keys are left out of a run without speakers, so their presence tells a reader that
  // labelling ran.
  if (document.speakers)
    json["speakers"] = *document.speakers;
  if (document.turns)
    json["turns"] = *document.turns;
}

} // namespace vkl
