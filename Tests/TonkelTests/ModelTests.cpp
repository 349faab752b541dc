/*
 * Checks what Model does around the classifier: which samples reach the front end, how raw scores
 * become a Detection, and how the JSON files are read. In place of a real classifier a
 * ScriptedSession returns chosen scores and records its calls, so the probabilities can be
 * predicted exactly. Samples pass through the rate rule and the front end into the input named
 * mel. The scores come back through a softmax per window, an average over the windows, the merging
 * of aliases and a sort. The meta and language files are read when the model is constructed, so
 * their errors appear before any audio is involved.
 */
#include "Tonkel/Model.hpp"

#include "AudioIO/Resample.hpp"
#include "TinyModel.hpp"
#include "Tonkel/TonkelError.hpp"
#include "JSON/JSON.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <limits>

namespace vkl::test {
namespace {

using testsupport::TinyTonkel;
using tonkel::Detection;
using tonkel::LanguagePrediction;
using tonkel::Model;

// A model over the tiny files with `languages` whose classifier answers `scores`.
Model scripted(std::vector<std::string> languages, std::vector<float> scores,
               std::shared_ptr<ScriptedSession> *session = nullptr) {
  TinyTonkel spec;
  spec.languages = std::move(languages);
  // This object ends with the function, while the returned Model lives on with the assets taken
  // from it.
  const TinyModel tiny(spec);
  // Shared ownership lets the caller keep the session and read its recorded calls after the model
  // has used it. The number of scores has to match the number of languages, or identify fails.
  auto answering = ScriptedSession::returning(std::move(scores));
  if (session)
    *session = answering;
  return Model(tiny.assets(answering));
}

// The softmax of the Part: differences in single precision, exponentials and sums in double.
std::vector<double> softmaxOf(const std::vector<float> &scores) {
  // Subtracting the largest score makes every exponent 0 or less. The biggest term is then exactly
  // 1, and large scores cannot overflow the exponential.
  const float largest = *std::max_element(scores.begin(), scores.end());
  std::vector<double> e;
  double sum = 0;
  for (const float s : scores) {
    // The subtraction must stay in float. Done in double it could round differently, and the tests
    // that compare probabilities with EXPECT_EQ would fail.
    const float difference = s - largest;
    e.push_back(std::exp(static_cast<double>(difference)));
    sum += e.back();
  }
  for (double &v : e)
    v /= sum;
  return e;
}

// Exactly one window of silence. Its content does not matter where the session answers with fixed
// scores, and its length guarantees a single classifier call.
const std::vector<float> kSecond(16000, 0.0f);

TEST(TonkelModelTests, OneWindowGivesItsSoftmaxTopFive) {
  const std::vector<float> scores = {1.0f, 2.5f, -0.5f, 0.25f, 3.0f, -2.0f};
  std::shared_ptr<ScriptedSession> session;
  const Model model = scripted({"en", "de", "fr", "es", "it", "pt"}, scores, &session);
  // Three windows are requested but the audio holds only one, so the detection must report the
  // number used and not the number asked for.
  const Detection detection = model.identify(kSecond, 16000, 3);
  const std::vector<double> p = softmaxOf(scores);
  // Sorted by score: 3.0, 2.5, 1.0, 0.25 and −0.5, with pt at −2.0 cut off. The values are shares
  // of all six languages and are not scaled up after the cut, so these five add up to less than 1.
  const std::vector<LanguagePrediction> expected = {
      {"it", p[4]}, {"de", p[1]}, {"en", p[0]}, {"es", p[3]}, {"fr", p[2]}};
  EXPECT_EQ(detection.candidates, expected);
  EXPECT_EQ(detection.windows, 1) << "one second is one window";
  EXPECT_EQ(detection.language(), "it");
  EXPECT_EQ(detection.confidence(), p[4]);

  const std::vector<ScriptedSession::Call> calls = session->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].outputs, std::vector<std::string>{"logits"});
  ASSERT_EQ(calls[0].inputs.count("mel"), 1u);
  const Tensor &mel = calls[0].inputs.at("mel");
  // One batch entry, 64 bands and 100 frames.
  EXPECT_EQ(mel.shape(), (std::vector<std::int64_t>{1, 64, 100}));
  // Compared bit for bit with the front end's own output, so nothing may scale or reorder the
  // matrix on its way to the classifier.
  EXPECT_EQ(mel.float32Values(), model.frontend().features(kSecond));
}

