/*
 * Runs the flow steps that do model work, turning a step's inputs and settings into the values of
 * its output ports. ModelSteps::runFor picks a run function by step type; that function reads the
 * inputs, asks the run's FlowModels for a model by key and factory, calls it and wraps the result
 * as Values. The captions step is the exception: it works from words and turns alone. Timed words
 * travel between steps as records with text, start and end, which sayla writes and dorvik,
 * captions and snippa read back through ModelSteps::timedWords. Media that sonvel and snippa
 * produce goes to scratch paths of the step context.
 */
#include "VelkorFlows/ModelSteps.hpp"

#include "AudioIO/AudioIO.hpp"
#include "Blotti/Label.hpp"
#include "Hesko/Hesko.hpp"
#include "Pikto/PiktoSuggestion.hpp"
#include "Sonvel/Sonvel.hpp"
#include "Tagora/Tagora.hpp"
#include "Tonkel/Detection.hpp"
#include "Transcript/Sentence.hpp"
#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/Execution/ModelRunner.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorClipping/Captions.hpp"
#include "VelkorClipping/Speakers.hpp"
#include "VelkorClipping/TranscriptFile.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/Placeholders.hpp"
#include "VelkorFlows/StepModels.hpp"
#include "VelkorMedia/MediaCutter.hpp"
#include "VelkorRunners/AudioRunners.hpp"
#include "VelkorRunners/BlottiRunner.hpp"
#include "VelkorRunners/ClipPipeline.hpp"
#include "VelkorRunners/DorvikRunner.hpp"
#include "VelkorRunners/RunnerFormat.hpp"
#include "VelkorRunners/SaylaTranscriber.hpp"
#include "VelkorRunners/TextRunners.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

