/*
 * Turns one recording into a set of short media files. Sentences and timed words come from a
 * transcript file, from given words or from a speech model; the selector sees only the sentence
 * texts and answers with clips that name sentences by position, which are then turned back into
 * time ranges. Both the reported times and the cuts come from those ranges, and captions are built
 * from the words moved onto each clip's own time line. The sentence list must therefore stay
 * unchanged from selection to the last cut.
 */
#include "VelkorRunners/ClipPipeline.hpp"

#include "VelkorBurn/BurnedCaptions.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorClipping/Captions.hpp"
#include "VelkorClipping/ClipCaptions.hpp"
#include "VelkorClipping/TranscriptFile.hpp"
#include "VelkorRunners/RunnerFiles.hpp"

#include "Snippa/Snippa.hpp"
#include "Transcript/Sentence.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace vkl {
namespace {

namespace fs = std::filesystem;

// Used for the whole recording and again for the words of one clip, so both are split into
// sentences by the same limit.
constexpr std::int64_t kRunOnLimit = 320;
constexpr double kPadding = 0.15;
// The error text spells this number out as a word, so change both together.
constexpr std::int64_t kFewestSentences = 3;

// The clock's zero point is arbitrary; only the difference between two readings means something,
// and it does not jump when the system time is set.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The clip's ranges within the recording: the padding of its last sentence ends at the
// recording's end, never past it. A recording of unknown length keeps them as they are.
std::vector<TimeRange> clipRanges(const Clip &clip, const std::vector<Sentence> &sentences,
                                  double mediaSeconds) {
  // With a 60 second recording, 58 to 60.15 becomes 58 to 60, and a range that starts at 60 or
  // later has nothing left and is dropped. The result can thus be empty.
  std::vector<TimeRange> kept;
  for (const TimeRange &range : clip.ranges(sentences, kPadding)) {
    const double end = mediaSeconds > 0 ? std::min(range.end, mediaSeconds) : range.end;
    if (end > range.start)
      kept.emplace_back(range.start, end);
  }
  return kept;
}

// Ranges 1 to 3 and 10 to 12.5 give 4.5, not the 11.5 between first start and last end.
double lengthOf(const std::vector<TimeRange> &ranges) {
  double total = 0;
  for (const TimeRange &range : ranges)
    total += range.end - range.start;
  return total;
}

} // namespace

SnippaSelector::SnippaSelector()
    : SnippaSelector(std::make_shared<Snippa>(std::nullopt, ComputeUnits::cpuAndNeuralEngine)) {}
SnippaSelector::SnippaSelector(std::shared_ptr<Snippa> model) : model_(std::move(model)) {}
bool SnippaSelector::isDownloaded() { return model_->isDownloaded(); }
void SnippaSelector::download(const RunnerProgress &progress) { model_->download(progress); }
std::vector<Clip> SnippaSelector::clips(const std::vector<std::string> &sentences,
                                        std::optional<std::int64_t> limit) {
  return model_->clips(sentences, limit);
}

ClipPipeline::ClipPipeline() : ClipPipeline(std::make_shared<SnippaSelector>()) {}

ClipPipeline::ClipPipeline(std::shared_ptr<ClipSelector> clips, Parts parts)
    : clips_(std::move(clips)), parts_(std::move(parts)) {
  // Each empty part is filled here, so a run can call all three without checking them.
  if (!parts_.transcriber)
    parts_.transcriber = [] { return std::make_unique<SaylaTranscriber>(); };
  if (!parts_.burner)
    parts_.burner = burnCaptions;
  if (!parts_.clock)
    parts_.clock = steadySeconds;
}

std::string ClipPipeline::burnCaptions(const std::string &source,
                                       const std::vector<TimeRange> &ranges,
                                       const ClipBurn &captions, const CaptionFrame &frame,
                                       const std::string &output, ExistingOutput existing) {
  return cut(source, ranges, BurnedCaptions{captions.cues, captions.style, captions.font}, frame,
             output, existing);
}

