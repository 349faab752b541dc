/*
 * Turns one decoded request into the JSON result of its operation. handle picks the handler by
 * name, and the handler gets its model through loadVoice, loadTitle or prepareClipSelector, which
 * refuse when the worker is offline and the files are missing. Loaded models stay in the shared
 * WorkerState, so later requests reuse them; transcribe and select also report whether theirs was
 * there before. Failures leave as exceptions, which the request loop turns into a failure answer.
 * The state has no lock, so requests must come one at a time.
 */
#include "Worker/Operations.hpp"

#include "Transcript/Sentence.hpp"
#include "Transcript/TimedWord.hpp"
#include "Worker/WorkerError.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace vkl::worker {
namespace {

double secondsSince(Clock::time_point mark) {
  return std::chrono::duration<double>(Clock::now() - mark).count();
}

void ignoreFraction(double) {}

nlohmann::json timedSpan(const std::string &text, double start, double end) {
  return nlohmann::json{{"text", text}, {"start", start}, {"end", end}};
}

// A clip's span in the request's sentences, or none when its ids do not lie within them.
std::optional<nlohmann::json> clipObject(const Clip &clip,
                                         const std::vector<InputSentence> &sentences) {
  // front() and back() are undefined on an empty list, so a clip without ids ends here.
  if (clip.sentenceIDs.empty())
    return std::nullopt;
  const std::int64_t count = static_cast<std::int64_t>(sentences.size());
  const std::int64_t first = clip.sentenceIDs.front();
  const std::int64_t last = clip.sentenceIDs.back();
  // Ids are positions: with 3 sentences, 0 to 2 pass, while -1 or 3 drops the clip before the
  // casts below could turn it into a bad index.
  if (first < 0 || first >= count || last < 0 || last >= count)
    return std::nullopt;
  // Only the first and last ids set the span: ids 2, 3, 4 give the start of sentence 2 and the end
  // of sentence 4.
  return nlohmann::json{{"start", sentences[static_cast<std::size_t>(first)].start},
                        {"end", sentences[static_cast<std::size_t>(last)].end},
                        {"text", clip.text},
                        {"score", clip.score}};
}

} // namespace

nlohmann::json Operations::handle(const Request &request, Clock::time_point start) {
  using Handler = nlohmann::json (Operations::*)(const Request &, Clock::time_point);
  struct Row {
    std::string_view operation; // matched whole and case-sensitive
    Handler handler;
  };
  static constexpr Row kOperations[] = {
      {"warmup", &Operations::warmup},
      {"transcribe", &Operations::transcribe},
      {"title", &Operations::title},
      {"select", &Operations::select},
  };
  for (const Row &row : kOperations)
    if (row.operation == request.operation)
      return (this->*row.handler)(request, start);
  throw WorkerError("Unknown model operation");
}

std::unique_ptr<SpeechModel> Operations::loadVoice() {
  // Online, the availability test is skipped and opening fetches whatever is missing; offline, it
  // must pass first, since opening could download.
  if (state_.offline && !services_.speechModelAvailable(state_.cacheRoot))
    throw WorkerError("Bundled Sayla model is missing");
  return services_.openSpeechModel(state_.cacheRoot);
}

std::unique_ptr<TitleModel> Operations::loadTitle() {
  if (state_.offline && !services_.titleModelAvailable(state_.cacheRoot))
    throw WorkerError("Bundled Namora model is missing");
  return services_.openTitleModel(state_.cacheRoot, titleTokenBudget);
}

void Operations::prepareClipSelector() {
  if (state_.snippaReady)
    return;
  if (state_.offline && !state_.clipSelector->isDownloaded())
    throw WorkerError("Bundled Snippa models are missing");
  state_.clipSelector->download(&ignoreFraction);
  // Set only after download returns: if it throws, the flag stays false and the next request tries
  // again.
  state_.snippaReady = true;
}

nlohmann::json Operations::warmup(const Request &request, Clock::time_point start) {
  const std::string model = request.model.value_or(defaultWarmupModel);
  // The default "snippa" matches neither name tested here and so takes the last branch.
  if (model == "sayla") {
    if (!state_.voice)
      state_.voice = loadVoice();
  } else if (model == "namora") {
    if (!state_.namoras) {
      state_.namoras = loadTitle();
      // The first generation pays for the model's lazy set-up; its card is not wanted.
      state_.namoras->describe(warmupText);
    }
  } else {
    prepareClipSelector();
  }
  return nlohmann::json{{"ready", true}, {"preparationSeconds", secondsSince(start)}};
}