namespace vkl::flows {

namespace {

using Items = std::vector<Value::Item>;

// The order here is the order of ModelSteps::all. The map in runFor holds the same eleven types,
// so a new step belongs in both: listed here alone, it would get an empty function from runFor.
constexpr std::array<std::string_view, 11> kTypes{"sayla", "dorvik",   "sonvel", "tonkel",
                                                  "glosk", "blotti",   "tagora", "pikto",
                                                  "hesko", "captions", "snippa"};

// The length of the white space other than a line break that starts `text` at `at`: ASCII
// blanks and the Unicode space separators; 0 when none starts there.
std::size_t blankAt(std::string_view text, std::size_t at) {
  // Plain char may be signed, and then a byte such as 0xC2 would read as a negative number and
  // never equal the constants below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Needs `at` to be at most the text's size, otherwise the subtraction wraps around. The later
  // checks on `left` keep byte(at + 1) and byte(at + 2) inside the text.
  const std::size_t left = text.size() - at;
  if (left == 0)
    return 0;
  const unsigned char first = byte(at);
  if (first == ' ' || first == '\t' || first == '\v' || first == '\f')
    return 1;
  // The no-break space, U+00A0, in UTF-8.
  if (left >= 2 && first == 0xC2 && byte(at + 1) == 0xA0)
    return 2;
  // U+1680 in UTF-8.
  if (left >= 3 && first == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80)
    return 3;
  // Two ranges share this lead byte: U+2000 to U+200A with U+202F under 0x80, and U+205F under
  // 0x81. The line and paragraph separators U+2028 and U+2029 also start with E2 80 but are left
  // out, in keeping with the rule that line breaks stay.
  if (left >= 3 && first == 0xE2) {
    const unsigned char second = byte(at + 1), third = byte(at + 2);
    if (second == 0x80 && ((third >= 0x80 && third <= 0x8A) || third == 0xAF))
      return 3;
    if (second == 0x81 && third == 0x9F)
      return 3;
  }
  // The ideographic space, U+3000.
  if (left >= 3 && first == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80)
    return 3;
  return 0;
}

// `text` without the white space other than line breaks at either end.
std::string trimmed(std::string_view text) {
  std::size_t start = 0;
  // Ends on its own for a text of blanks, because blankAt gives 0 at the end of the text.
  while (const std::size_t blank = blankAt(text, start))
    start += blank;
  std::size_t end = text.size();
  // UTF-8 blanks cannot be recognized from their last byte, so the end is cut by trying starts
  // one, two and three bytes back. For "a" followed by C2 A0, length 1 sees a lone A0 and fails,
  // and length 2 finds the whole blank. The bound end - start stops the search from passing the
  // start, so a text of blanks gives an empty string.
  for (;;) {
    std::size_t cut = 0;
    // The separators are at most three bytes long; find one that ends exactly at `end`.
    for (std::size_t length = 1; length <= 3 && length <= end - start; ++length)
      if (blankAt(text, end - length) == length) {
        cut = length;
        break;
      }
    if (cut == 0)
      break;
    end -= cut;
  }
  return std::string(text.substr(start, end - start));
}

// Strips "\n" and "\r" from both ends and keeps the breaks between lines. A text of nothing but
// breaks is emptied by the first loop.
std::string withoutLineBreaks(std::string text) {
  const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
  while (!text.empty() && isBreak(text.back()))
    text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && isBreak(text[start]))
    ++start;
  return text.substr(start);
}

// Rounds to three decimals, halves away from zero: 1.2346 becomes 1234.6, then 1235, then 1.235.
double millisecond(double seconds) { return std::round(seconds * 1000) / 1000; }

// Calls each(record, start, end) for every item of `value` that is a record whose start and end
// are numbers; other items are passed over.
template <class Each> void forEachTimedRecord(const Value &value, Each &&each) {
  for (const Value &item : value.present()) {
    if (!item.ifRecord())
      continue;
    const std::optional<Value> start = item["start"], end = item["end"];
    const std::optional<double> from = start ? start->asNumber() : std::nullopt;
    const std::optional<double> to = end ? end->asNumber() : std::nullopt;
    if (from && to)
      each(item, *from, *to);
  }
}

// Gives a copy of the value on `port`, or none when the run has no such port. Steps use this to
// tell an absent optional input from one that is there.
const std::optional<Value> input(const StepRun &run, const std::string &port) {
  if (const auto found = run.inputs.find(port); found != run.inputs.end())
    return found->second;
  return std::nullopt;
}

// Points into the run's own settings, so the pointer is good only while they stay unchanged. Null
// means the setting is absent.
const Param *param(const StepRun &run, const std::string &key) {
  const auto found = run.params.find(key);
  return found == run.params.end() ? nullptr : &found->second;
}

// An absent setting and one that yields no string both give none, so callers apply the same
// default to the two.
std::optional<std::string> stringSetting(const StepRun &run, const std::string &key) {
  const Param *found = param(run, key);
  return found ? found->string() : std::nullopt;
}

// The `limit` setting of the topic and emoji steps: 3 unless it reads as a whole number, at
// least 1.
std::int64_t limitSetting(const StepRun &run) {
  const Param *found = param(run, "limit");
  const std::int64_t limit = found ? found->integer().value_or(3) : 3;
  // Zero and negative limits become 1. No upper bound is set here; runTagora adds its own before
  // it narrows the number to int.
  return std::max<std::int64_t>(limit, 1);
}

// An absent text reads as an empty string, so the step still runs its model instead of failing.
// The blotti step does not use this, because it has to see whether the input is a stream.
std::string textInput(const StepRun &run) {
  const std::optional<Value> text = input(run, "text");
  return text ? text->asText() : std::string();
}

// The context pointer is followed without a check, so a run must carry one. The same holds for
// modelsOf, which reaches the models through the context's flow run.
StepContext &contextOf(const StepRun &run) { return *run.context; }
FlowModels &modelsOf(const StepRun &run) { return run.context->run().models(); }

// Writes the record shape that ModelSteps::timedWords reads. The text is trimmed here because
// timedWords puts the space between words back itself.
Value wordRecords(const std::vector<TimedWord> &words) {
  Items items;
  items.reserve(words.size());
  for (const TimedWord &word : words)
    items.emplace_back(Value::record({{"text", Value::text(trimmed(word.text))},
                                      {"start", Value::number(word.start)},
                                      {"end", Value::number(word.end)}}));
  return Value::list(std::move(items));
}

Value texts(const std::vector<std::string> &lines) {
  Items items;
  items.reserve(lines.size());
  for (const std::string &line : lines)
    items.emplace_back(Value::text(line));
  return Value::list(std::move(items));
}

// Shared by the tonkel and glosk steps, so spoken and written language candidates have the same
// record shape. The order given is kept.
Value candidateRecords(const std::vector<std::pair<std::string, double>> &candidates) {
  Items items;
  for (const auto &[language, probability] : candidates)
    items.emplace_back(Value::record(
        {{"language", Value::text(language)}, {"probability", Value::number(probability)}}));
  return Value::list(std::move(items));
}

// The program's models over the default model cache.

class StoredRedactor final : public StepModels::Redactor {
public:
  Blotti::Redaction redaction(std::string_view text, const Blotti::Options &options) override {
    return blotti_.redaction(text, options);
  }

private:
  Blotti blotti_{std::nullopt};
};

// The Enhancer that runSonvel's factory makes. The step itself talks only to the
// StepModels::Enhancer interface, so nothing in it depends on how this Sonvel is set up.
class StoredEnhancer final : public StepModels::Enhancer {
public:
  sonvel::Result enhance(const std::string &input, const std::string &output,
                         const sonvel::Options &options,
                         const std::function<void(const sonvel::Progress &)> &progress) override {
    return sonvel_.enhance(input, output, options, progress);
  }

private:
  Sonvel sonvel_{std::nullopt, sonvel::ModelVariant::sonvelStudio, std::nullopt, ComputeUnits::all};
};

// The extension without its dot and in lower case: "Clip.MP4" gives "mp4". A path without an
// extension gives an empty string, and so does a bare dot file such as ".mov", which
// std::filesystem treats as all stem.
std::string lowerExtension(const std::string &path) {
  std::string extension = std::filesystem::path(path).extension().string();
  if (!extension.empty())
    extension.erase(0, 1);
  for (char &c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// Goes by the file name alone and does not open the file. The sonvel and snippa steps use it to
// choose between a video and an audio value.
bool isVideoPath(const std::string &path) { return videoExtensions().count(lowerExtension(path)); }

// sayla

StepOutputs runSayla(const StepRun &run) {
  // Comes first, as in the other steps that take media, so a wrong or absent input fails before a
  // model is asked for.
  const std::string path = ModelSteps::audio(run);
  auto transcriber = modelsOf(run).model<SaylaTranscriber>(
      "sayla", [] { return std::make_shared<SaylaTranscriber>(); });
  StepContext &context = contextOf(run);
  context.progress("loading sayla", std::nullopt);
  // The model's making shows nothing of its own; a failed making is not kept by the adapter.
  transcriber->prepare([](double) {});
  // The callback holds the step context by reference, which is fine as the context belongs to the
  // run and not to this function.
  const SaylaTranscriber::Transcription transcription = transcriber->transcription(
      path, [&context](double fraction) { context.progress("transcribing", fraction); });
  // The sentences come from the timed words and not from the full text, with the same 320 that
  // runCaptions passes to Sentence::sentences.
  std::vector<std::string> sentences;
  for (const Sentence &sentence : Sentence::sentences(transcription.words, 320))
    sentences.push_back(trimmed(sentence.text));
  return {{"text", Value::text(transcription.text)},
          {"sentences", texts(sentences)},
          {"words", wordRecords(transcription.words)}};
}

// dorvik

Value turnRecords(const std::vector<SpeakerTurn> &turns, const std::vector<std::string> &names) {
  // Speakers are written by name and not by number. A later captions step therefore tells them
  // apart by name, and two speakers with the same name count as one there.
  Items items;
  for (const SpeakerTurn &turn : turns)
    items.emplace_back(Value::record({{"speaker", Value::text(Speakers::name(turn.speaker, names))},
                                      {"start", Value::number(turn.start)},
                                      {"end", Value::number(turn.end)}}));
  return Value::list(std::move(items));
}

// Works on two forms of the model's turns: `rounded` has every turn with its times in milliseconds
// and decides who spoke which word, while `joined` feeds the "turns" output and the text when
// there are no words. With words, the text is the transcript by speaker.
StepOutputs runDorvik(const StepRun &run) {
  const std::string path = ModelSteps::audio(run);
  auto model = modelsOf(run).model<DorvikRunner::Model>("dorvik",
                                                        [] { return DorvikRunner::storedModel(); });
  contextOf(run).progress("finding the speakers", std::nullopt);
  const dorvik::Diarization diarization = labels(*model, path);
  const std::vector<std::string> names = Speakers::names(stringSetting(run, "names"));

  std::vector<SpeakerTurn> rounded;
  // Filled from the turns before joining, so the "speakers" output counts the speakers the model
  // told apart, whether or not words were matched to them.
  std::set<std::int64_t> distinct;
  for (const dorvik::Turn &turn : diarization.turns) {
    rounded.push_back(SpeakerTurn{millisecond(turn.start), millisecond(turn.end), turn.speaker});
    distinct.insert(turn.speaker);
  }
  const std::vector<SpeakerTurn> joined = Speakers::join(rounded, 1.0);
  // Empty when the "words" input is absent or holds no record with both times, which leads to the
  // list of turns below.
  const std::vector<TimedWord> words = ModelSteps::timedWords(input(run, "words"));

  std::vector<SpokenLine> lines;
  std::string text;
  if (!words.empty()) {
    lines = Speakers::lines(words, rounded);
    text = withoutLineBreaks(SpeakerFile::text(lines, names));
  } else {
    // One line per joined turn, with the break put before every line but the first so that none
    // trails at the end.
    for (const SpeakerTurn &turn : joined)
      text += (text.empty() ? "" : "\n") + Speakers::name(turn.speaker, names) + ": " +
              Format::stamp(turn.start) + " to " + Format::stamp(turn.end);
  }

  StepOutputs outputs{{"text", Value::text(text)},
                      {"turns", turnRecords(joined, names)},
                      {"speakers", Value::number(static_cast<double>(distinct.size()))}};
  // Without lines the ports "lines", "paragraphs" and "speaker" are left out of the outputs
  // altogether instead of being empty lists.
  if (!lines.empty()) {
    // `paragraphs` and `speakers` grow together in the loop below, so the same position in both
    // lists belongs to the same paragraph. `lineRecords` is finer, with one record per line, and
    // does not match them by position.
    Items paragraphs, speakers, lineRecords;
    for (const SpeakerFile::Paragraph &paragraph : SpeakerFile::paragraphs(lines)) {
      std::string joinedText;
      for (const SpokenLine &line : paragraph.lines)
        joinedText += (joinedText.empty() ? "" : " ") + line.text;
      paragraphs.emplace_back(Value::text(joinedText));
      speakers.emplace_back(Value::text(Speakers::name(paragraph.speaker, names)));
    }
    for (const SpokenLine &line : lines)
      lineRecords.emplace_back(
          Value::record({{"speaker", Value::text(Speakers::name(line.speaker, names))},
                         {"start", Value::number(line.start)},
                         {"end", Value::number(line.end)},
                         {"text", Value::text(line.text)}}));
    outputs.emplace("lines", Value::list(std::move(lineRecords)));
    outputs.emplace("paragraphs", Value::list(std::move(paragraphs)));
    outputs.emplace("speaker", Value::list(std::move(speakers)));
  }
  return outputs;
}

// tonkel

StepOutputs runTonkel(const StepRun &run) {
  const std::string path = ModelSteps::audio(run);
  auto model =
      modelsOf(run).model<TonkelRunner::Model>("tonkel", [] { return TonkelRunner::realModel(); });
  contextOf(run).progress("analyzing", std::nullopt);
  const tonkel::Detection detection = model->identify(TonkelRunner::samples(path), 16000, 3);
  std::vector<std::pair<std::string, double>> candidates;
  // Holds the output to three candidates even if the model returns more than the three asked for
  // above.
  for (std::size_t i = 0; i < detection.candidates.size() && i < 3; ++i)
    candidates.emplace_back(detection.candidates[i].language, detection.candidates[i].probability);
  // When the model settles on no language, the port carries an empty text and is still present.
  return {{"language", Value::text(detection.language().value_or(""))},
          {"reliable", Value::boolean(detection.isReliable())},
          {"candidates", candidateRecords(candidates)}};
}

// hesko

std::string fillerType(const std::optional<Hesko::FillerType> &type) {
  // A detection without a type still gets a label. The same word follows the switch for a value
  // outside the enumerators; with no default case, compilers can warn when a new enumerator is not
  // handled.
  if (!type)
    return "filler";
  switch (*type) {
  case Hesko::FillerType::uh:
    return "uh";
  case Hesko::FillerType::um:
    return "um";
  case Hesko::FillerType::hmm:
    return "hmm";
  // The enumerator has an underscore because `and` is an operator token in C++; the output uses
  // the plain word.
  case Hesko::FillerType::and_:
    return "and";
  case Hesko::FillerType::other:
    return "other";
  }
  return "filler";
}

StepOutputs runHesko(const StepRun &run) {
  const std::string path = ModelSteps::audio(run);
  auto model =
      modelsOf(run).model<HeskoRunner::Model>("hesko", [] { return HeskoRunner::realModel(); });
  StepContext &context = contextOf(run);
  context.progress("reading audio", std::nullopt);
  // The rate asked for here and the one given to analyze below must stay equal, or the times of
  // the fillers would be off.
  const std::vector<float> samples = AudioIO::decode(path, 16000);
  // A file that decodes to no samples ends the step with an error before the model analyzes
  // anything.
  if (samples.empty())
    throw runners::noAudioIn(path);
  const Hesko::Result result = model->analyze(
      samples, 16000, [&context](double fraction) { context.progress("analyzing", fraction); });
  Items fillers;
  for (const Hesko::Detection &filler : result.fillers)
    fillers.emplace_back(Value::record({{"type", Value::text(fillerType(filler.type))},
                                        {"start", Value::number(filler.start)},
                                        {"end", Value::number(filler.end)},
                                        {"confidence", Value::number(filler.confidence)}}));
  // Read before the list is moved into the outputs on the next line; afterwards its size could not
  // be relied on.
  const double count = static_cast<double>(fillers.size());
  return {{"fillers", Value::list(std::move(fillers))}, {"count", Value::number(count)}};
}

// sonvel

sonvel::Mastering mastering(const std::optional<std::string> &loudness) {
  // An absent setting means podcast. The names are compared exactly, so "Spotify" with a capital
  // ends in the StepError below.
  if (!loudness || *loudness == "podcast")
    return sonvel::Mastering::applePodcasts();
  if (*loudness == "spotify")
    return sonvel::Mastering::spotify();
  if (*loudness == "youtube")
    return sonvel::Mastering::youtube();
  if (*loudness == "broadcast")
    return sonvel::Mastering::broadcast();
  if (*loudness == "off")
    return sonvel::Mastering::bypass();
  throw StepError("loudness is podcast, spotify, youtube, broadcast, or off, not " + *loudness +
                  ".");
}

StepOutputs runSonvel(const StepRun &run) {
  const std::string path = ModelSteps::audio(run);
  // Settled before the model is fetched, so a misspelled loudness fails without any loading or
  // audio work.
  const sonvel::Mastering preset = mastering(stringSetting(run, "loudness"));
  auto model = modelsOf(run).model<StepModels::Enhancer>(
      "sonvel", [] { return std::make_shared<StoredEnhancer>(); });
  StepContext &context = contextOf(run);
  // A video takes two stages: its enhanced sound goes to an m4a file, then a second scratch file
  // gets the picture with that sound. For "talk.mov" the first is "talk_sonvel.m4a". For audio,
  // the first file is already the result.
  const bool isVideo = isVideoPath(path);
  const std::string stem = std::filesystem::path(path).stem().string() + "_sonvel";
  const std::string sound = context.scratch(
      stem + "." + (isVideo ? std::string("m4a") : MediaFormat::outputExtension(path, false)));
  // Loudness is the one choice left to the flow; strength, sample rate and mono output are fixed.
  const sonvel::Options options(sonvel::Strength::full(), preset, 48000, sonvel::ChannelMode::mono);
  model->enhance(path, sound, options, [&context](const sonvel::Progress &progress) {
    switch (progress.phase) {
    case sonvel::Phase::loadingModel:
      context.progress("loading sonvel", std::nullopt);
      break;
    case sonvel::Phase::analyzing:
      context.progress("analyzing", progress.fraction);
      break;
    case sonvel::Phase::enhancing:
      context.progress("enhancing", progress.fraction);
      break;
    }
  });
  if (!isVideo)
    return {{"audio", Value::audio(sound)}};
  const std::string video = context.scratch(stem + "." + MediaFormat::outputExtension(path, true));
  AVFoundationCutter().replaceAudio(path, sound, video);
  // The port is still called "audio" although it carries a video. Later steps can take it as it
  // is, because ModelSteps::audio accepts both kinds.
  return {{"audio", Value::video(video)}};
}

// glosk

StepOutputs runGlosk(const StepRun &run) {
  const std::string text = textInput(run);
  auto models = modelsOf(run).model<StepModels::LanguageModels>("glosk", [] {
    return std::make_shared<StepModels::LanguageModels>(
        StepModels::LanguageModels{GloskRunner::realDetector()});
  });
  const glosk::Detection detection = models->detect(text, 3);
  std::vector<std::pair<std::string, double>> candidates;
  for (const glosk::Prediction &candidate : detection.candidates)
    candidates.emplace_back(candidate.language, candidate.probability);
  // An undecided language becomes an empty text. `reliable` is true at Reliability::confident
  // alone; every other level reads as false.
  return {{"language", Value::text(detection.language().value_or(""))},
          {"reliable", Value::boolean(detection.reliability == glosk::Reliability::confident)},
          {"candidates", candidateRecords(candidates)}};
}

// tagora, pikto

StepOutputs runTagora(const StepRun &run) {
  auto model =
      modelsOf(run).model<TagoraRunner::Model>("tagora", [] { return TagoraRunner::realModel(); });
  const std::int64_t limit = limitSetting(run);
  // The limit is a 64-bit number and classify takes an int, so it is capped first: 5000000000
  // would not fit a 32-bit int and is passed as 1000000.
  const std::vector<Topic> topics =
      model->classify(textInput(run), static_cast<int>(std::min<std::int64_t>(limit, 1000000)));
  Items records;
  for (const Topic &topic : topics)
    records.emplace_back(
        Value::record({{"name", Value::text(topic.name)}, {"score", Value::number(topic.score)}}));
  // The top topic is the first one in the model's order. Nothing is sorted here, and no topics
  // give an empty text.
  return {{"top", Value::text(topics.empty() ? std::string() : topics.front().name)},
          {"topics", Value::list(std::move(records))}};
}

StepOutputs runPikto(const StepRun &run) {
  auto model =
      modelsOf(run).model<PiktoRunner::Model>("pikto", [] { return PiktoRunner::realModel(); });
  const std::vector<PiktoSuggestion> suggestions =
      model->suggestions(textInput(run), limitSetting(run));
  // All suggested emoji in the model's order, run together without a separator; "list" has them
  // one by one with their confidence.
  std::string emoji;
  Items records;
  for (const PiktoSuggestion &suggestion : suggestions) {
    emoji += suggestion.emoji;
    records.emplace_back(Value::record({{"emoji", Value::text(suggestion.emoji)},
                                        {"confidence", Value::number(suggestion.confidence)}}));
  }
  return {{"emoji", Value::text(emoji)}, {"list", Value::list(std::move(records))}};
}

// blotti

// Whether `text` at `at` starts a model placeholder: "[", capitals and "_", "_", digits, "]".
// Gives its length, 0 when none starts there.
std::size_t placeholderAt(std::string_view text, std::size_t at) {
  // `at` must lie inside the text, as it is read without a check. For "[NAME_12]" at 0, the
  // capitals and the underscore take five characters, the digits two, and the result is 9 with
  // both brackets.
  if (text[at] != '[')
    return 0;
  std::size_t i = at + 1;
  while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || text[i] == '_'))
    ++i;
  const std::size_t letters = i - at - 1;
  // Asks for at least one character before the closing underscore. "[_1]" has a single one in all
  // and "[NAME1]" has no underscore before its digit, so neither counts.
  if (letters < 2 || text[i - 1] != '_')
    return 0;
  const std::size_t digitsStart = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    ++i;
  // The size is tested before text[i] is read, since a text may end right after the digits, as in
  // "[NAME_1".
  if (i == digitsStart || i >= text.size() || text[i] != ']')
    return 0;
  return i + 1 - at;
}

// Every placeholder of the text that `numbered` holds replaced by its number in the step's run;
// any other bracketed token stays as it is.
std::string renumbered(std::string_view text, const std::map<std::string, std::string> &numbered) {
  // Goes through the text once and never looks again at what it has written. That matters when
  // numbers shift: if [NAME_1] becomes [NAME_2] and [NAME_2] becomes [NAME_3], replacing one token
  // after another over the whole text could turn the first into [NAME_3] as well.
  std::string result;
  result.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t length = placeholderAt(text, at)) {
      const std::string token(text.substr(at, length));
      const auto found = numbered.find(token);
      result += found == numbered.end() ? token : found->second;
      at += length;
    } else {
      result += text[at++];
    }
  }
  return result;
}

