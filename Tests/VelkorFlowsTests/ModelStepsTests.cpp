/*
 * Runs the model-backed flow steps with scripted models in place of real ones and compares what
 * comes out, mostly as one line of text. A Bench builds a one-command run, a test seeds its
 * scripted model into the shared FlowModels under the id the step looks up, and calling the bench
 * runs the registered step with its defaults and the case's settings. Seeding has to come before
 * the first run of that step, because the first object held under an id is the one that stays. The
 * scripted models also record what they were asked, so the tests can check limits, options and the
 * number of calls besides the outputs.
 */
#include "VelkorFlows/ModelSteps.hpp"

#include "AudioFixtures/Media.hpp"
#include "AudioFixtures/Tones.hpp"
#include "TestFolder.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/StepModels.hpp"
#include "VelkorRunners/AudioRunners.hpp"
#include "VelkorRunners/ClipPipeline.hpp"
#include "VelkorRunners/DorvikRunner.hpp"
#include "VelkorRunners/SaylaTranscriber.hpp"
#include "VelkorRunners/TextRunners.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>

using namespace vkl;
using namespace vkl::flows;
using vkl::flows::testing::TestFolder;

namespace model_steps_tests {
namespace {

using Params = std::map<std::string, Param>;
using Inputs = std::map<std::string, Value>;
using Items = std::vector<Value::Item>;

// The one-letter builders keep the case tables short: T makes a text, N a number, R a record from
// its fields in the order given, L a list and S a stream.
Value T(const std::string &text) { return Value::text(text); }
Value N(double number) { return Value::number(number); }
Value R(std::vector<Value::Field> fields) { return Value::record(std::move(fields)); }
Value L(Items items) { return Value::list(std::move(items)); }
Value S(Items items) { return Value::stream(std::move(items)); }
// Stands for a missing item in a list or stream, so S({_, T("a")}) has two places and is described
// as "stream(_,a)".
const Value::Item _ = std::nullopt;

// A value in a form that tells the cases apart: "stream(a,_,b)", "#2" for a number, "?true" for
// a flag, "audio(/p)" for a path, a record as JSON in its field order, a text as itself.
std::string describe(const Value &value) {
  // Items are tested first and paths second, so the switch below needs cases just for the values
  // that are neither. A list and a stream both answer ifItems, which is why the case is asked
  // again to pick the word.
  if (const auto *items = value.ifItems()) {
    std::string text = value.which() == Value::Case::stream ? "stream(" : "list(";
    // The comma goes before each item but the first, and a missing item still takes its place as
    // "_", so the positions of a stream can be read off the text. A text item that is itself "_"
    // would look the same.
    for (std::size_t i = 0; i < items->size(); ++i)
      text += (i ? "," : "") + ((*items)[i] ? describe(*(*items)[i]) : std::string("_"));
    return text + ")";
  }
  // The kind supplies the word before the bracket, so audio, video and other path values with
  // equal paths still compare as different.
  if (const std::string *path = value.ifPath())
    return std::string(value.kind()) + "(" + *path + ")";
  switch (value.which()) {
  case Value::Case::number:
    return "#" + value.asText();
  case Value::Case::boolean:
    return "?" + value.asText();
  case Value::Case::record: {
    // Field order matters, so not the record's own JSON (which sorts its keys).
    std::string text = "{";
    // The text starts as "{", so a size above 1 means a field is already written and a comma is
    // due. Keys are copied without escaping, which holds for the plain port and field names used
    // here.
    for (const auto &[key, field] : *value.ifRecord())
      text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + field.json(false);
    return text + "}";
  }
  default:
    return value.asText();
  }
}

// Joins the ports as "port=value" with a space between, in the order StepOutputs gives them. The
// expected strings in this suite list the ports alphabetically, so a new output port has to be
// slotted in at its alphabetical place.
std::string describe(const StepOutputs &outputs) {
  std::string text;
  for (const auto &[port, value] : outputs)
    text += (text.empty() ? "" : " ") + port + "=" + describe(value);
  return text;
}

// A run whose steps share one FlowModels, as every run of one command does.
struct Bench {
  // Held apart from the run so that seed can reach the same store the steps read their models
  // from. Members are destroyed in reverse order, so the contexts go before the run they were
  // built on, and the run before this pointer.
  std::shared_ptr<FlowModels> models = std::make_shared<FlowModels>();
  std::unique_ptr<FlowRun> run;
  std::vector<std::unique_ptr<StepContext>> contexts;

  // The ids are step names, not types: each step is entered as "convert", and the type that really
  // runs is chosen in outputs. That lets a test call its step "clean" while running "sonvel", and
  // see which of the two an error or progress line shows.
  explicit Bench(std::vector<std::string> ids = {"step"}) {
    Flow flow;
    for (const std::string &id : ids)
      flow.steps.push_back(FlowStep{id, "convert", true, {}, {}, {}});
    run = std::make_unique<FlowRun>(flow, std::nullopt, FlowOptions{}, models,
                                    std::make_unique<vkl::Progress>(vkl::Palette{}, true));
    // The steps are taken from the run's own flow and not from the local one, which ends with this
    // constructor. Step numbers count from 1, so the context at index 0 belongs to step 1.
    for (std::size_t i = 0; i < ids.size(); ++i)
      contexts.push_back(
          std::make_unique<StepContext>(*run, run->flow().steps[i], static_cast<int>(i + 1)));
  }

  // Asks the store for the id with a maker that hands back the given object, so a later request by
  // a step finds it already there. T has to be the type the step itself asks for, so callers name
  // the base, such as TagoraRunner::Model, and not the scripted class. A second seed under the
  // same id does not replace the first.
  template <class T> void seed(const std::string &id, std::shared_ptr<T> object) {
    models->model<T>(id, [&] { return object; });
  }

  // The progress line's current frame.
  std::string frame() const { return run->progress().frameText(0); }

  // Runs a step the way a flow does but lets its exceptions through, for tests that inspect typed
  // values. The type must be a registered one, as the result of find is dereferenced directly, and
  // step is an index into contexts, counted from 0.
  StepOutputs outputs(const std::string &type, const Inputs &inputs, const Params &with = {},
                      std::size_t step = 0) const {
    const StepDef &def = *Steps::find(type);
    Params params(def.defaults.begin(), def.defaults.end());
    // The defaults are in place already, so the case's settings must overwrite them: a plain
    // insert would keep the default and the case would test nothing.
    for (const auto &[key, value] : with)
      params.insert_or_assign(key, value);
    return def.run(StepRun{inputs, params, contexts[step].get()});
  }