ClipReport ClipPipeline::run(const Request &request, const ProgressHandler &progress) const {
  const auto report = [&](ClipPhase::Phase phase) {
    if (progress)
      progress(ClipPhase{std::move(phase)});
  };
  const std::string name = fs::path(request.media).filename().string();
  const AVFoundationCutter cutter;

  const MediaInfo info = cutter.probe(request.media);
  // Sound is needed only to transcribe: with a transcript or given words, a recording without an
  // audio track passes.
  if (!request.transcript && !request.words && !info.hasAudio)
    throw RunError(name + " has no audio track, so there is nothing to transcribe.");

  std::vector<std::string> notes;
  CaptionMode mode = request.captions;
  // Select-only wins over the requested captions, so it resolves no font and adds no note about a
  // missing picture.
  if (request.selectOnly) {
    mode = CaptionMode::off;
  } else if (mode == CaptionMode::burn && !info.hasVideo) {
    mode = CaptionMode::srt;
    notes.push_back(name +
                    " has no picture, so the captions are written as .srt files beside the clips.");
  }
  // Before any model work, so a font that does not resolve costs no download.
  std::optional<CaptionFont> font;
  // After this step the font has a value exactly when the mode is burn; the burn case below relies
  // on that when it dereferences it.
  if (mode == CaptionMode::burn)
    font = CaptionFont::resolve(request.style.font, request.style.weight);

  std::vector<Sentence> sentences;
  std::vector<TimedWord> words;
  double transcribeSec = 0;
  // A transcript file wins over given words. If it has no word times of its own, they are derived
  // from its sentences, since captions need timed words either way.
  if (request.transcript) {
    sentences = TranscriptFile::load(*request.transcript);
    if (auto timed = TranscriptFile::words(*request.transcript))
      words = std::move(*timed);
    else
      words = ClipCaptions::words(sentences);
  } else if (request.words) {
    sentences = Sentence::sentences(*request.words, kRunOnLimit);
    words = *request.words;
  } else {
    // A new adapter per run: the speech model is not kept between runs.
    const std::unique_ptr<Transcriber> transcriber = parts_.transcriber();
    const std::string model = transcriber->name();
    if (!transcriber->isDownloaded())
      transcriber->prepare([&](double fraction) {
        report(ClipPhase::Downloading{model, fraction});
      });
    // Where the model was not downloaded yet, this is a second prepare call. The clock starts
    // after it, so transcribeSec counts neither download nor loading, but does include the split
    // into sentences.
    report(ClipPhase::Loading{model});
    transcriber->prepare([](double) {});
    const double started = parts_.clock();
    words = transcriber->transcribe(
        request.media, [&](double fraction) { report(ClipPhase::Transcribing{fraction}); });
    sentences = Sentence::sentences(words, kRunOnLimit);
    transcribeSec = parts_.clock() - started;
  }

  if (static_cast<std::int64_t>(sentences.size()) < kFewestSentences)
    throw RunError("only " + std::to_string(sentences.size()) +
                   " sentences; the snippa model needs at least three.");

  report(ClipPhase::Loading{"snippa"});
  const double selecting = parts_.clock();
  // One text per sentence in the same order, so a position in the selector's answer also fits the
  // sentence list.
  std::vector<std::string> texts;
  texts.reserve(sentences.size());
  for (const Sentence &sentence : sentences)
    texts.push_back(sentence.text);
  const std::vector<Clip> selected = clips_->clips(texts, request.count);
  report(ClipPhase::Selecting{});
  const double selectSec = parts_.clock() - selecting;

  std::vector<Pick> picks;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const Clip &clip = selected[i];
    const std::vector<TimeRange> ranges = clipRanges(clip, sentences, info.duration);
    Pick pick;
    pick.id = static_cast<std::int64_t>(i) + 1;
    // A clip left without ranges stays in the list with zero times, so picks and selected keep the
    // same positions.
    pick.start = ranges.empty() ? 0 : ranges.front().start;
    pick.end = ranges.empty() ? 0 : ranges.back().end;
    pick.durationSec = lengthOf(ranges);
    pick.text = clip.text;
    pick.score = clip.score;
    picks.push_back(std::move(pick));
  }

  double cutSec = 0;
  // With nothing to cut, no folder is made and cutSec stays 0.
  if (!request.selectOnly && !picks.empty()) {
    const double cutting = parts_.clock();
    const std::string extension = MediaFormat::outputExtension(request.media, info.hasVideo);
    const std::string stem = fs::path(request.media).stem().string();
    const fs::path given = request.outputDirectory ? fs::path(*request.outputDirectory)
                                                   : fs::path(request.media).parent_path();
    // A bare file name lies in the current folder.
    const fs::path folder = given.empty() ? fs::current_path() : fs::absolute(given);
    fs::create_directories(folder);
    // A name another run takes meanwhile makes the clip step aside, as a taken name does.
    const ExistingOutput existing =
        request.force ? ExistingOutput::replace : ExistingOutput::stepAside;
    const auto n = static_cast<std::int64_t>(picks.size());
    for (std::int64_t k = 1; k <= n; ++k) {
      // Counts finished clips: three clips report 0, 1 and 2 of 3 here, and 3 of 3 after the loop.
      report(ClipPhase::Cutting{k - 1, n});
      Pick &pick = picks[k - 1];
      const Clip &clip = selected[k - 1];
      const std::string path = Destination::choose(
          (folder / (stem + "_clip-" + std::to_string(k) + "." + extension)).string(),
          request.media, std::nullopt, request.force);
      // Same inputs as for the pick, so the cut matches the times reported.
      const std::vector<TimeRange> ranges = clipRanges(clip, sentences, info.duration);
      const std::vector<TimedWord> clipWords = ClipCaptions::shift(words, ranges);
      std::string written;
      switch (mode) {
      case CaptionMode::off:
        written = cutter.cut(request.media, ranges, path, existing);
        break;
      case CaptionMode::srt: {
        written = cutter.cut(request.media, ranges, path, existing);
        const std::vector<Sentence> clipSentences = Sentence::sentences(clipWords, kRunOnLimit);
        const std::vector<Caption> cues =
            Captions::captions(clipWords, clipSentences, lengthOf(ranges));
        // The subtitle name comes from the written path, not the planned one, as the cutter may
        // have stepped aside to another name.
        const std::string srt = Destination::choose(Destination::sibling(written, "", "srt"),
                                                    request.media, std::nullopt, request.force);
        pick.captions = runners::writeOutput(srt, TranscriptFile::srt(cues), request.force);
        break;
      }
      case CaptionMode::burn: {
        // The frame's pacing shapes the cues, so the frame has to be made first.
        const CaptionFrame frame(info.width, info.height, request.style);
        const ClipBurn burning{ClipCaptions::social(clipWords, frame.pacing), request.style, *font};
        written = parts_.burner(request.media, ranges, burning, frame, path, existing);
        break;
      }
      }
      pick.file = written;
    }
    report(ClipPhase::Cutting{n, n});
    cutSec = parts_.clock() - cutting;
  }

  ClipReport result;
  result.input = request.media;
  result.transcript = request.transcript;
  result.sentences = static_cast<std::int64_t>(sentences.size());
  result.materialSec = info.duration;
  result.transcribeSec = transcribeSec;
  result.selectSec = selectSec;
  result.cutSec = cutSec;
  result.clips = std::move(picks);
  if (!notes.empty())
    result.notes = std::move(notes);
  return result;
}

} // namespace vkl