// Makes a label readable: underscores become spaces and letters lower case, so a raw value "AB_CD"
// would give "ab cd".
std::string foundLabel(Label label) {
  std::string name(rawValue(label));
  for (char &c : name)
    c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Redacts one text or every item of a stream, collecting what was found over all of them. The
// model's own placeholders are exchanged for tags numbered across the whole step.
StepOutputs runBlotti(const StepRun &run) {
  auto model = modelsOf(run).model<StepModels::Redactor>(
      "blotti", [] { return std::make_shared<StoredRedactor>(); });
  // An absent setting and one that gives no number both fall back to Blotti's default minimum
  // confidence.
  const Param *setting = param(run, "confidence");
  const double confidence = setting ? setting->number().value_or(Blotti::defaultMinimumConfidence)
                                    : Blotti::defaultMinimumConfidence;
  StepContext &context = contextOf(run);
  // Only leaves a remark for the user; the redaction goes on with what the model can still detect.
  if (BlottiRunner::offNeuralEngine())
    context.setRemark("Blotti runs without the Neural Engine on this Mac, so it does not detect "
                      "names, addresses, or cities.");

  // One numbering for the whole step. The model sees one text at a time, so the same placeholder
  // can stand for different things in two items of a stream; a tag made here from the label and
  // the original text keeps them apart.
  Placeholders::Numbering numbering;
  Items found;
  const Blotti::Options options(confidence);
  // Returns the redacted text and, as a side effect, appends to `found`. The texts are handled in
  // order, so `found` follows the order of the stream.
  const auto one = [&](const std::string &text) {
    const Blotti::Redaction redaction = model->redaction(text, options);
    std::map<std::string, std::string> numbered;
    for (const Blotti::Redaction::Item &item : redaction.items) {
      // `numbered` lives for one text only, since placeholders have meaning only within their own
      // redaction. If two items share a placeholder, the later tag is used, while `found` keeps a
      // record of both.
      numbered.insert_or_assign(item.placeholder,
                                numbering.tag(std::string(rawValue(item.label)), item.original));
      found.emplace_back(Value::record({{"label", Value::text(foundLabel(item.label))},
                                        {"text", Value::text(item.original)},
                                        {"confidence", Value::number(item.confidence)}}));
    }
    return renumbered(redaction.redactedText, numbered);
  };

  Value text = Value::text("");
  const std::optional<Value> given = input(run, "text");
  // A stream is redacted item by item and stays a stream; any other value is read as one text.
  if (given && given->which() == Value::Case::stream) {
    const Items &items = *given->ifItems();
    Items redacted;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The label counts the item being worked on and the fraction the items finished: at the
      // third of four it shows "3 of 4" with 0.5. An empty stream never gets here, so there is no
      // division by zero.
      context.progress(std::to_string(i + 1) + " of " + std::to_string(items.size()),
                       static_cast<double>(i) / static_cast<double>(items.size()));
      // A missing item stays missing, which keeps the positions of the output in line with the
      // input.
      if (!items[i])
        redacted.emplace_back(std::nullopt);
      else
        redacted.emplace_back(Value::text(one(items[i]->asText())));
    }
    text = Value::stream(std::move(redacted));
  } else {
    text = Value::text(one(given ? given->asText() : std::string()));
  }
  // Taken before `found` is moved into the outputs.
  const double count = static_cast<double>(found.size());
  return {
      {"text", text}, {"found", Value::list(std::move(found))}, {"count", Value::number(count)}};
}