  // The outputs described; "error: <message>" when the run fails.
  std::string operator()(const std::string &type, const Inputs &inputs, const Params &with = {},
                         std::size_t step = 0) const {
    // Failures become text too, so a single expected string per case covers both outcomes.
    // Anything not derived from std::exception still escapes to the test framework.
    try {
      return describe(outputs(type, inputs, with, step));
    } catch (const std::exception &error) {
      return std::string("error: ") + error.what();
    }
  }
};

// Writes each word as "[text|start|end]" with no trimming, so a leading space stays visible. The
// times go through Value and take its text form: 1.5 becomes "1.500" while 2 stays "2".
std::string wordsJSON(const std::vector<TimedWord> &words) {
  std::string text;
  for (const TimedWord &word : words)
    text += "[" + word.text + "|" + Value::number(word.start).asText() + "|" +
            Value::number(word.end).asText() + "]";
  return text;
}

// Builds a word as the steps take it on their "words" port. Changing a key here would make
// timedWords skip the record or lose its text.
Value word(const std::string &text, double start, double end) {
  return R({{"text", T(text)}, {"start", N(start)}, {"end", N(end)}});
}

// ---------------------------------------------------------------------------------------------

TEST(ModelSteps, AllListsTheModelGroupInRegistryOrder) {
  // The whole list is compared, so a step type that is added, dropped or moved in the group fails
  // here until the expected order is changed with it.
  std::vector<std::string> types;
  for (const StepDef &def : ModelSteps::all())
    types.push_back(def.type);
  EXPECT_EQ(types,
            (std::vector<std::string>{"sayla", "dorvik", "sonvel", "tonkel", "glosk", "blotti",
                                      "tagora", "pikto", "hesko", "captions", "snippa"}));
}

// Calls the input helper directly, without a registered step. The expected messages start with
// "clean", the step's id, and a stream is named "list" like any other sequence, even when it holds
// audio.
TEST(ModelSteps, AudioTakesAnAudioOrVideoPathAndNamesWhatElseCame) {
  struct Case {
    const char *name;
    std::optional<Value> input;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"audio", Value::audio("/r/talk.wav"), "/r/talk.wav"},
      {"video", Value::video("/r/talk.mp4"), "/r/talk.mp4"},
      {"nothing", std::nullopt, "error: clean takes audio or video, and got nothing."},
      {"text", T("hello"), "error: clean takes audio or video, and got text."},
      {"image", Value::image("/p.jpg"), "error: clean takes audio or video, and got image."},
      {"stream", S({Value::audio("/a.wav")}), "error: clean takes audio or video, and got list."},
      {"record", R({}), "error: clean takes audio or video, and got record."},
  };
  Bench bench({"clean"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StepRun run;
    // The context has to be set because the error message names the step.
    run.context = bench.contexts[0].get();
    // Leaving the port out altogether is the "nothing" case, which differs from a value of the
    // wrong kind.
    if (c.input)
      run.inputs.emplace("audio", *c.input);
    std::string got;
    try {
      // StepError alone is caught, so a refusal thrown as another type fails the test even if its
      // wording is right.
      got = ModelSteps::audio(run);
    } catch (const StepError &error) {
      got = std::string("error: ") + error.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ModelSteps, TimedWordsReadRecordsWithNumericTimes) {
  struct Case {
    const char *name;
    std::optional<Value> input;
    std::string expected;
  };
  // Words are trimmed, then each kept word but the first gets one leading space, so that joining
  // them gives running text. The first case shows that kept words count, not positions: "skip" has
  // no end and is dropped, so "hello" comes first without a space and " world" follows with one.
  // In the second case the end 3 lies before the start 4 and is raised to 4, which keeps a word
  // from having a negative length.
  const std::vector<Case> cases{
      {"a record without end is skipped; a start given as text is read",
       L({R({{"text", T("skip")}, {"start", N(0)}}),
          R({{"text", T("  hello ")}, {"start", T("1.5")}, {"end", N(2)}}), word("world", 2, 3)}),
       "[hello|1.500|2][ world|2|3]"},
      {"an end before its start becomes the start", L({word("late", 4, 3)}), "[late|4|4]"},
      {"a start that is no number skips the word",
       L({R({{"text", T("x")}, {"start", T("soon")}, {"end", N(1)}}), word("y", 1, 2)}), "[y|1|2]"},
      {"no value", std::nullopt, ""},
      {"a text", T("hello"), ""},
      {"texts", L({T("a"), T("b")}), ""},
      {"gaps in a stream are passed over", S({_, word("a", 0, 1), _}), "[a|0|1]"},
      {"a record without text gives an empty word", L({R({{"start", N(0)}, {"end", N(1)}})}),
       "[|0|1]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wordsJSON(ModelSteps::timedWords(c.input)), c.expected);
  }
}

// --- sayla ------------------------------------------------------------------------------------

class ScriptedSpeech final : public SaylaTranscriber::Model {
public:
  // Gives back the same result for whatever path it is handed, so the expected output depends on
  // the scripted words and not on the recording.
  explicit ScriptedSpeech(Sayla::Result result) : result_(std::move(result)) {}
  Sayla::Result transcribe(const std::string &, const Sayla::ProgressCallback &progress) override {
    // The callback may be empty, and calling an empty function would throw. The one report of 0.5
    // puts the transcribing phase on the progress line.
    if (progress)
      progress(Sayla::Progress{0.5});
    return result_;
  }

private:
  Sayla::Result result_;
};

// Builds a real SaylaTranscriber around a scripted source. The counter is held by reference, so it
// must outlive the transcriber: the tests declare it before the bench. The result is copied into
// the maker, so the caller's own may go.
std::shared_ptr<SaylaTranscriber> scriptedSayla(Sayla::Result result, std::atomic<int> &makes,
                                                int failingMakes = 0) {
  SaylaTranscriber::Source source;
  source.isDownloaded = [] { return true; };
  source.make = [result, &makes, failingMakes](const DownloadProgressCallback &) {
    // The counter goes up before the comparison, so failed attempts count as well. With
    // failingMakes at 1, the first attempt gives 1 <= 1 and throws, and the second gives 2 <= 1,
    // which is false, and yields the model.
    if (++makes <= failingMakes)
      throw std::runtime_error("sayla did not load");
    return std::make_shared<ScriptedSpeech>(result);
  };
  return std::make_shared<SaylaTranscriber>(source);
}

TEST(ModelSteps, SaylaGivesTheTextSentencesAndTrimmedWords) {
  TestFolder folder;
  const std::string path = folder / "talk.wav";
  fixtures::writeTestAudio(path, 1.0);
  Sayla::Result result;
  result.text = "Hello there. Bye now.";
  result.words = {sayla::Word("Hello", 0, 0.4), sayla::Word("there.", 0.4, 0.9),
                  sayla::Word("Bye", 1.0, 1.2), sayla::Word("now.", 1.2, 1.5)};
  std::atomic<int> makes = 0;
  Bench bench({"sayla"});
  bench.seed<SaylaTranscriber>("sayla", scriptedSayla(result, makes));

  EXPECT_EQ(bench("sayla", {{"audio", Value::audio(path)}}),
            "sentences=list(Hello there.,Bye now.) text=Hello there. Bye now. "
            "words=list({\"text\":\"Hello\",\"start\":0,\"end\":0.4},"
            "{\"text\":\"there.\",\"start\":0.4,\"end\":0.9},"
            "{\"text\":\"Bye\",\"start\":1,\"end\":1.2},"
            "{\"text\":\"now.\",\"start\":1.2,\"end\":1.5})");
  // The progress line keeps its last phase after the step has returned, so it can be read here
  // without catching the step in the act.
  EXPECT_NE(bench.frame().find("sayla: transcribing"), std::string::npos) << bench.frame();
  // A second run on the same bench, whose output does not matter: it is there to show that the
  // count of makes stays at 1.
  bench("sayla", {{"audio", Value::audio(path)}});
  EXPECT_EQ(makes, 1) << "the speech model is made once and kept";
}

// The first call meets the failing load and the second makes the model, so a failure must not be
// remembered as the outcome for the run. The empty result then counts as an error that names the
// file without its folder.
TEST(ModelSteps, SaylaPassesModelErrorsOnAndTriesAFailedLoadAgain) {
  TestFolder folder;
  const std::string path = folder / "quiet.wav";
  fixtures::writeTestAudio(path, 1.0);
  std::atomic<int> makes = 0;
  Bench bench({"sayla"});
  bench.seed<SaylaTranscriber>("sayla", scriptedSayla(Sayla::Result{}, makes, 1));

  EXPECT_EQ(bench("sayla", {{"audio", Value::audio(path)}}), "error: sayla did not load");
  EXPECT_EQ(bench("sayla", {{"audio", Value::audio(path)}}), "error: no speech found in quiet.wav");
  EXPECT_EQ(makes, 2);
  EXPECT_EQ(bench("sayla", {{"audio", T("x")}}),
            "error: sayla takes audio or video, and got text.");
}

// --- dorvik -----------------------------------------------------------------------------------

class ScriptedDiarization final : public DorvikRunner::Model {
public:
  // Ignores the samples and returns the scripted turns, so turns may lie far beyond the one second
  // of audio the test writes.
  explicit ScriptedDiarization(std::vector<dorvik::Turn> turns) : turns_(std::move(turns)) {}
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  dorvik::Diarization diarize(const std::vector<float> &, double) override {
    return dorvik::Diarization(turns_, 30);
  }

private:
  std::vector<dorvik::Turn> turns_;
};

// Covers the step's own work on the model's turns: joining, rounding, naming and, when words are
// given, labelling. The model's speaker numbers start at 0 and the printed ones at 1.
TEST(ModelSteps, DorvikJoinsRoundsAndNamesTheTurns) {
  TestFolder folder;
  const std::string path = folder / "meeting.wav";
  fixtures::writeTestAudio(path, 1.0, 16000);
  struct Case {
    const char *name;
    std::vector<dorvik::Turn> turns;
    Params with;
    std::optional<Value> words;
    std::string expected;
  };
  // Two turns of one speaker join across a gap of 1.8 - 1 = 0.8 s and stay apart across 2.2 - 1 =
  // 1.2 s, so the limit lies between these. Turn times are rounded to the millisecond, 1.23456 to
  // 1.235, and the text to whole seconds, 12.5 to 0:13. A blank name is dropped and does not hold
  // its place: "Ann, , Bob" gives Bob to the second speaker, and the third falls back to "Speaker
  // 3". The ports lines, paragraphs and speaker appear when words came in.
  const std::vector<Case> cases{
      {"without words: one line per joined turn; no lines, paragraphs or speaker",
       {{0, 12, 0}, {12.5, 20, 1}},
       {},
       std::nullopt,
       "speakers=#2 text=Speaker 1: 0:00 to 0:12\nSpeaker 2: 0:13 to 0:20 "
       "turns=list({\"speaker\":\"Speaker 1\",\"start\":0,\"end\":12},"
       "{\"speaker\":\"Speaker 2\",\"start\":12.5,\"end\":20})"},
      {"names with a blank entry",
       {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}},
       {{"names", Param("Ann, , Bob")}},
       std::nullopt,
       "speakers=#3 text=Ann: 0:00 to 0:01\nBob: 0:01 to 0:02\nSpeaker 3: 0:02 to 0:03 "
       "turns=list({\"speaker\":\"Ann\",\"start\":0,\"end\":1},"
       "{\"speaker\":\"Bob\",\"start\":1,\"end\":2},"
       "{\"speaker\":\"Speaker 3\",\"start\":2,\"end\":3})"},
      {"0.8 s apart joins",
       {{0, 1, 0}, {1.8, 3, 0}},
       {},
       std::nullopt,
       "speakers=#1 text=Speaker 1: 0:00 to 0:03 "
       "turns=list({\"speaker\":\"Speaker 1\",\"start\":0,\"end\":3})"},
      {"1.2 s apart stays two",
       {{0, 1, 0}, {2.2, 3, 0}},
       {},
       std::nullopt,
       "speakers=#1 text=Speaker 1: 0:00 to 0:01\nSpeaker 1: 0:02 to 0:03 "
       "turns=list({\"speaker\":\"Speaker 1\",\"start\":0,\"end\":1},"
       "{\"speaker\":\"Speaker 1\",\"start\":2.2,\"end\":3})"},
      {"rounded to the millisecond",
       {{1.23456, 2.0004, 0}},
       {},
       std::nullopt,
       "speakers=#1 text=Speaker 1: 0:01 to 0:02 "
       "turns=list({\"speaker\":\"Speaker 1\",\"start\":1.235,\"end\":2})"},
      {"with words: labelled lines, paragraphs and their speakers",
       {{0, 2, 0}, {2, 4, 1}},
       {{"names", Param("Ann,Bob")}},
       L({word("Hi.", 0, 1), word("Hello.", 2.5, 3)}),
       "lines=list({\"speaker\":\"Ann\",\"start\":0,\"end\":1,\"text\":\"Hi.\"},"
       "{\"speaker\":\"Bob\",\"start\":2.5,\"end\":3,\"text\":\"Hello.\"}) "
       "paragraphs=list(Hi.,Hello.) speaker=list(Ann,Bob) speakers=#2 "
       "text=Ann: Hi.\n\nBob: Hello. "
       "turns=list({\"speaker\":\"Ann\",\"start\":0,\"end\":2},"
       "{\"speaker\":\"Bob\",\"start\":2,\"end\":4})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a bench of its own, since a model seeded again under the same id would not
    // take the place of the one before.
    Bench bench({"dorvik"});
    bench.seed<DorvikRunner::Model>("dorvik", std::make_shared<ScriptedDiarization>(c.turns));
    Inputs inputs{{"audio", Value::audio(path)}};
    // The port is left out when the case has no words, because an input that is present, even if
    // empty, is not the same case.
    if (c.words)
      inputs.emplace("words", *c.words);
    EXPECT_EQ(bench("dorvik", inputs, c.with), c.expected);
  }
}

// The scripted model cannot fail and would accept any samples, so the error has to come from
// decoding the file ahead of it. Unlike sayla's message about missing speech, this one carries the
// full path.
TEST(ModelSteps, DorvikPassesTheDecodingErrorOn) {
  TestFolder folder;
  const std::string path = folder.write("broken.wav", "not a recording");
  Bench bench({"dorvik"});
  bench.seed<DorvikRunner::Model>(
      "dorvik", std::make_shared<ScriptedDiarization>(std::vector<dorvik::Turn>{}));
  EXPECT_EQ(bench("dorvik", {{"audio", Value::audio(path)}}),
            "error: could not read the audio in " + path + ".");
}

// --- tonkel, hesko ----------------------------------------------------------------------------

class ScriptedLanguage final : public TonkelRunner::Model {
public:
  // Besides giving the scripted candidates, this model checks what the step hands over: samples at
  // 16000 a second, three windows and at least some sound. These expectations count for whichever
  // test is running.
  explicit ScriptedLanguage(std::vector<tonkel::LanguagePrediction> candidates)
      : candidates_(std::move(candidates)) {}
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  tonkel::Detection identify(const std::vector<float> &samples, double sampleRate,
                             std::int64_t windows) override {
    EXPECT_EQ(sampleRate, 16000);
    EXPECT_EQ(windows, 3);
    EXPECT_FALSE(samples.empty());
    tonkel::Detection detection;
    detection.candidates = candidates_;
    detection.windows = windows;
    return detection;
  }

private:
  std::vector<tonkel::LanguagePrediction> candidates_;
};

// The language is that of the first candidate, and empty when there is none. The scripted
// detection carries no verdict of its own, so reliability follows from the candidates: 0.9 alone
// is reliable, while 0.5 against 0.4 is not. Cutting five to three drops the tail and keeps the
// model's order.
TEST(ModelSteps, TonkelKeepsAtMostThreeCandidates) {
  TestFolder folder;
  const std::string path = folder / "talk.wav";
  fixtures::writeTestAudio(path, 1.0);
  struct Case {
    const char *name;
    std::vector<tonkel::LanguagePrediction> candidates;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"one",
       {{"en", 0.9}},
       "candidates=list({\"language\":\"en\",\"probability\":0.9}) language=en reliable=?true"},
      {"five",
       {{"de", 0.5}, {"nl", 0.4}, {"en", 0.05}, {"fr", 0.03}, {"it", 0.02}},
       "candidates=list({\"language\":\"de\",\"probability\":0.5},"
       "{\"language\":\"nl\",\"probability\":0.4},{\"language\":\"en\",\"probability\":0.05}) "
       "language=de reliable=?false"},
      {"none", {}, "candidates=list() language= reliable=?false"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench({"tonkel"});
    bench.seed<TonkelRunner::Model>("tonkel", std::make_shared<ScriptedLanguage>(c.candidates));
    EXPECT_EQ(bench("tonkel", {{"audio", Value::audio(path)}}), c.expected);
  }
}

// Reports a quarter of the work before returning, so the test can find "25%" on the progress line
// afterwards. The callback is called without a check, so the step has to pass a real one.
class ScriptedFillers final : public HeskoRunner::Model {
public:
  explicit ScriptedFillers(std::vector<Hesko::Detection> fillers) : fillers_(std::move(fillers)) {}
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  Hesko::Result analyze(const std::vector<float> &, int sampleRate,
                        const std::function<void(double)> &progress) override {
    EXPECT_EQ(sampleRate, 16000);
    progress(0.25);
    Hesko::Result result;
    result.fillers = fillers_;
    return result;
  }

private:
  std::vector<Hesko::Detection> fillers_;
};

TEST(ModelSteps, HeskoListsTheFillersWithTheirTypes) {
  TestFolder folder;
  const std::string path = folder / "talk.wav";
  fixtures::writeTestAudio(path, 1.0);
  struct Case {
    const char *name;
    std::vector<Hesko::Detection> fillers;
    std::string expected;
  };
  // A filler without a type is listed as "filler". The enumerator and_ has its underscore because
  // "and" is a reserved word in C++, and the output shows it as "and".
  const std::vector<Case> cases{
      {"none", {}, "count=#0 fillers=list()"},
      {"typed and untyped",
       {{0.5, 0.75, 0.9, Hesko::FillerType::um},
        {1, 1.25, 0.5, std::nullopt},
        {2, 2.5, 0.75, Hesko::FillerType::and_}},
       "count=#3 fillers=list({\"type\":\"um\",\"start\":0.5,\"end\":0.75,\"confidence\":0.9},"
       "{\"type\":\"filler\",\"start\":1,\"end\":1.25,\"confidence\":0.5},"
       "{\"type\":\"and\",\"start\":2,\"end\":2.5,\"confidence\":0.75})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench({"hesko"});
    bench.seed<HeskoRunner::Model>("hesko", std::make_shared<ScriptedFillers>(c.fillers));
    EXPECT_EQ(bench("hesko", {{"audio", Value::audio(path)}}), c.expected);
    // The two spaces before the figure belong to the frame's layout, so a change in how the
    // percentage is padded shows up here.
    EXPECT_NE(bench.frame().find("hesko: analyzing  25%"), std::string::npos) << bench.frame();
  }
}

// --- glosk, tagora, pikto ---------------------------------------------------------------------

TEST(ModelSteps, GloskMakesAModelForEveryRun) {
  // Counts calls of the scripted function. It is captured by reference and declared before the
  // bench, so it outlives the store that holds the function.
  int made = 0;
  Bench bench({"glosk"});
  // What is kept under "glosk" is a function that detects a language, not a model object, so it is
  // called afresh for each run. It fills in a detection for "bonjour" alone and leaves any other
  // text with the defaults of an empty one.
  bench.seed<StepModels::LanguageModels>(
      "glosk", std::make_shared<StepModels::LanguageModels>(
                   StepModels::LanguageModels{[&made](std::string_view text, std::int64_t topK) {
                     ++made;
                     EXPECT_EQ(topK, 3);
                     glosk::Detection detection;
                     if (text == "bonjour") {
                       detection.candidates = {{"fr", 0.9}, {"it", 0.05}};
                       detection.reliability = glosk::Reliability::confident;
                     }
                     return detection;
                   }}));
  EXPECT_EQ(bench("glosk", {{"text", T("bonjour")}}),
            "candidates=list({\"language\":\"fr\",\"probability\":0.9},"
            "{\"language\":\"it\",\"probability\":0.05}) language=fr reliable=?true");
  // Without a text input the step still asks for a detection, as the count of 2 below shows, and
  // gives empty outputs where it could have failed.
  EXPECT_EQ(bench("glosk", {}), "candidates=list() language= reliable=?false");
  EXPECT_EQ(made, 2);
}

// Remembers the limit of each call and honours it, so a test sees both the number that reached the
// model and its effect on the output.
class ScriptedTopics final : public TagoraRunner::Model {
public:
  std::vector<int> asked;
  std::vector<Topic> topics;
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  std::vector<Topic> classify(std::string_view, int topK) override {
    asked.push_back(topK);
    // The smaller of the two counts keeps the end iterator within the list: a limit of 1 over two
    // topics returns the first, and a limit of 3 over one topic returns that one.
    return std::vector<Topic>(topics.begin(),
                              topics.begin() + std::min<std::size_t>(topics.size(), topK));
  }
};

TEST(ModelSteps, TagoraAsksForAtLeastOneTopic) {
  struct Case {
    const char *name;
    Params with;
    std::vector<Topic> topics;
    int asked;
    std::string expected;
  };
  // A limit of 0 is raised to 1, so the model is asked for one topic and "Books" drops out. A
  // limit that is no number falls back to the default of 3, and 5 passes unchanged. The top port
  // shows the topic's name, "Technology", and not its id "tech"; without topics it is empty.
  const std::vector<Case> cases{
      {"the default",
       {},
       {{"tech", "Technology", 0.75}},
       3,
       "top=Technology topics=list({\"name\":\"Technology\",\"score\":0.75})"},
      {"limit 0",
       {{"limit", Param(0)}},
       {{"a", "Arts", 0.5}, {"b", "Books", 0.25}},
       1,
       "top=Arts topics=list({\"name\":\"Arts\",\"score\":0.5})"},
      {"limit not a number", {{"limit", Param("many")}}, {}, 3, "top= topics=list()"},
      {"limit 5", {{"limit", Param(5)}}, {}, 5, "top= topics=list()"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench({"tagora"});
    auto model = std::make_shared<ScriptedTopics>();
    model->topics = c.topics;
    bench.seed<TagoraRunner::Model>("tagora", model);
    EXPECT_EQ(bench("tagora", {{"text", T("a text")}}, c.with), c.expected);
    // The braces make a list with the one expected limit, not a vector of that length, so this
    // also proves that the model was asked exactly once.
    EXPECT_EQ(model->asked, std::vector<int>{c.asked});
  }
}

// Returns its three suggestions whatever the limit, so the recorded limits are what tell the runs
// apart.
class ScriptedEmoji final : public PiktoRunner::Model {
public:
  std::vector<std::int64_t> asked;
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  std::vector<PiktoSuggestion> suggestions(std::string_view, std::int64_t limit) override {
    asked.push_back(limit);
    return {{"🎉", "🎉", 0.5}, {"🥳", "🥳", 0.25}, {"🎂", "🎂", 0.125}};
  }
};

TEST(ModelSteps, PiktoRunsTheEmojiTogether) {
  Bench bench({"pikto"});
  auto model = std::make_shared<ScriptedEmoji>();
  bench.seed<PiktoRunner::Model>("pikto", model);
  EXPECT_EQ(bench("pikto", {{"text", T("party")}}),
            "emoji=🎉🥳🎂 list=list({\"emoji\":\"🎉\",\"confidence\":0.5},"
            "{\"emoji\":\"🥳\",\"confidence\":0.25},{\"emoji\":\"🎂\",\"confidence\":0.125})");
  // The limit of -2 must reach the model as 1, while the run before it passed the default of 3.
  // The output of this run is not compared, because the scripted model does not shorten its list.
  bench("pikto", {{"text", T("party")}}, {{"limit", Param(-2)}});
  EXPECT_EQ(model->asked, (std::vector<std::int64_t>{3, 1}));
}

// First shows that the step leaves its own model in the store for later items and steps, then that
// a seeded one is shared in the same way.
TEST(ModelSteps, OneModelObjectServesEveryItemAndEveryStepOfAType) {
  // The program's own emoji model: an empty text gives no suggestions without loading it.
  Bench bench({"first", "second"});
  std::shared_ptr<PiktoRunner::Model> first;
  for (int item = 0; item < 10; ++item) {
    // The remainder alternates between the two steps, so even items run in the first and odd items
    // in the second, all on one store.
    EXPECT_EQ(bench("pikto", {{"text", T("")}}, {}, item % 2), "emoji= list=list()");
    // Asks for the model under the step's own id, after the step has run. The maker should not be
    // called, since the step has already put a model there; if it is, the failure is recorded.
    // Asking before the first run would trigger it wrongly.
    auto held = bench.models->model<PiktoRunner::Model>(
        "pikto", []() -> std::shared_ptr<PiktoRunner::Model> {
          ADD_FAILURE() << "a second emoji model was made";
          return nullptr;
        });
    if (!first)
      first = held;
    // Compares pointers, so an equal but separate model would not pass.
    EXPECT_EQ(held, first);
  }

  // A scripted one seeded before: ten items over two steps all reach it.
  Bench seeded({"first", "second"});
  auto model = std::make_shared<ScriptedTopics>();
  seeded.seed<TagoraRunner::Model>("tagora", model);
  for (int item = 0; item < 10; ++item)
    seeded("tagora", {{"text", T("x")}}, {}, item % 2);
  // All ten calls are recorded by one object, so neither step made a model of its own.
  EXPECT_EQ(model->asked.size(), 10u);
}

// --- blotti -----------------------------------------------------------------------------------

// Redacts the texts it knows as the model does: every span its own number per label, in the
// order of the text, whatever its letter case.
class ScriptedRedactor final : public StepModels::Redactor {
public:
  // Pairs of a text to find and its label. The entries should not overlap in a text, because the
  // pieces between the spans are copied on the assumption that each span starts at or after the
  // end of the last.
  std::vector<std::pair<std::string, Label>> known;
  std::vector<double> confidences;
  std::optional<std::string> failOn;

  Blotti::Redaction redaction(std::string_view text, const Blotti::Options &options) override {
    // Recorded before the failure below, so a call that throws is counted too. The test of the
    // first failing item relies on that.
    confidences.push_back(options.minimumConfidence);
    if (failOn && text == *failOn)
      throw std::runtime_error("the redaction model failed");
    struct Span {
      std::size_t at;
      std::size_t length;
      Label label;
    };
    std::vector<Span> spans;
    // Folds byte by byte, so the length does not change and a position found in the folded text is
    // valid in the original. The cast to unsigned char is needed because tolower has undefined
    // behaviour for a negative char.
    const auto lower = [](std::string s) {
      for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    const std::string folded = lower(std::string(text));
    for (const auto &[original, label] : known)
      for (std::size_t at = folded.find(lower(original)); at != std::string::npos;
           at = folded.find(lower(original), at + 1))
        spans.push_back({at, original.size(), label});
    // The spans arrive grouped by known entry, not by place. For "Bob met Ann and Ann left." they
    // come as 8, 16 and 0, and have to be 0, 8 and 16 before the text between them can be copied
    // and the numbers given out in reading order.
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.at < b.at; });
    Blotti::Redaction result;
    std::map<Label, int> numbers;
    std::size_t done = 0;
    for (const Span &span : spans) {
      // A new label starts from 0 and is raised first, so its first span gets 1. Each span takes a
      // fresh number, even for a repeated name: in "Bob met Ann and Ann left." the numbers are 1,
      // 2 and 3, and it is left to the step to give both Anns the same one.
      const std::string placeholder = "[" + std::string(rawValue(span.label)) + "_" +
                                      std::to_string(++numbers[span.label]) + "]";
      result.redactedText += std::string(text.substr(done, span.at - done)) + placeholder;
      // The found text is cut from the original and not from the folded copy, so its letter case
      // survives. The range is half open: "Ann" at 8 gives 8 to 11.
      result.items.push_back({span.label,
                              std::string(text.substr(span.at, span.length)),
                              placeholder,
                              0.875,
                              {span.at, span.at + span.length}});
      done = span.at + span.length;
    }
    // Adds what follows the last span. With no spans, done is still 0 and the whole text comes
    // through unchanged.
    result.redactedText += std::string(text.substr(done));
    return result;
  }
};

TEST(ModelSteps, BlottiNumbersTheSameDataAlikeAcrossTheRun) {
  struct Case {
    const char *name;
    Value text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"one person in two items", S({T("Ann called."), T("Thanks, Ann.")}),
       "count=#2 found=list({\"label\":\"given name\",\"text\":\"Ann\",\"confidence\":0.875},"
       "{\"label\":\"given name\",\"text\":\"Ann\",\"confidence\":0.875}) "
       "text=stream([GIVEN_NAME_1] called.,Thanks, [GIVEN_NAME_1].)"},
      {"a missing item stays missing", S({T("Ann called."), _}),
       "count=#1 found=list({\"label\":\"given name\",\"text\":\"Ann\",\"confidence\":0.875}) "
       "text=stream([GIVEN_NAME_1] called.,_)"},
      {"two addresses", T("Write a@x.org or b@y.org."),
       "count=#2 found=list({\"label\":\"email\",\"text\":\"a@x.org\",\"confidence\":0.875},"
       "{\"label\":\"email\",\"text\":\"b@y.org\",\"confidence\":0.875}) "
       "text=Write [EMAIL_1] or [EMAIL_2]."},
      {"one address in two casings", T("A@X.ORG, a@x.org"),
       "count=#2 found=list({\"label\":\"email\",\"text\":\"A@X.ORG\",\"confidence\":0.875},"
       "{\"label\":\"email\",\"text\":\"a@x.org\",\"confidence\":0.875}) "
       "text=[EMAIL_1], [EMAIL_1]"},
      {"a name twice in one text", T("Bob met Ann and Ann left."),
       "count=#3 found=list({\"label\":\"given name\",\"text\":\"Bob\",\"confidence\":0.875},"
       "{\"label\":\"given name\",\"text\":\"Ann\",\"confidence\":0.875},"
       "{\"label\":\"given name\",\"text\":\"Ann\",\"confidence\":0.875}) "
       "text=[GIVEN_NAME_1] met [GIVEN_NAME_2] and [GIVEN_NAME_2] left."},
      {"a bracketed token of the text is kept", T("See [NOTE_1] and [EMAIL_9], Ann."),
       "count=#1 found=list({\"label\":\"given name\",\"text\":\"Ann\",\"confidence\":0.875}) "
       "text=See [NOTE_1] and [EMAIL_9], [GIVEN_NAME_1]."},
      {"nothing personal", T("The weather is fine."),
       "count=#0 found=list() text=The weather is fine."},
      {"a list is redacted as its text form", L({T("Ann"), T("Bob")}),
       "count=#2 found=list({\"label\":\"given name\",\"text\":\"Ann\",\"confidence\":0.875},"
       "{\"label\":\"given name\",\"text\":\"Bob\",\"confidence\":0.875}) "
       "text=[GIVEN_NAME_1], [GIVEN_NAME_2]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench({"blotti"});
    auto model = std::make_shared<ScriptedRedactor>();
    model->known = {{"Ann", Label::givenName},
                    {"Bob", Label::givenName},
                    {"a@x.org", Label::email},
                    {"b@y.org", Label::email}};
    bench.seed<StepModels::Redactor>("blotti", model);
    EXPECT_EQ(bench("blotti", {{"text", c.text}}), c.expected);
    EXPECT_FALSE(bench.contexts[0]->remark()) << "no Neural Engine notice on this platform";
  }
}

// Confidence that is no number falls back to the default of 0.6 without an error. In a stream, the
// first failing item ends the step.
TEST(ModelSteps, BlottiReadsItsConfidenceAndFailsOnTheFirstFailingItem) {
  Bench bench({"blotti"});
  auto model = std::make_shared<ScriptedRedactor>();
  model->failOn = "second";
  bench.seed<StepModels::Redactor>("blotti", model);
  bench("blotti", {{"text", T("x")}});
  bench("blotti", {{"text", T("x")}}, {{"confidence", Param("high")}});
  bench("blotti", {{"text", T("x")}}, {{"confidence", Param(0.9)}});
  EXPECT_EQ(model->confidences, (std::vector<double>{0.6, 0.6, 0.9}));

  EXPECT_EQ(bench("blotti", {{"text", S({T("first"), T("second"), T("third")})}}),
            "error: the redaction model failed");
  // The count names the item in hand, so the line still reads 2 of 3 after the second one has
  // failed.
  EXPECT_NE(bench.frame().find("blotti: 2 of 3"), std::string::npos) << bench.frame();
  // Three single runs, then "first" and "second", make 5 calls; a sixth would mean that "third"
  // was still processed.
  EXPECT_EQ(model->confidences.size(), 5u) << "nothing after the failing item";
}

// --- captions ---------------------------------------------------------------------------------

TEST(ModelSteps, CaptionsWritesPlainOrSpeakerCues) {
  // The pause from 1 to 2 s and the full stops split these four words into two cues, 0 to 1 s and
  // 2 to 3 s. The checks below reuse them with different turns.
  const Value words = L({word("Hello", 0, 0.5), word("there.", 0.5, 1), word("Yes", 2, 2.5),
                         word("indeed.", 2.5, 3)});
  const std::string plainSRT = "1\n00:00:00,000 --> 00:00:01,000\nHello there.\n\n"
                               "2\n00:00:02,000 --> 00:00:03,000\nYes indeed.\n";
  struct Case {
    const char *name;
    std::optional<Value> words;
    std::optional<Value> turns;
    std::string expected;
  };
  // Words without times are refused with the same message as no words at all, since neither leaves
  // anything to place on a time line.
  const std::vector<Case> cases{
      {"no words", std::nullopt, std::nullopt,
       "error: captions needs words with times, as sayla gives them."},
      {"texts only", L({T("Hello")}), std::nullopt,
       "error: captions needs words with times, as sayla gives them."},
  };
  Bench bench({"captions"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs;
    if (c.words)
      inputs.emplace("words", *c.words);
    EXPECT_EQ(bench("captions", inputs), c.expected);
  }

  const StepOutputs plain = bench.outputs("captions", {{"words", words}});
  EXPECT_EQ(plain.at("srt").asText(), plainSRT);
  // Searching backwards from position 0 can match at the very start alone, so this tests the
  // file's opening. WebVTT writes a dot before the milliseconds where SRT has a comma, as the next
  // check shows.
  EXPECT_EQ(plain.at("vtt").asText().rfind("WEBVTT\n\n", 0), 0u) << plain.at("vtt").asText();
  EXPECT_NE(plain.at("vtt").asText().find("00:00:02.000 --> 00:00:03.000\nYes indeed."),
            std::string::npos)
      << plain.at("vtt").asText();

  // None of the three can be read as a turn: one has a start that is no number, one has no start,
  // and one is not a record. The captions must then equal the plain ones and not fail.
  const Value unreadable = L({R({{"speaker", T("Ann")}, {"start", T("soon")}, {"end", N(1)}}),
                              R({{"speaker", T("Bob")}, {"end", N(3)}}), T("Carol")});
  const StepOutputs skipped = bench.outputs("captions", {{"words", words}, {"turns", unreadable}});
  EXPECT_EQ(skipped.at("srt").asText(), plainSRT) << "no readable turn is no turn";

  // Bob's turn covers the cue from 0 to 1 s and Ann's the one from 2 to 3 s. Her start is given as
  // a text, "1.8", which is read as a number, as it is for words.
  const Value turns = L({R({{"speaker", T("Bob")}, {"start", N(0)}, {"end", N(1.2)}}),
                         R({{"speaker", T("Ann")}, {"start", T("1.8")}, {"end", N(3)}})});
  const StepOutputs labelled = bench.outputs("captions", {{"words", words}, {"turns", turns}});
  const std::string srt = labelled.at("srt").asText();
  const std::string vtt = labelled.at("vtt").asText();
  // SRT has no markup for speakers, so the name is written in front of the words; WebVTT has its
  // voice tag for that.
  EXPECT_NE(srt.find("Bob: Hello there."), std::string::npos) << srt;
  EXPECT_NE(srt.find("Ann: Yes indeed."), std::string::npos) << srt;
  EXPECT_NE(vtt.find("<v Bob>Hello there."), std::string::npos) << vtt;
  EXPECT_NE(vtt.find("<v Ann>Yes indeed."), std::string::npos) << vtt;
}

// --- sonvel -----------------------------------------------------------------------------------

// Writes a short tone where the enhanced sound goes, remembering what it was asked.
class ScriptedEnhancer final : public StepModels::Enhancer {
public:
  // Keeps the path and the options of each call, at the same index in both vectors, so an empty
  // list shows that the enhancer was not reached.
  std::vector<std::string> outputs;
  std::vector<sonvel::Options> options;
  sonvel::Result enhance(const std::string &, const std::string &output,
                         const sonvel::Options &given,
                         const std::function<void(const sonvel::Progress &)> &progress) override {
    progress({sonvel::Phase::enhancing, 0.5});
    outputs.push_back(output);
    options.push_back(given);
    // A real recording has to exist at the output path, since with a video the step goes on to put
    // this sound under the picture.
    fixtures::writeTestAudio(output, 1.0);
    return {};
  }
};

// Runs the type "sonvel" in a step called "clean", so the progress and error lines show that the
// step's id is used for both.
TEST(ModelSteps, SonvelEnhancesWithThePresetOfItsLoudness) {
  TestFolder folder;
  const std::string talk = folder / "talk.wav";
  fixtures::writeTestAudio(talk, 1.0);
  struct Case {
    const char *name;
    Params with;
    std::optional<sonvel::Mastering> preset; // none: refused before any model work
    std::string error;
  };
  // Leaving the setting out gives the same preset as "podcast". Names are matched with their
  // letter case, so "Podcast" is refused just like the unknown "loud".
  const std::vector<Case> cases{
      {"the default", {}, sonvel::Mastering::applePodcasts(), ""},
      {"podcast", {{"loudness", Param("podcast")}}, sonvel::Mastering::applePodcasts(), ""},
      {"spotify", {{"loudness", Param("spotify")}}, sonvel::Mastering::spotify(), ""},
      {"youtube", {{"loudness", Param("youtube")}}, sonvel::Mastering::youtube(), ""},
      {"broadcast", {{"loudness", Param("broadcast")}}, sonvel::Mastering::broadcast(), ""},
      {"off", {{"loudness", Param("off")}}, sonvel::Mastering::bypass(), ""},
      {"loud",
       {{"loudness", Param("loud")}},
       std::nullopt,
       "error: loudness is podcast, spotify, youtube, broadcast, or off, not loud."},
      {"Podcast",
       {{"loudness", Param("Podcast")}},
       std::nullopt,
       "error: loudness is podcast, spotify, youtube, broadcast, or off, not Podcast."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench({"clean"});
    auto model = std::make_shared<ScriptedEnhancer>();
    bench.seed<StepModels::Enhancer>("sonvel", model);
    const std::string got = bench("sonvel", {{"audio", Value::audio(talk)}}, c.with);
    // A refused setting must stop the step before the enhancer is called, so no output path may
    // have been recorded.
    if (!c.preset) {
      EXPECT_EQ(got, c.error);
      EXPECT_TRUE(model->outputs.empty());
      continue;
    }
    // An assertion and not an expectation, because the lines below read element 0. When it fails
    // it leaves the whole test, so the cases after it do not run.
    ASSERT_EQ(model->outputs.size(), 1u) << got;
    EXPECT_EQ(got, "audio=audio(" + model->outputs[0] + ")");
    EXPECT_EQ(std::filesystem::path(model->outputs[0]).filename(), "talk_sonvel.wav");
    // The result has to lie inside the run's temporary folder; searching from position 0 makes
    // this a test of the path's beginning.
    EXPECT_EQ(model->outputs[0].rfind(bench.run->temp() + "/", 0), 0u) << model->outputs[0];
    const sonvel::Options &options = model->options[0];
    // The preset is all that varies with the loudness. Sample rate, mono sound and full strength
    // are the same in each accepted case.
    EXPECT_EQ(options.mastering, *c.preset);
    EXPECT_EQ(options.sampleRate, 48000);
    EXPECT_EQ(options.channelMode, sonvel::ChannelMode::mono);
    EXPECT_EQ(options.strength.value(), 1.0);
    EXPECT_NE(bench.frame().find("clean: enhancing  50%"), std::string::npos) << bench.frame();
  }
  Bench bench({"clean"});
  EXPECT_EQ(bench("sonvel", {{"audio", T("notes")}}),
            "error: clean takes audio or video, and got text.");
}

// A video takes two stages: the enhancer writes an .m4a, then that sound is joined with the
// picture in a new .mp4. The port is still called "audio" but holds a video value.
TEST(ModelSteps, SonvelPutsTheEnhancedSoundUnderTheVideosPicture) {
  TestFolder folder;
  const std::string talk = folder / "talk.mp4";
  fixtures::writeVideoWithAudio(talk, fixtures::tone(440, 1.0, 16000), 16000);
  Bench bench({"sonvel"});
  auto model = std::make_shared<ScriptedEnhancer>();
  bench.seed<StepModels::Enhancer>("sonvel", model);
  const StepOutputs outputs = bench.outputs("sonvel", {{"audio", Value::video(talk)}});
  ASSERT_EQ(model->outputs.size(), 1u);
  EXPECT_EQ(std::filesystem::path(model->outputs[0]).filename(), "talk_sonvel.m4a");
  const Value &video = outputs.at("audio");
  ASSERT_EQ(video.which(), Value::Case::video) << describe(video);
  EXPECT_EQ(std::filesystem::path(*video.ifPath()).filename(), "talk_sonvel.mp4");
  // Probes the finished file itself, because the value's kind and name would look right even if
  // the picture had been lost.
  const fixtures::AudioProbe probe = fixtures::probeAudio(*video.ifPath());
  EXPECT_TRUE(probe.hasVideo);
  EXPECT_EQ(probe.codec, "aac");
  // The new video must be a separate file, so that the user's recording is left as it was.
  EXPECT_NE(*video.ifPath(), talk);
}

// --- snippa -----------------------------------------------------------------------------------

class ScriptedClips final : public ClipSelector {
public:
  // The limit of each call, where an empty one means that no count was set. The clips do not
  // depend on it: three come back even for a limit of 2.
  std::vector<std::optional<std::int64_t>> limits;
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &progress) override { progress(1.0); }
  std::vector<Clip> clips(const std::vector<std::string> &,
                          std::optional<std::int64_t> limit) override {
    limits.push_back(limit);
    std::vector<Clip> clips;
    for (std::int64_t i = 0; i < 3; ++i) {
      Clip clip;
      clip.id = i;
      // The clips point to sentences 0, 2 and 4, so a test that cuts them has to supply at least
      // five sentences.
      clip.sentenceIDs = {i * 2};
      clip.text = "clip " + std::to_string(i);
      clip.score = 0.5;
      clips.push_back(clip);
    }
    return clips;
  }
};

// Sentence i runs from i + 0.2 to i + 0.8 s in two words, the second ending with a full stop. The
// last one ends at 7.8 s, which fits the 9 s recording the cutting test writes.
Value eightSentences() {
  Items words;
  for (int i = 0; i < 8; ++i) {
    words.emplace_back(word("Word" + std::to_string(i), i + 0.2, i + 0.5));
    words.emplace_back(word("end" + std::to_string(i) + ".", i + 0.5, i + 0.8));
  }
  return L(std::move(words));
}

TEST(ModelSteps, SnippaCutsTheClipsWithOrWithoutCaptionFiles) {
  TestFolder folder;
  const std::string talk = folder / "talk.wav";
  fixtures::writeTestAudio(talk, 9);
  struct Case {
    const char *name;
    Params with;
    std::optional<std::int64_t> limit;
    bool captionFiles;
    std::string frame;
  };
  // A count of 2 is passed to the model but its three clips are all cut, so the limit is the
  // model's to keep. A count that is no number means no limit. Burning captions needs a picture;
  // for a plain recording the step writes caption files in place of that and leaves a remark.
  const std::vector<Case> cases{
      {"off", {}, std::nullopt, false, "snippa: cutting 3 of 3"},
      {"srt, count 2",
       {{"captions", Param("srt")}, {"count", Param(2)}},
       2,
       true,
       "snippa: cutting 3 of 3"},
      {"count not a number",
       {{"count", Param("many")}},
       std::nullopt,
       false,
       "snippa: cutting 3 of 3"},
      {"burn on a recording without picture",
       {{"captions", Param("burn")}},
       std::nullopt,
       true,
       "snippa: captioning 3 of 3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench({"snippa"});
    auto model = std::make_shared<ScriptedClips>();
    bench.seed<ClipSelector>("snippa", model);
    const StepOutputs outputs = bench.outputs(
        "snippa", {{"audio", Value::audio(talk)}, {"words", eightSentences()}}, c.with);
    EXPECT_EQ(model->limits, std::vector<std::optional<std::int64_t>>{c.limit});
    const Value &clips = outputs.at("clips");
    const Value &files = outputs.at("files");
    ASSERT_EQ(clips.present().size(), 3u) << describe(clips);
    // With captions, the files alternate between a clip and its caption file, which makes 6 for
    // three clips.
    ASSERT_EQ(files.present().size(), c.captionFiles ? 6u : 3u) << describe(files);
    for (std::size_t i = 0; i < 3; ++i) {
      const Value clip = clips.present()[i];
      // The model numbers its clips from 0 and the step shows them from 1.
      EXPECT_EQ(clip["id"]->asNumber(), static_cast<double>(i + 1));
      EXPECT_EQ(clip["text"]->asText(), "clip " + std::to_string(i));
      ASSERT_TRUE(clip["file"]);
      EXPECT_EQ(clip["file"]->which(), Value::Case::audio);
      EXPECT_TRUE(std::filesystem::exists(*clip["file"]->ifPath()));
      // With caption files, clip i is at i * 2 and its captions at i * 2 + 1: the second clip has
      // places 2 and 3. Without them, the places of clips and files agree.
      EXPECT_EQ(*clip["file"]->ifPath(), *files.present()[c.captionFiles ? i * 2 : i].ifPath());
      EXPECT_EQ(clip["captions"].has_value(), c.captionFiles);
      if (c.captionFiles) {
        EXPECT_EQ(clip["captions"]->which(), Value::Case::file);
        EXPECT_EQ(files.present()[i * 2 + 1].which(), Value::Case::file);
      }
    }
    EXPECT_EQ(std::filesystem::path(*clips.present()[0]["file"]->ifPath()).parent_path().filename(),
              "clips");
    EXPECT_NE(bench.frame().find(c.frame), std::string::npos) << bench.frame();
    // Picks the one case that should leave a remark by its name, so renaming that case means
    // changing this text as well. One side is a std::string so that the letters are compared and
    // not two pointers.
    EXPECT_EQ(bench.contexts[0]->remark().has_value(),
              c.name == std::string("burn on a recording without picture"))
        << bench.contexts[0]->remark().value_or("");
  }
}

// Both inputs of the step are given, but the recording does not exist. An error about the setting,
// and not about the file, shows that the settings are read first.
TEST(ModelSteps, SnippaChecksItsSettingsBeforeAnyWork) {
  struct Case {
    const char *name;
    Params with;
    std::string expected;
  };
  // The letter case counts here too, so "Burn" is refused. With two bad settings, the caption mode
  // is the one reported.
  const std::vector<Case> cases{
      {"Burn", {{"captions", Param("Burn")}}, "error: captions is burn, srt, or off, not Burn."},
      {"the caption mode first",
       {{"captions", Param("loud")}, {"position", Param("sideways")}},
       "error: captions is burn, srt, or off, not loud."},
  };
  TestFolder folder;
  const std::string missing = folder / "missing.wav";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench({"snippa"});
    auto model = std::make_shared<ScriptedClips>();
    bench.seed<ClipSelector>("snippa", model);
    EXPECT_EQ(
        bench("snippa", {{"audio", Value::audio(missing)}, {"words", eightSentences()}}, c.with),
        c.expected);
    // No recorded limit means that the selector was not asked for clips.
    EXPECT_TRUE(model->limits.empty());
  }
  Bench bench({"snippa"});
  const std::string style =
      bench("snippa", {{"audio", Value::audio(missing)}, {"words", eightSentences()}},
            {{"position", Param("sideways")}});
  // Looks for the rejected value alone, which leaves the rest of the message free to change.
  EXPECT_NE(style.find("sideways"), std::string::npos) << style;
  EXPECT_FALSE(std::filesystem::exists(bench.run->temp() + "/clips")) << "refused before scratch";
}

// The scripted selector does not look at how many sentences it gets, so the refusal of a single
// sentence has to come from around it. The step adds nothing to the message.
TEST(ModelSteps, SnippaPassesThePipelinesErrorsOn) {
  TestFolder folder;
  const std::string talk = folder / "talk.wav";
  fixtures::writeTestAudio(talk, 3);
  Bench bench({"snippa"});
  bench.seed<ClipSelector>("snippa", std::make_shared<ScriptedClips>());
  EXPECT_EQ(bench("snippa", {{"audio", Value::audio(talk)}, {"words", L({word("One.", 0, 1)})}}),
            "error: only 1 sentences; the snippa model needs at least three.");
}

} // namespace
} // namespace model_steps_tests