TEST(TonkelModelTests, MergesAliasesAndOrdersTiesByCode) {
  const std::vector<double> p = softmaxOf({0.5f, 0.5f, 1.0f, 0.25f, 0.0f});
  const Model model = scripted({"en", "de", "nb", "no", "tl"}, {0.5f, 0.5f, 1.0f, 0.25f, 0.0f});
  const Detection detection = model.identify(kSecond, 16000, 1);
  // The merge comes before the sort and the cut to five. The two parts of no are added as
  // probabilities and not as raw scores, and tl is reported as fil.
  const std::vector<LanguagePrediction> expected = {
      {"no", p[2] + p[3]}, {"de", p[1]}, {"en", p[0]}, {"fil", p[4]}};
  EXPECT_EQ(detection.candidates, expected) << "nb and no add up; equal de and en by code";

  struct Case {
    const char *name;
    std::vector<std::string> languages;
    std::size_t candidates;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 102; ++i)
    many.push_back("l" + std::to_string(i));
  // In the first row tl and fil become one code, and so do yue and zh, which leaves three with en.
  // In the second row nothing merges, and the list stops at five.
  const Case cases[] = {
      {"three reported codes", {"tl", "fil", "yue", "zh", "en"}, 3},
      {"102 codes", many, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> equal(c.languages.size(), 0.7f);
    const Detection d = scripted(c.languages, equal).identify(kSecond, 16000, 1);
    EXPECT_EQ(d.candidates.size(), c.candidates);
  }
}

TEST(TonkelModelTests, EqualScoresGiveEqualProbabilities) {
  std::vector<std::string> languages;
  // The codes run from g down to a, against the alphabet, so the expected order can only come from
  // sorting by code and not from the file order.
  for (int i = 0; i < 7; ++i)
    languages.push_back(std::string(1, static_cast<char>('g' - i)));
  const Detection detection =
      scripted(languages, std::vector<float>(7, -3.0f)).identify(kSecond, 16000, 1);
  ASSERT_EQ(detection.candidates.size(), 5u);
  const std::vector<std::string> order = {"a", "b", "c", "d", "e"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(detection.candidates[i].language, order[i]);
    EXPECT_DOUBLE_EQ(detection.candidates[i].probability, 1.0 / 7);
  }
  // Five equal shares give a lead of 0, below the margin of 0.25.
  EXPECT_FALSE(detection.isReliable());
}

TEST(TonkelModelTests, AveragesTheWindowsInOffsetOrder) {
  // Five seconds of silence: the first windows are chosen; each call answers the next row.
  const std::vector<std::vector<float>> rows = {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}};
  // The session captures this counter and the rows by reference. Both are declared before the
  // session and the model, and so outlive them.
  std::atomic<int> call{0};
  auto session = std::make_shared<ScriptedSession>([&](const TensorMap &) {
    // The nth call answers with the nth row, which ties each row to a window only because the
    // windows are classified one after another in offset order.
    const std::vector<float> &row = rows[static_cast<std::size_t>(call++ % 3)];
    return std::vector<Tensor>{Tensor::float32(row, {3})};
  });
  TinyTonkel spec;
  spec.languages = {"en", "de", "fr"};
  const TinyModel tiny(spec);
  const Model model(tiny.assets(session));
  const Detection detection = model.identify(std::vector<float>(80000, 0.0f), 16000, 2);
  EXPECT_EQ(detection.windows, 2);
  // The shares are about 0.787 for the favoured language and 0.107 for each of the others. Over
  // two windows de and en both average about 0.447 and are ordered by code, while fr stays at
  // 0.107.
  const std::vector<double> p = softmaxOf({2, 0, 0});
  // Window one favours en, window two de; fr has the small share twice.
  ASSERT_EQ(detection.candidates.size(), 3u);
  EXPECT_EQ(detection.candidates[0].language, "de");
  EXPECT_DOUBLE_EQ(detection.candidates[0].probability, (p[1] + p[0]) / 2);
  EXPECT_EQ(detection.candidates[1].language, "en");
  EXPECT_EQ(detection.candidates[2].language, "fr");
  EXPECT_DOUBLE_EQ(detection.candidates[2].probability, p[1]);
}