// captions

StepOutputs runCaptions(const StepRun &run) {
  const std::vector<TimedWord> words = ModelSteps::timedWords(input(run, "words"));
  // Also reached when an input is there but none of its records has both a start and an end.
  if (words.empty())
    throw StepError("captions needs words with times, as sayla gives them.");
  std::vector<std::string> names;
  std::vector<SpeakerTurn> turns;
  if (const std::optional<Value> given = input(run, "turns"))
    forEachTimedRecord(*given, [&](const Value &item, double from, double to) {
      // A turn without a speaker gets an empty name and is kept, so all such turns count as one
      // speaker.
      const std::optional<Value> speaker = item["speaker"];
      const std::string name = speaker ? speaker->asText() : std::string();
      // Turns records carry names and SpeakerTurn wants a number, so the position in `names`
      // serves as the number. Speakers A, B, A give 0, 1, 0. Names are only ever added at the end,
      // so numbers already given stay right.
      auto position = std::find(names.begin(), names.end(), name);
      if (position == names.end())
        position = names.insert(names.end(), name);
      turns.push_back(SpeakerTurn{millisecond(from), millisecond(to),
                                  static_cast<std::int64_t>(position - names.begin())});
    });
  // An absent "turns" input and one without usable records both fall through to captions without
  // speakers.
  if (!turns.empty()) {
    const std::vector<SpokenLine> lines = Speakers::lines(words, turns);
    return {{"srt", Value::text(SpeakerFile::srt(lines, words, names))},
            {"vtt", Value::text(SpeakerFile::vtt(lines, words, names))}};
  }
  const std::vector<Caption> cues = Captions::captions(words, Sentence::sentences(words, 320));
  return {{"srt", Value::text(TranscriptFile::srt(cues))},
          {"vtt", Value::text(TranscriptFile::vtt(cues))}};
}

