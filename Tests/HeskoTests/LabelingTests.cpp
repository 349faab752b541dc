/*
 * Checks how detected spans get their filler type, from the pieces up to the whole step. A
 * one-second clip is cut around each detection, a stream analyzer classifies overlapping windows
 * of it, an observer keeps the confident filler hits, and these are merged and the best label
 * chosen. labelDetections runs this over the detections, here with a stand-alone labeller function
 * or with model assets. Tiny label models that answer to pure tones make the outcome predictable,
 * and tinyClassifier shares one compiled model between the tests that need it directly.
 */
#include "AudioFixtures/Tones.hpp"
#include "Hesko/FillerTypeClassifier.hpp"
#include "Hesko/Hesko.hpp"
#include "Hesko/Labeling.hpp"
#include "Hesko/SoundAnalysis.hpp"
#include "LabelModels/LabelModels.hpp"
#include "MLRuntime/ModelCompiler.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace vkl::test {
namespace {

using hesko::FillerTypeClassifier;
using Detection = Hesko::Detection;
using FillerType = Hesko::FillerType;

// The tiny label model, compiled once for the whole test program.
std::shared_ptr<const sound::SoundClassifierModel> tinyClassifier();

// ---- clips ------------------------------------------------------------------------------------

TEST(HeskoLabelingTests, ClipsAreOneSecondAroundTheCentre) {
  // Sample k of the recording holds k, so a clip shows where it was cut.
  std::vector<float> recording(160000);
  // The largest value, 159,999, is far below 2^24, so a float holds each index exactly and the
  // clips can be compared without a tolerance.
  for (std::size_t k = 0; k < recording.size(); ++k)
    recording[k] = static_cast<float>(k);
  struct Case {
    const char *name;
    double start, end;
    float first;             // the clip's first sample
    std::size_t realSamples; // before the zeros
  };
  // A clip starts half a second before the centre of the detection: centre 5 s gives 4.5 s, sample
  // 72,000. At the front the window is moved to fit, but at the end it is padded: centre 9.8 s
  // starts at sample 148,800, which leaves 11,200 real samples of 160,000.
  const Case cases[] = {
      {"centred at 0.3 s: shifted to 0-1 s", 0.25, 0.35, 0.0f, 16000},
      {"centred at 5 s", 4.9, 5.1, 72000.0f, 16000},
      {"0.2 s before the end: 9.3-10 s and 0.3 s of zeros", 9.7, 9.9, 148800.0f, 11200},
      {"past the end: zeros", 12.0, 12.5, 0.0f, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> clip =
        hesko::clipAround(Detection{c.start, c.end, 0.9, std::nullopt}, recording);
    ASSERT_EQ(clip.size(), 16000u);
    // The clip wholly past the end has no real sample, so its first one must be a padding zero.
    EXPECT_EQ(clip[0], c.realSamples ? c.first : 0.0f);
    if (c.realSamples > 1) {
      EXPECT_EQ(clip[c.realSamples - 1], c.first + static_cast<float>(c.realSamples - 1));
    }
    for (std::size_t k = c.realSamples; k < clip.size(); ++k)
      ASSERT_EQ(clip[k], 0.0f) << k;
  }
}

// ---- observer, merging and choice -------------------------------------------------------------

sound::ClassificationResult result(double start, double duration,
                                   std::vector<sound::Classification> classifications) {
  // Builds a result from a start and a duration in seconds, while the hits checked below hold a
  // start and an end.
  return {{start, duration}, std::move(classifications)};
}

TEST(HeskoLabelingTests, TheObserverKeepsOnlyConfidentFillerLabels) {
  const sound::ClassifySoundRequest request(tinyClassifier());
  // Labels are accepted from a confidence of 0.6 on, that value included, as the hit at 0.4 s
  // shows. The given name covers filler itself and forms such as filler_and; mm is accepted
  // without it.
  FillerTypeClassifier::ResultsObserver observer("filler", 0.6);
  observer.didProduce(request, result(0.0, 0.5, {{"um", 0.59}, {"uh", 0.3}}));
  observer.didProduce(request, result(0.1, 0.5, {{"music", 0.95}, {"um", 0.05}}));
  observer.didProduce(request, result(0.2, 0.5, {}));
  // This result leaves no hit although um has 0.9 here: it stands second, behind speech. Real
  // streams deliver their classifications sorted by falling confidence, which a test further down
  // checks.
  observer.didProduce(request, result(0.3, 0.5, {{"speech", 0.2}, {"um", 0.9}}));
  // A reported failure must neither throw nor stop the collecting: the three results after it are
  // the hits expected below.
  observer.didFail(request, std::make_exception_ptr(std::runtime_error("ignored")));
  observer.didProduce(request, result(0.4, 0.5, {{"filler", 0.6}}));
  observer.didProduce(request, result(0.5, 0.25, {{"filler_and", 0.7}}));
  observer.didProduce(request, result(0.6, 0.5, {{"mm", 0.8}}));
  observer.didComplete(request);
  EXPECT_EQ(observer.hits(), (std::vector<FillerTypeClassifier::Hit>{
                                 {0.4, 0.9, 0.6, "filler"},
                                 {0.5, 0.75, 0.7, "filler_and"},
                                 {0.6, 1.1, 0.8, "mm"},
                             }));
}

TEST(HeskoLabelingTests, MergingAndChoosingFollowTheLabels) {
  using Hit = FillerTypeClassifier::Hit;
  struct Case {
    const char *name;
    std::vector<Hit> hits;
    std::vector<hesko::Filler> merged;
    std::optional<std::string> best;
    std::optional<FillerType> type;
  };
  // Hits may come unsorted. In the first case the um hits lie 0.15 s apart, within the 0.2 s
  // limit, so they become 0.0 to 0.8 s with the mean of 0.7 and 0.9, which is 0.8. The uh hit
  // overlaps them but keeps its own group, and its 0.95 wins. A filler_ prefix is dropped from the
  // merged label.
  const Case cases[] = {
      {"two um hits merge, the uh hit wins",
       {{0.45, 0.8, 0.9, "um"}, {0.0, 0.3, 0.7, "um"}, {0.5, 0.9, 0.95, "uh"}},
       {{"um", 0.0, 0.8, 0.8}, {"uh", 0.5, 0.9, 0.95}},
       "uh",
       FillerType::uh},
      {"a single 0.1 s hit is dropped", {{0.2, 0.3, 0.9, "um"}}, {}, std::nullopt, std::nullopt},
      {"filler_other gives other",
       {{0.0, 0.975, 0.9, "filler_other"}},
       {{"other", 0.0, 0.975, 0.9}},
       "other",
       FillerType::other},
      {"ah is a label but no type",
       {{0.0, 0.975, 0.9, "ah"}},
       {{"ah", 0.0, 0.975, 0.9}},
       "ah",
       std::nullopt},
      {"a gap above 0.2 s keeps groups apart; equal confidence keeps the earlier",
       {{0.0, 0.2, 0.8, "hmm"}, {0.41, 0.61, 0.8, "um"}},
       {{"hmm", 0.0, 0.2, 0.8}, {"um", 0.41, 0.61, 0.8}},
       "hmm",
       FillerType::hmm},
      {"no hits", {}, {}, std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = FillerTypeClassifier::mergeAdjacent(c.hits, {});
    ASSERT_EQ(merged.size(), c.merged.size());
    for (std::size_t k = 0; k < merged.size(); ++k) {
      EXPECT_EQ(merged[k].label, c.merged[k].label);
      EXPECT_DOUBLE_EQ(merged[k].start, c.merged[k].start);
      EXPECT_DOUBLE_EQ(merged[k].end, c.merged[k].end);
      // The merged confidence is an average, so it may differ from the written value in its last
      // digits.
      EXPECT_NEAR(merged[k].confidence, c.merged[k].confidence, 1e-12);
    }
    const auto best = FillerTypeClassifier::best(merged);
    EXPECT_EQ(best, c.best);
    // The best label and its type are checked apart, because a label such as ah can win and still
    // map to no type.
    EXPECT_EQ(best ? Hesko::fillerType(*best) : std::nullopt, c.type);
  }
}

// ---- the labelling step over a counting labeller ----------------------------------------------

// A recording in which the second around detection i holds the value i + 1.
struct Marked {
  std::vector<Detection> detections;
  std::vector<float> samples;
  // Each detection gets two seconds, with its centre at 1, 3, 5 s and so on. The marked second is
  // exactly the clip that is cut around it, and the half seconds on either side keep neighbouring
  // marks apart.
  explicit Marked(int n) : samples(static_cast<std::size_t>(n) * 32000, 0.0f) {
    for (int i = 0; i < n; ++i) {
      const double centre = 1.0 + 2.0 * i;
      detections.push_back({centre - 0.1, centre + 0.1, 0.9, std::nullopt});
      for (int k = -8000; k < 8000; ++k)
        samples[static_cast<std::size_t>(centre * 16000 + k)] = static_cast<float>(i + 1);
    }
  }
};

// Each clip carries its own number, so the labeller can answer by content. That way the order of
// the results is tested whatever order the threads run in.
TEST(HeskoLabelingTests, LabelsAtMostFourClipsAtOnceInDetectionOrder) {
  const Marked marked(7);
  const char *labels[] = {"uh", "um", "hmm", "and", "other", "ah", "music"};
  std::atomic<int> running{0}, most{0}, calls{0};
  const auto labeler = [&](std::span<const float> clip, int rate) -> std::optional<std::string> {
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(clip.size(), 16000u);
    const int now = ++running;
    int seen = most.load();
    // Raises the recorded maximum to the current count. When another thread changes it in between,
    // the exchange fails and reloads seen, and the loop ends once the stored value is at least as
    // high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    // Long enough for the other clips to start while this one runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    // Sample 8000 is the middle of the clip, deep inside the marked second, so a cut that is a
    // sample off would still read the right number.
    return labels[static_cast<int>(clip[8000]) - 1];
  };
  const auto typed = hesko::labelDetections(marked.detections, marked.samples, labeler);
  EXPECT_EQ(calls.load(), 7);
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 2) << "clips run side by side";
  // The labels ah and music belong to no filler type. Their detections stay in the list without a
  // type and are not dropped.
  const std::vector<std::optional<FillerType>> expected = {
      FillerType::uh,    FillerType::um, FillerType::hmm, FillerType::and_,
      FillerType::other, std::nullopt,   std::nullopt};
  ASSERT_EQ(typed.size(), 7u);
  for (std::size_t k = 0; k < typed.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(typed[k].type, expected[k]);
    EXPECT_EQ(typed[k].start, marked.detections[k].start);
    EXPECT_EQ(typed[k].confidence, marked.detections[k].confidence);
  }
}

TEST(HeskoLabelingTests, AFailingClipEndsTheStepAndCancellationStopsItEarly) {
  const Marked marked(7);
  std::atomic<int> calls{0};
  std::atomic<bool> thrown{false};
  const auto failing = [&](std::span<const float> clip, int) -> std::optional<std::string> {
    ++calls;
    // The value 2 marks the second detection, which is among the first four clips to start, so the
    // failure comes while other clips are still running.
    if (clip[8000] == 2.0f) {
      thrown = true;
      throw sound::SoundAnalysisError("request failed");
    }
    // The clips beside the failing one end well after it, so that a loaded machine cannot let
    // them finish and free their places before the failure is seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The deadline keeps the test from hanging should the failing clip never run.
    while (!thrown && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return "uh";
  };
  EXPECT_THROW(hesko::labelDetections(marked.detections, marked.samples, failing),
               sound::SoundAnalysisError);
  // With four places for seven clips, the last three can start only when a place becomes free, and
  // by then the failure has to be known.
  EXPECT_LT(calls.load(), 7) << "no clip starts after the failure is seen";

  std::stop_source stop;
  // The stop is requested before the call, so the step has to check the token before it starts its
  // first clip.
  stop.request_stop();
  calls = 0;
  EXPECT_THROW(hesko::labelDetections(
                   marked.detections, marked.samples,
                   [&](std::span<const float>, int) {
                     ++calls;
                     return std::optional<std::string>("uh");
                   },
                   stop.get_token()),
               hesko::LabelingCancelled);
  EXPECT_EQ(calls.load(), 0);
}

// ---- the sound-classification layer -----------------------------------------------------------

std::shared_ptr<const sound::SoundClassifierModel> tinyClassifier() {
  // Built at the first call and kept until the program ends. The source folder can go when the
  // lambda returns, since the model is loaded from the compiled folder, and the compiled object is
  // passed along with that folder. Avoid a first call while a PrivateTemp lives: the long-lived
  // compiled copy would then be made in the folder that the test expects to find empty.
  static const auto model = [] {
    modelwriter::ScratchFolder source;
    testsupport::writeTinyLabelModel(source / "label.mlmodel");
    const auto compiled = mlrt::compileModel(source / "label.mlmodel");
    return sound::SoundClassifierModel::load(compiled->folder(), compiled);
  }();
  return model;
}

// Records what an analyzer delivers: the results in order of arrival, and how often it reported a
// failure or the end.
class Collector : public sound::ResultsObserver {
public:
  void didProduce(const sound::ClassifySoundRequest &,
                  const sound::ClassificationResult &result) override {
    results.push_back(result);
  }
  void didFail(const sound::ClassifySoundRequest &, std::exception_ptr) override { ++failures; }
  void didComplete(const sound::ClassifySoundRequest &) override { ++completions; }
  std::vector<sound::ClassificationResult> results;
  int failures = 0, completions = 0;
};

// Feeds the samples in pieces, each with the frame position at which it begins, counted at the
// stream's own rate. The chunk must be above zero, or the loop would never move on.
std::vector<sound::ClassificationResult> analyse(const std::vector<float> &samples, double rate,
                                                 double overlap, std::size_t chunk) {
  sound::AudioStreamAnalyzer analyzer(rate);
  auto request = std::make_shared<sound::ClassifySoundRequest>(tinyClassifier());
  request->setOverlapFactor(overlap);
  auto collector = std::make_shared<Collector>();
  analyzer.add(request, collector);
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    const std::size_t n = std::min(chunk, samples.size() - at);
    analyzer.analyze(std::span(samples).subspan(at, n), static_cast<std::int64_t>(at));
  }
  analyzer.completeAnalysis();
  // The second call is deliberate: finishing twice must report completion once.
  analyzer.completeAnalysis();
  EXPECT_EQ(collector->completions, 1);
  EXPECT_EQ(collector->failures, 0);
  return collector->results;
}

TEST(SoundAnalysisTests, RequestsStepByTheOverlap) {
  const auto model = tinyClassifier();
  EXPECT_EQ(model->windowSamples(), 15600);
  EXPECT_EQ(model->sampleRate(), 16000.0);
  EXPECT_EQ(model->labels().size(), 5u);
  sound::ClassifySoundRequest request(model);
  struct Case {
    double overlap;
    std::int64_t hop;
  };
  // The hop is the window times one minus the overlap: 15600 * 0.25 = 3900. An overlap of
  // 0.99999999 would give far less than one sample, so the hop is held at 1; with a hop of zero
  // the windows would never advance.
  for (const Case c : {Case{0.5, 7800}, Case{0.0, 15600}, Case{0.75, 3900}, Case{0.99999999, 1}}) {
    SCOPED_TRACE(c.overlap);
    request.setOverlapFactor(c.overlap);
    EXPECT_EQ(request.hopSamples(), c.hop);
  }
  // The overlap may be 0 but must stay below 1, and a value out of range is refused with an error,
  // not clamped.
  EXPECT_THROW(request.setOverlapFactor(1.0), sound::SoundAnalysisError);
  EXPECT_THROW(request.setOverlapFactor(-0.1), sound::SoundAnalysisError);
  EXPECT_THROW(sound::AudioStreamAnalyzer(0.0), sound::SoundAnalysisError);
  EXPECT_THROW(sound::ClassifySoundRequest(nullptr), sound::SoundAnalysisError);
}

TEST(SoundAnalysisTests, StreamsGiveTimeOrderedResultsSortedByConfidence) {
  struct Case {
    const char *name;
    double rate;
    double seconds;
    std::size_t chunk;
    std::vector<double> starts;
  };
  // Windows last 0.975 s and begin each 0.4875 s. In 3 s, or 48,000 samples, the fifth ends at
  // sample 46,800 and a sixth would need 54,600, so the tail gets no window. Padding is used when
  // the whole stream is shorter than one window. The size of the pieces must not change the
  // results.
  const Case cases[] = {
      {"3 s in one piece", 16000, 3.0, 48000, {0.0, 0.4875, 0.975, 1.4625, 1.95}},
      {"3 s in small pieces", 16000, 3.0, 1000, {0.0, 0.4875, 0.975, 1.4625, 1.95}},
      {"resampled from 44.1 kHz in pieces", 44100, 2.0, 4410, {0.0, 0.4875, 0.975}},
      {"a short stream gives one padded window", 16000, 0.5, 8000, {0.0}},
      {"a short resampled stream too", 8000, 0.5, 4000, {0.0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = fixtures::tone(400, c.seconds, static_cast<int>(c.rate));
    const auto results = analyse(samples, c.rate, 0.5, c.chunk);
    ASSERT_EQ(results.size(), c.starts.size());
    for (std::size_t k = 0; k < results.size(); ++k) {
      EXPECT_NEAR(results[k].timeRange.start, c.starts[k], 1e-9);
      // The padded window of a short stream also reports its full 0.975 s, not the 0.5 s of real
      // audio.
      EXPECT_NEAR(results[k].timeRange.duration, 0.975, 1e-9);
      const auto &all = results[k].classifications;
      ASSERT_EQ(all.size(), 5u);
      EXPECT_EQ(all[0].identifier, "um") << "the 400 Hz label";
      for (std::size_t j = 1; j < all.size(); ++j)
        EXPECT_GE(all[j - 1].confidence, all[j].confidence);
    }
  }
  EXPECT_TRUE(analyse({}, 16000, 0.5, 1).empty()) << "no audio, nothing to classify";

  sound::AudioStreamAnalyzer analyzer(16000);
  const std::vector<float> some(100, 0.0f);
  analyzer.analyze(some, 0);
  // After 100 frames from position 0 the next piece has to begin at 100; a start at 50 would
  // overlap audio already taken in.
  EXPECT_THROW(analyzer.analyze(some, 50), sound::SoundAnalysisError) << "frames out of order";
  // Requests have to be added before the first audio, since a later one would have missed the
  // beginning of the stream.
  EXPECT_THROW(analyzer.add(std::make_shared<sound::ClassifySoundRequest>(tinyClassifier()),
                            std::make_shared<Collector>()),
               sound::SoundAnalysisError);
}

// ---- the classifier over compiled tiny models -------------------------------------------------

// Points TMPDIR at a scratch folder while it lives, to see what compiling leaves behind.
class PrivateTemp {
public:
  // The scratch folder is a member, so it is created before TMPDIR changes and does not lie inside
  // itself. The old value is copied at once, because the pointer from getenv may become invalid
  // after setenv. The variable belongs to the whole process, so tests that use this must not run
  // side by side in one process.
  PrivateTemp() {
    if (const char *old = std::getenv("TMPDIR"))
      previous_ = old;
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  ~PrivateTemp() {
    // An unset variable is kept apart from an empty one, so that it is unset again and not left
    // behind as an empty string.
    if (previous_)
      ::setenv("TMPDIR", previous_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  bool empty() const { return std::filesystem::is_empty(scratch_.path()); }

private:
  modelwriter::ScratchFolder scratch_;
  std::optional<std::string> previous_;
};

TEST(HeskoLabelingTests, TheTinyLabelModelNamesEachTone) {
  // Created before temp, so that these files do not land in the private folder and spoil the check
  // that it is empty.
  modelwriter::ScratchFolder files;
  PrivateTemp temp;
  testsupport::writeTinyLabelModel(files / "HeskoLabel.mlmodel");
  struct Case {
    double hz;
    std::optional<std::string> label;
  };
  // The tone at 3200 Hz shows that a clear sound need not give a filler label.
  const Case cases[] = {{200, "uh"}, {400, "um"}, {800, "hmm"}, {1600, "ah"}, {3200, std::nullopt}};
  {
    // The inner block destroys both classifiers and the compiled model before the folder is
    // checked at the end. Without it their copies would still be there.
    const FillerTypeClassifier classifier(files / "HeskoLabel.mlmodel", {});
    EXPECT_FALSE(temp.empty()) << "the compiled copy lives with the classifier";
    for (const Case &c : cases) {
      SCOPED_TRACE(c.hz);
      EXPECT_EQ(classifier.bestLabel(fixtures::tone(c.hz, 1.0, 16000), 16000), c.label);
    }
    EXPECT_EQ(classifier.bestLabel(std::vector<float>(16000, 0.0f), 16000), std::nullopt)
        << "silence: no confident label";
    // An empty clip and a sample rate of zero give no label and must not throw, unlike the stream
    // analyzer, which refuses a rate of zero.
    EXPECT_EQ(classifier.bestLabel({}, 16000), std::nullopt);
    EXPECT_EQ(classifier.bestLabel(fixtures::tone(200, 1.0, 16000), 0), std::nullopt);
    EXPECT_EQ(classifier.bestLabel(fixtures::tone(200, 1.0, 48000), 48000), "uh")
        << "resampled to the model's rate";

    // A compiled folder opens as it is.
    const auto compiled = mlrt::compileModel(files / "HeskoLabel.mlmodel");
    // The copy lies outside the private temp folder, so it does not count as something left behind
    // by compiling.
    std::filesystem::copy(compiled->folder(), files / "HeskoLabel.mlmodelc",
                          std::filesystem::copy_options::recursive);
    const FillerTypeClassifier direct(files / "HeskoLabel.mlmodelc", {});
    EXPECT_EQ(direct.bestLabel(fixtures::tone(800, 1.0, 16000), 16000), "hmm");
  }
  EXPECT_TRUE(temp.empty()) << "every compiled copy is removed";
}

TEST(HeskoLabelingTests, UnusableLabelModelsLeaveTypesAbsent) {
  modelwriter::ScratchFolder files;
  PrivateTemp temp;
  const std::vector<std::uint8_t> good = testsupport::tinyLabelModel();
  const testsupport::ProtoMessage embedding = testsupport::ProtoMessage().varint(1, 4);
  // Three kinds of damage: a file cut to two thirds, bytes that are all 0xFF, and a well-built
  // file whose layer is of an unknown kind. Each has to be turned down without an exception
  // reaching the caller.
  const std::vector<std::pair<const char *, std::vector<std::uint8_t>>> broken = {
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() * 2 / 3)},
      {"corrupt", std::vector<std::uint8_t>(good.size(), 0xFF)},
      {"unknown layer",
       testsupport::soundClassifier(
           {testsupport::layer("e", {testsupport::preprocessedBlob}, {"e"}, 150, embedding)}, {},
           {"uh"}, "e")
           .data()},
  };
  // Two tone bursts, detected where they are.
  std::vector<float> samples(5 * 16000, 0.0f);
  const auto burst = fixtures::tone(200, 0.6, 16000);
  std::copy(burst.begin(), burst.end(), samples.begin() + 16000);
  // The burst fills 1.0 to 1.6 s, well inside the first clip of 0.8 to 1.8 s. The second clip runs
  // from 2.6 to 3.6 s and holds nothing but silence.
  const std::vector<Detection> detections = {{1.0, 1.6, 0.9, std::nullopt},
                                             {3.0, 3.2, 0.8, std::nullopt}};
  for (const auto &[name, bytes] : broken) {
    SCOPED_TRACE(name);
    testsupport::writeBytes(files / "broken.mlmodel", bytes);
    const hesko::ModelAssets assets(nullptr, (files / "broken.mlmodel").string(), std::nullopt);
    // Given model assets, the step returns the detections unchanged when the label model cannot be
    // used. This differs from the form that takes a labeller function, where an exception from the
    // labeller reaches the caller.
    EXPECT_EQ(hesko::labelDetections(detections, samples, assets), detections);
    // A failed attempt must clean up as well, so nothing partly compiled may remain.
    EXPECT_TRUE(temp.empty());
  }
  const hesko::ModelAssets missing(nullptr, (files / "missing.mlmodel").string(), std::nullopt);
  EXPECT_EQ(hesko::labelDetections(detections, samples, missing), detections);

  testsupport::writeTinyLabelModel(files / "HeskoLabel.mlmodel");
  // No filler session is given here or above: labelling needs the path of the label model and the
  // samples alone.
  const hesko::ModelAssets usable(nullptr, (files / "HeskoLabel.mlmodel").string(), std::nullopt);
  const auto typed = hesko::labelDetections(detections, samples, usable);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].type, FillerType::uh);
  EXPECT_EQ(typed[1].type, std::nullopt) << "silence";
  // labelDetections owns its classifier just for the call, so the compiled copy has to be gone
  // once it returns.
  EXPECT_TRUE(temp.empty());
}

} // namespace
} // namespace vkl::test