TEST(TonkelModelTests, AWrongAnswerFailsTheRequestAndTheModelStaysUsable) {
  // Switches the answer between requests on the same model, so a failure that left something
  // behind would show in a later call.
  std::atomic<int> mode{0};
  auto session = std::make_shared<ScriptedSession>([&](const TensorMap &) {
    switch (mode.load()) {
    case 0:
      // One score fewer than there are languages.
      return std::vector<Tensor>{Tensor::float32(std::vector<float>(101, 0.0f), {101})};
    case 1: {
      // The right number of values in the wrong type. They must be refused, not converted.
      const std::vector<std::int32_t> ints(102, 1);
      return std::vector<Tensor>{Tensor::int32(ints, {102})};
    }
    default:
      // A leading batch dimension is accepted, while other tests answer with a flat shape. It is
      // the number of values that has to match.
      return std::vector<Tensor>{Tensor::float32(std::vector<float>(102, 0.0f), {1, 102})};
    }
  });
  TinyTonkel spec;
  spec.languages.clear();
  for (int i = 0; i < 102; ++i)
    spec.languages.push_back("l" + std::to_string(i));
  const TinyModel tiny(spec);
  const Model model(tiny.assets(session));
  // The first fault returns after the second one, so a repeated failure must be reported exactly
  // like the first.
  for (const int failing : {0, 1, 0}) {
    SCOPED_TRACE(failing);
    mode = failing;
    try {
      (void)model.identify(kSecond, 16000, 1);
      ADD_FAILURE() << "identified";
    } catch (const TonkelError &error) {
      EXPECT_EQ(error.errorCase(), TonkelError::Case::predictionFailed);
      EXPECT_STREQ(error.what(), "On-device language identification failed.");
    }
  }
  mode = 2;
  EXPECT_EQ(model.identify(kSecond, 16000, 1).candidates.size(), 5u);
}

TEST(TonkelModelTests, ANaNScoreGivesAWellOrderedDetection) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One NaN score makes the whole sum NaN. Dividing by it would give NaN probabilities, which have
  // no consistent order and would break the sort. With all of them set to 0 the order falls back
  // to the code: de, en, fr, although the model lists fr first.
  const Detection detection =
      scripted({"fr", "en", "de"}, {1.0f, nan, 0.5f}).identify(kSecond, 16000, 1);
  ASSERT_EQ(detection.candidates.size(), 3u);
  EXPECT_EQ(detection.candidates[0].language, "de");
  EXPECT_EQ(detection.candidates[1].language, "en");
  EXPECT_EQ(detection.candidates[2].language, "fr");
  for (const LanguagePrediction &p : detection.candidates)
    EXPECT_EQ(p.probability, 0) << "a sum that is not a number gives zeros";
}