// snippa

Value clipFile(const std::string &path) {
  // Picks the kind of value by extension, so that a later step sees a clip as video or audio.
  return isVideoPath(path) ? Value::video(path) : Value::audio(path);
}

StepOutputs runSnippa(const StepRun &run) {
  const std::string path = ModelSteps::audio(run);
  ClipPipeline::Request request;
  request.media = path;
  // May be empty, as the "words" input is optional here, unlike in the captions step.
  request.words = ModelSteps::timedWords(input(run, "words"));
  if (const Param *count = param(run, "count"))
    request.count = count->integer();

  // Off when absent. The value must match exactly, and a wrong one stops the step before a model
  // is fetched or a file cut.
  const std::string mode = stringSetting(run, "captions").value_or("off");
  if (mode == "burn")
    request.captions = CaptionMode::burn;
  else if (mode == "srt")
    request.captions = CaptionMode::srt;
  else if (mode == "off")
    request.captions = CaptionMode::off;
  else
    throw StepError("captions is burn, srt, or off, not " + mode + ".");
  // Settings are handed on as raw text, absent ones as none, and CaptionStyle::parse interprets
  // them together. Note two names: the setting "style" fills `look`, and the setting "words" is a
  // style option, separate from the "words" input read above.
  CaptionStyle::Options style;
  style.position = stringSetting(run, "position");
  style.align = stringSetting(run, "align");
  style.font = stringSetting(run, "font");
  style.size = stringSetting(run, "size");
  style.weight = stringSetting(run, "weight");
  style.color = stringSetting(run, "color");
  style.look = stringSetting(run, "style");
  style.quality = stringSetting(run, "quality");
  style.lines = stringSetting(run, "lines");
  style.words = stringSetting(run, "words");
  request.style = CaptionStyle::parse(style);

  StepContext &context = contextOf(run);
  request.outputDirectory = context.scratch("clips");
  auto model = modelsOf(run).model<ClipSelector>("snippa",
                                                 [] { return std::make_shared<SnippaSelector>(); });
  // Changes only the wording of the progress, "captioning" instead of "cutting".
  const bool burning = request.captions == CaptionMode::burn;
  const ClipReport report = ClipPipeline(model).run(request, [&context,
                                                              burning](const ClipPhase &phase) {
    if (const auto *downloading = std::get_if<ClipPhase::Downloading>(&phase.value))
      context.progress("downloading " + downloading->model, downloading->fraction);
    else if (const auto *loading = std::get_if<ClipPhase::Loading>(&phase.value))
      context.progress("loading " + loading->model, std::nullopt);
    else if (const auto *transcribing = std::get_if<ClipPhase::Transcribing>(&phase.value))
      context.progress("transcribing", transcribing->fraction);
    else if (const auto *cutting = std::get_if<ClipPhase::Cutting>(&phase.value)) {
      // `done` counts finished clips and the label names the current one, held to the total: 0
      // done of 5 shows "1 of 5" with 0, and 5 done of 5 shows "5 of 5" with 1. A total of 0 is
      // divided as 1 to avoid a division by zero.
      const std::int64_t of = cutting->of;
      const std::int64_t shown = std::min(cutting->done + 1, of);
      context.progress(std::string(burning ? "captioning " : "cutting ") + std::to_string(shown) +
                           " of " + std::to_string(of),
                       static_cast<double>(cutting->done) / static_cast<double>(of == 0 ? 1 : of));
    } else
      context.progress("selecting", std::nullopt);
  });
  if (report.notes) {
    // The notes are joined with spaces into a single remark.
    std::string remark;
    for (const std::string &note : *report.notes)
      remark += (remark.empty() ? "" : " ") + note;
    context.setRemark(remark);
  }

  // The same files are given twice: inside the record of their clip, and in `files` as one flat
  // list where a clip's media comes before its captions.
  Items clips, files;
  for (const Pick &pick : report.clips) {
    std::vector<Value::Field> fields{{"id", Value::number(static_cast<double>(pick.id))},
                                     {"start", Value::number(pick.start)},
                                     {"end", Value::number(pick.end)},
                                     {"durationSec", Value::number(pick.durationSec)},
                                     {"text", Value::text(pick.text)},
                                     {"score", Value::number(pick.score)}};
    // A pick without a file or captions has no such field in its record, and adds nothing to
    // `files`.
    if (pick.file) {
      fields.emplace_back("file", clipFile(*pick.file));
      files.emplace_back(clipFile(*pick.file));
    }
    if (pick.captions) {
      fields.emplace_back("captions", Value::file(*pick.captions));
      files.emplace_back(Value::file(*pick.captions));
    }
    clips.emplace_back(Value::record(std::move(fields)));
  }
  return {{"clips", Value::list(std::move(clips))}, {"files", Value::list(std::move(files))}};
}

} // namespace