nlohmann::json Operations::transcribe(const Request &request, Clock::time_point start) {
  markers_.write(StageMarkers::transcribeLoading);
  // Read before the load below, after which it would be true for every request.
  const bool modelWasLoaded = state_.voice != nullptr;
  if (!state_.voice)
    state_.voice = loadVoice();
  // Counted from the decoding of the line, so it is close to zero when the model was already
  // loaded.
  const double modelLoadSeconds = secondsSince(start);
  if (!request.source)
    throw WorkerError("Missing audio source");

  const Clock::time_point transcriptionStart = Clock::now();
  markers_.write(StageMarkers::transcribeRunning);
  // The callback may run on other threads; it captures only the marker writer, which is
  // thread-safe and outlives the call.
  const StageMarkers &markers = markers_;
  const Sayla::Result result =
      state_.voice->transcribe(*request.source, {}, [&markers](const Sayla::Progress &p) {
        markers.progress(p.fractionCompleted);
      });
  const double transcriptionWallSeconds = secondsSince(transcriptionStart);

  const Clock::time_point postprocessingStart = Clock::now();
  nlohmann::json words = nlohmann::json::array();
  std::vector<TimedWord> timedWords;
  timedWords.reserve(result.words.size());
  for (const sayla::Word &word : result.words) {
    words.push_back(timedSpan(word.text, word.start, word.end));
    // Grouping needs a word that never ends before it starts; "words" keeps the model's times.
    // The model's words carry no spaces between them, so a sentence would read as one run of
    // letters: every word after the first that has none is grouped with a space before it.
    const bool spaced = word.text.empty() || word.text.front() == ' ' || word.text.front() == '\t';
    // Words "Hello" and "world" become "Hello" and " world"; a word from 2.5 to 2.4 is grouped as
    // 2.5 to 2.5.
    timedWords.push_back(TimedWord{(timedWords.empty() || spaced ? "" : " ") + word.text,
                                   word.start, std::max(word.start, word.end)});
  }
  nlohmann::json sentences = nlohmann::json::array();
  for (const Sentence &sentence : Sentence::sentences(timedWords, runOnLimit))
    sentences.push_back(timedSpan(sentence.text, sentence.start, sentence.end));

  nlohmann::json document = {{"text", result.text},
                             {"words", std::move(words)},
                             {"sentences", std::move(sentences)},
                             {"processingSec", result.processingTime},
                             {"modelWasLoaded", modelWasLoaded},
                             {"modelLoadSeconds", modelLoadSeconds},
                             {"transcriptionWallSeconds", transcriptionWallSeconds}};
  // Added after the object is built, so that building it counts towards the time.
  document["postprocessingSeconds"] = secondsSince(postprocessingStart);
  document["workerSeconds"] = secondsSince(start);
  return document;
}

nlohmann::json Operations::title(const Request &request, Clock::time_point) {
  if (!state_.namoras)
    state_.namoras = loadTitle();
  const Card card = state_.namoras->describe(request.text.value_or(""));
  return nlohmann::json{{"title", card.title}, {"description", card.description}};
}

nlohmann::json Operations::select(const Request &request, Clock::time_point start) {
  // A request without sentences counts as an empty list; no clip can then pass clipObject.
  const std::vector<InputSentence> sentences =
      request.sentences.value_or(std::vector<InputSentence>());
  if (!state_.snippaReady)
    markers_.write(StageMarkers::selectLoading);
  // Taken before prepareClipSelector sets the flag; afterwards it would read true each time.
  const bool modelWasLoaded = state_.snippaReady;
  prepareClipSelector();
  const double modelLoadSeconds = secondsSince(start);
  markers_.write(StageMarkers::selectRunning);

  // Same order and count as the sentences, so the ids the selector returns index both.
  std::vector<std::string> texts;
  texts.reserve(sentences.size());
  for (const InputSentence &sentence : sentences)
    texts.push_back(sentence.text);
  nlohmann::json clips = nlohmann::json::array();
  for (const Clip &clip : state_.clipSelector->clips(texts, request.limit))
    if (auto object = clipObject(clip, sentences))
      clips.push_back(std::move(*object));
  return nlohmann::json{{"clips", std::move(clips)},
                        {"selectSec", secondsSince(start)},
                        {"modelWasLoaded", modelWasLoaded},
                        {"modelLoadSeconds", modelLoadSeconds}};
}

} // namespace vkl::worker