TEST(TonkelModelTests, ResamplesOnlyPositiveRatesMoreThanOneHertzAway) {
  // 12,000 samples are one window at every rate here; the classifier sees the features of what
  // the rate rule leaves.
  std::vector<float> samples(12000);
  // A sine and not silence, because silence gives the same features whether it is resampled or not
  // and the test could not tell the cases apart.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)) * 0.5);
  std::shared_ptr<ScriptedSession> session;
  const Model model = scripted({"en", "de"}, {0, 0}, &session);
  struct Case {
    const char *name;
    double rate;
    bool resampled;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The limit itself is not resampled: 15999 is exactly one hertz away and passes unchanged, while
  // 16001.5 is 1.5 away and is converted. Rates that are not positive, and NaN, count as the
  // model's own rate and raise no error.
  const Case cases[] = {
      {"the model's rate", 16000, false},        {"half a hertz above", 16000.5, false},
      {"exactly one hertz below", 15999, false}, {"a hertz and a half above", 16001.5, true},
      {"0 is used as it is", 0, false},          {"a negative rate is used as it is", -5, false},
      {"NaN is used as it is", nan, false},      {"44.1 kHz", 44100, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    (void)model.identify(samples, c.rate, 1);
    const std::vector<float> seen =
        c.resampled ? Resample::linear(samples, c.rate, 16000) : samples;
    // The session collects calls from all cases, so the last one belongs to the current row.
    EXPECT_EQ(session->calls().back().inputs.at("mel").float32Values(),
              model.frontend().features(seen));
  }
}

TEST(TonkelModelTests, RefusesRatesThatWouldResampleWithoutBound) {
  const Model model = scripted({"en", "de"}, {0, 0});
  struct Case {
    const char *name;
    double rate;
    std::size_t samples;
  };
  // The last row has an allowed rate, but 10^6 samples at 1 Hz would grow to 10^6 × 16,000 = 1.6 ×
  // 10^10, far beyond 2^31. The limit applies to the result as well as to the rate.
  const Case cases[] = {
      {"infinite", std::numeric_limits<double>::infinity(), 100},
      {"above 1 MHz", 2e6, 100},
      {"below 1 Hz", 0.5, 100},
      {"1 Hz with 10^6 samples passes 2^31", 1, 1'000'000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)model.identify(std::vector<float>(c.samples, 0.1f), c.rate, 1);
      ADD_FAILURE() << "identified";
    } catch (const TonkelError &error) {
      EXPECT_EQ(error.errorCase(), TonkelError::Case::invalidAudio);
      EXPECT_STREQ(error.what(), "Invalid audio: sample rate out of range.");
    }
  }
  // 1,000 samples at 1 Hz become 16 million, below the limit, and one window is then taken from
  // them.
  EXPECT_EQ(model.identify(std::vector<float>(1000, 0.1f), 1, 1).windows, 1)
      << "1 Hz is a rate like any other when the result stays small";
}

TEST(TonkelModelTests, ReliabilityNeedsAClearLeadAndAnUnconfusableLanguage) {
  struct Case {
    const char *name;
    std::vector<LanguagePrediction> candidates;
    bool reliable;
  };
  // 0.75, 0.5 and 0.25 are exact in binary, so the margin row tests the inclusive limit without
  // rounding. A single candidate is measured against 0, which is why 0.25 passes and 0.2 does not.
  // For sv, no and da even a lead of 0.98 does not help.
  const Case cases[] = {
      {"sv is never reliable", {{"sv", 0.99}, {"en", 0.01}}, false},
      {"no is never reliable", {{"no", 0.9}}, false},
      {"da is never reliable", {{"da", 0.9}}, false},
      {"a margin of exactly 0.25", {{"en", 0.75}, {"de", 0.5}}, true},
      {"a margin just short", {{"en", 0.74}, {"de", 0.5}}, false},
      {"a single weak candidate", {{"de", 0.2}}, false},
      {"a single candidate of 0.25", {{"de", 0.25}}, true},
      {"no candidates", {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((Detection{c.candidates, 1}.isReliable()), c.reliable);
  }
  // A detection without candidates can still be queried: language() is absent and confidence() is
  // 0, so neither reads a first element that is not there.
  const Detection none{{}, 0};
  EXPECT_EQ(none.language(), std::nullopt);
  EXPECT_EQ(none.confidence(), 0);
  EXPECT_EQ(Detection::reliableMargin, 0.25);
}

TEST(TonkelModelTests, CanonicalLanguagesMapAliasesAndDropRepeats) {
  // Each code keeps the place of its first appearance after mapping. Here tl becomes fil, the fil
  // that follows is a repeat, and nb ends up last as no.
  EXPECT_EQ(tonkel::canonicalLanguages({"en", "tl", "fil", "nb"}),
            (std::vector<std::string>{"en", "fil", "no"}));
  EXPECT_EQ(tonkel::canonicalLanguages({"yue", "zh", "no", "nb", "de"}),
            (std::vector<std::string>{"zh", "no", "de"}));
  EXPECT_EQ(tonkel::canonicalLanguages({}), std::vector<std::string>{});
}

// The tiny meta file with the value at `path` replaced (or removed when `value` is absent).
std::string metaWith(const std::vector<std::string> &path, std::optional<nlohmann::json> value) {
  nlohmann::json meta = nlohmann::json::parse(TinyTonkel().defaultMetaJSON());
  nlohmann::json *at = &meta;
  // Stops one step before the end, so that `at` refers to the object holding the last key and that
  // key can be replaced or erased. The path must have at least one element, because back() is
  // called on it. Writing i + 1 < size() avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < path.size(); ++i)
    at = &(*at)[path[i]];
  if (value)
    (*at)[path.back()] = *value;
  else
    at->erase(path.back());
  return meta.dump();
}

TEST(TonkelModelTests, ReadsTheMetaAndLanguageFilesStrictly) {
  struct Case {
    const char *name;
    std::optional<std::string> meta;
    std::optional<std::string> languages;
    std::string outcome; // "built", "json" or a TonkelError message
  };
  // Wrong types, missing keys and malformed text surface as nlohmann exceptions, while values that
  // parse but cannot be used give a TonkelError. The fractional rows matter because a plain
  // conversion would quietly cut 16000.5 to 16000. A clamp of 1e300 is a valid double but becomes
  // infinite in single precision. The LiteRT names are required on whatever platform the test
  // runs.
  const Case cases[] = {
      {"the tiny files", std::nullopt, std::nullopt, "built"},
      {"other keys are ignored", metaWith({"frontend", "window"}, "hann"), std::nullopt, "built"},
      {"an integral number written as a float", metaWith({"frontend", "clamp_min"}, 1),
       std::nullopt, "built"},
      {"a Boolean rate", metaWith({"audio", "sample_rate"}, true), std::nullopt, "json"},
      {"a fractional rate", metaWith({"audio", "sample_rate"}, 16000.5), std::nullopt, "json"},
      {"a rate in a string", metaWith({"audio", "sample_rate"}, "16000"), std::nullopt, "json"},
      {"a fractional hop", metaWith({"frontend", "hop_length"}, 160.5), std::nullopt, "json"},
      {"no frames", metaWith({"frontend", "frames"}, std::nullopt), std::nullopt, "json"},
      {"a clamp in a string", metaWith({"frontend", "clamp_min"}, "1e-10"), std::nullopt, "json"},
      {"an affine array", metaWith({"frontend", "affine"}, nlohmann::json::array({4, 4})),
       std::nullopt, "json"},
      {"no LiteRT names", metaWith({"artifacts", "litert"}, std::nullopt), std::nullopt, "json"},
      {"no LiteRT output", metaWith({"artifacts", "litert", "output"}, std::nullopt), std::nullopt,
       "json"},
      {"a numeric input name", metaWith({"artifacts", "coreml", "input"}, 3), std::nullopt, "json"},
      {"a clamp beyond single precision", metaWith({"frontend", "clamp_min"}, 1e300), std::nullopt,
       "Invalid Tonkel model: clamp_min is not finite."},
      {"a hop of 2", metaWith({"frontend", "hop_length"}, 2), std::nullopt,
       "Invalid Tonkel model: hop_length 2 is below 4."},
      {"malformed meta", std::string("{\"audio\":"), std::nullopt, "json"},
      {"no languages", std::nullopt, std::string("[]"), "Invalid Tonkel model: no languages."},
      {"a language that is a number", std::nullopt, std::string("[\"en\", 7]"), "json"},
      {"languages in an object", std::nullopt, std::string("{\"en\": 0}"), "json"},
  };
  const TinyModel tiny;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh assets for every row, so one replacement cannot leak into the next. The five scores
    // match the five raw languages.
    tonkel::ModelAssets assets = tiny.assets(ScriptedSession::returning({0, 0, 0, 0, 0}));
    if (c.meta)
      assets.metaJSON = *c.meta;
    if (c.languages)
      assets.languagesJSON = *c.languages;
    std::string outcome;
    try {
      const Model model(assets);
      outcome = "built";
      EXPECT_EQ(model.inputName(), "mel");
      EXPECT_EQ(model.outputName(), "logits");
      // This is the list as the file gives it, one entry per classifier output, with nb and no
      // still separate. The merged list is what supportedLanguages() on the facade returns.
      EXPECT_EQ(model.languages(), tiny.spec.languages);
    } catch (const nlohmann::json::exception &) {
      outcome = "json";
    } catch (const TonkelError &error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

} // namespace
} // namespace vkl::test