// Keeps the order of kTypes. A type that Steps::find does not know is passed over silently, so the
// result can be shorter than the list.
std::vector<StepDef> ModelSteps::all() {
  std::vector<StepDef> defs;
  for (std::string_view type : kTypes)
    if (const StepDef *found = Steps::find(type))
      defs.push_back(*found);
  return defs;
}

// Gives the path of the step's "audio" input, which may be audio or video. Anything else throws a
// StepError naming the step's id and the kind it got, or "nothing" for an absent input.
std::string ModelSteps::audio(const StepRun &run) {
  const std::optional<Value> given = input(run, "audio");
  if (given && (given->which() == Value::Case::audio || given->which() == Value::Case::video))
    return *given->ifPath();
  const std::string kind = given ? std::string(given->kind()) : std::string("nothing");
  throw StepError(run.context->step().id + " takes audio or video, and got " + kind + ".");
}

// Reads back the records that wordRecords writes, in the order given and without sorting by time.
// An absent value gives no words, and records without numeric times are left out.
std::vector<TimedWord> ModelSteps::timedWords(const std::optional<Value> &value) {
  std::vector<TimedWord> words;
  if (!value)
    return words;
  forEachTimedRecord(*value, [&](const Value &item, double from, double to) {
    const std::optional<Value> text = item["text"];
    std::string spoken = trimmed(text ? text->asText() : std::string());
    // Every word but the first starts with one space, so that joining the texts gives running
    // text: "Hi" and "there" become "Hi" and " there". Trimming beforehand keeps it at exactly one
    // space if the record had its own.
    if (!words.empty())
      spoken.insert(spoken.begin(), ' ');
    // A word never ends before it starts: 2.0 to 1.5 becomes 2.0 to 2.0.
    words.emplace_back(std::move(spoken), from, std::max(from, to));
  });
  return words;
}

// An unknown type gives an empty StepFunction, so callers have to test the result before calling
// it.
StepFunction ModelSteps::runFor(std::string_view type) {
  // Built once, at the first call. The string_view keys point at literals, which last as long as
  // the program.
  static const std::map<std::string_view, StepOutputs (*)(const StepRun &)> runs{
      {"sayla", runSayla},       {"dorvik", runDorvik}, {"tonkel", runTonkel}, {"hesko", runHesko},
      {"glosk", runGlosk},       {"blotti", runBlotti}, {"tagora", runTagora}, {"pikto", runPikto},
      {"captions", runCaptions}, {"sonvel", runSonvel}, {"snippa", runSnippa}};
  if (const auto found = runs.find(type); found != runs.end())
    return found->second;
  return {};
}

} // namespace vkl::flows
