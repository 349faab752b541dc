/*
 * Pins the small value types around the enhancer: what their constructors normalise, which
 * defaults they hold and when two of them are equal. Options combines a Strength with a Mastering,
 * loudness presets expand to a Mastering, and a model variant decides the file names that the
 * distribution and the shared model then repeat. Most tests walk a table of cases under
 * SCOPED_TRACE, so a failure names its row. No model is run here.
 */
#include "Sonvel/ModelAssets.hpp"
#include "Sonvel/ModelVariant.hpp"
#include "Sonvel/Options.hpp"
#include "Sonvel/SonvelError.hpp"
#include "Sonvel/SonvelModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl::sonvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Finite values are clamped to 0 … 1, while NaN and both infinities become full strength. Negative
// infinity is the telling row: it gives 1.0 and not 0.0, so the test for finite values has to come
// before the clamp.
TEST(StrengthTests, NormalisesEveryValue) {
  struct Case {
    const char *name;
    double given;
    double expected;
  };
  const Case cases[] = {
      {"NaN", std::nan(""), 1.0}, {"+infinity", kInf, 1.0}, {"-infinity", -kInf, 1.0},
      {"negative", -0.5, 0.0},    {"inside", 0.7, 0.7},     {"above one", 1.2, 1.0},
      {"zero", 0.0, 0.0},         {"one", 1.0, 1.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Strength(c.given).value(), c.expected);
    // Compiles only while the constructor is not explicit, which is what lets callers pass a plain
    // number where a Strength is expected.
    const Strength plain = c.given; // the plain-number form normalises alike
    EXPECT_EQ(plain.value(), c.expected);
  }
  EXPECT_EQ(Strength::full().value(), 1.0);
  EXPECT_EQ(Strength::medium().value(), 0.7);
  EXPECT_EQ(Strength::subtle().value(), 0.4);
}

// Named targets differ only in loudness, range and the enabled flag; the peak limit of -1.5, the
// gain cap of 9 and the missing channel balance are the same in each row.
TEST(MasteringTests, NamedTargetsAndTheirEqualities) {
  struct Case {
    const char *name;
    Mastering mastering;
    double lufs;
    double range;
    bool enabled;
  };
  const Case cases[] = {
      {"applePodcasts", Mastering::applePodcasts(), -19, 7, true},
      {"podcast", Mastering::podcast(), -19, 7, true},
      {"spotify", Mastering::spotify(), -14, 7, true},
      {"youtube", Mastering::youtube(), -14, 7, true},
      {"broadcast", Mastering::broadcast(), -23, 10, true},
      {"bypass", Mastering::bypass(), -19, 7, false},
      {"targetLUFS(-16)", Mastering::targetLUFS(-16), -16, 7, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.mastering.integratedLUFS, c.lufs);
    EXPECT_EQ(c.mastering.loudnessRangeLU, c.range);
    EXPECT_EQ(c.mastering.enabled, c.enabled);
    EXPECT_EQ(c.mastering.truePeakDBTP, -1.5);
    EXPECT_EQ(c.mastering.maxLoudnessGainDB, 9);
    EXPECT_FALSE(c.mastering.balanceChannelsLUFS.has_value());
  }
  EXPECT_EQ(Mastering::podcast(), Mastering::applePodcasts());
  EXPECT_EQ(Mastering::youtube(), Mastering::spotify());
  EXPECT_NE(Mastering::bypass(), Mastering::podcast());
  // Bypass keeps the podcast numbers and only clears the flag, so setting the flag again must give
  // an equal value. It also shows that equality takes the flag into account.
  Mastering enabledBypass = Mastering::bypass();
  enabledBypass.enabled = true;
  EXPECT_EQ(enabledBypass, Mastering::podcast());
}

TEST(MasteringTests, ConstructorTakesTheGainBeforeTheBalance) {
  // The last two arguments are both numbers, so swapping them would still compile. Distinct
  // values, 6 for the gain cap and -20 for the balance, make a swap visible.
  const Mastering m(-16, -1, 5, true, 6, -20);
  EXPECT_EQ(m.maxLoudnessGainDB, 6);
  EXPECT_EQ(m.balanceChannelsLUFS, -20);
  // Everything except the balance equals the podcast target. A balance of 0.0 is a set value and
  // must not compare equal to an absent one.
  const Mastering balancedAtZero(-19, -1.5, 7, true, 9, 0.0);
  EXPECT_NE(balancedAtZero, Mastering::podcast());
}

// Rows follow the order of kAllLoudnessPresets, because the loop reads both by the same index. A
// new preset needs a row at the matching place.
TEST(LoudnessPresetTests, TableOfPresets) {
  struct Case {
    LoudnessPreset preset;
    const char *raw;
    const char *display;
    const char *shortText;
    double lufs;
    double range;
  };
  const Case cases[] = {
      {LoudnessPreset::applePodcasts, "applePodcasts", "Apple Podcasts", "Apple", -19, 7},
      {LoudnessPreset::spotify, "spotify", "Spotify", "Spotify", -14, 7},
      {LoudnessPreset::youtube, "youtube", "YouTube", "YouTube", -14, 7},
      {LoudnessPreset::broadcast, "broadcast", "Broadcast (EBU R128)", "EBU", -23, 10},
  };
  // Stops the test before the loop could index past the shorter list, and fails when a preset is
  // added without a row here.
  ASSERT_EQ(std::size(cases), kAllLoudnessPresets.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(kAllLoudnessPresets[i], c.preset);
    EXPECT_EQ(textValue(c.preset), c.raw);
    EXPECT_EQ(displayName(c.preset), c.display);
    EXPECT_EQ(shortName(c.preset), c.shortText);
    EXPECT_EQ(integratedLUFS(c.preset), c.lufs);
    // The raw text must lead back to the same preset, so changing it would break values that were
    // written out earlier as text.
    EXPECT_EQ(loudnessPresetFromText(c.raw), c.preset);
    const Mastering m = masteringOf(c.preset);
    EXPECT_EQ(m, Mastering(c.lufs, -1.5, c.range, true, 9));
  }
}

// Parsing is an exact match with no trimming, case folding or prefix search: "apple" does not find
// applePodcasts, and the trailing space in "broadcast " is enough to refuse it.
TEST(LoudnessPresetTests, RawValuesAreCaseSensitive) {
  for (const char *text : {"Spotify", "SPOTIFY", "apple", "", "broadcast "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(loudnessPresetFromText(text).has_value());
  }
}

TEST(OptionsTests, DefaultsAndTargets) {
  const Options defaults = Options::defaults();
  EXPECT_EQ(defaults.strength.value(), 1.0);
  EXPECT_EQ(defaults.mastering, Mastering::podcast());
  EXPECT_EQ(defaults.sampleRate, 48000);
  EXPECT_EQ(defaults.channelMode, ChannelMode::mono);
  EXPECT_EQ(defaults.targetLUFS(), -19);

  // Bypass still stores -19 as its loudness, but targetLUFS() looks at the enabled flag first and
  // returns nothing. Code that needs the effective target should therefore ask targetLUFS() and
  // not read the field.
  Options bypassed = defaults;
  bypassed.mastering = Mastering::bypass();
  EXPECT_FALSE(bypassed.targetLUFS().has_value());
}

TEST(OptionsTests, SixValueConstructor) {
  // A missing target switches mastering off but leaves complete settings behind: loudness -19 and
  // range 7 are filled in, while the given peak of -2 and gain cap of 6 are kept.
  const Options untargeted(0.5, std::nullopt, -2, 6, 44100, ChannelMode::preserve);
  EXPECT_FALSE(untargeted.mastering.enabled);
  EXPECT_EQ(untargeted.mastering.integratedLUFS, -19);
  EXPECT_EQ(untargeted.mastering.loudnessRangeLU, 7);
  EXPECT_EQ(untargeted.mastering.truePeakDBTP, -2);
  EXPECT_EQ(untargeted.mastering.maxLoudnessGainDB, 6);
  EXPECT_FALSE(untargeted.targetLUFS().has_value());
  EXPECT_EQ(untargeted.strength.value(), 0.5);
  EXPECT_EQ(untargeted.sampleRate, 44100);
  EXPECT_EQ(untargeted.channelMode, ChannelMode::preserve);

  // Giving a target switches mastering on. The strength of 2.0 goes through the same clamp as a
  // directly built Strength and ends at 1.0.
  const Options targeted(2.0, -16.0, -1, 9, 48000, ChannelMode::mono);
  EXPECT_TRUE(targeted.mastering.enabled);
  EXPECT_EQ(targeted.targetLUFS(), -16);
  EXPECT_EQ(targeted.strength.value(), 1.0);
  EXPECT_FALSE(targeted.mastering.balanceChannelsLUFS.has_value());
}

TEST(ResultTests, DerivedValues) {
  // With no channels and no processing time the derived values must still be defined: samples() is
  // empty and the factor is 0.0, where a bare 0 / 0 would give NaN.
  Result empty;
  EXPECT_TRUE(empty.samples().empty());
  EXPECT_EQ(empty.channelCount(), 0u);
  EXPECT_EQ(empty.realtimeFactor(), 0.0);
  EXPECT_EQ(PhaseTimings().totalSec(), 0.0);

  // samples() is the first channel only, not a mix or an interleaving. The factor is audio time
  // over processing time, 10 / 4 = 2.5, so larger means faster.
  Result result;
  result.channels = {{1, 2, 3}, {4, 5, 6}};
  result.durationSec = 10;
  result.processingSec = 4;
  EXPECT_EQ(result.samples(), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(result.channelCount(), 2u);
  EXPECT_EQ(result.realtimeFactor(), 2.5);

  // The phases add up to 28 + 8.5 = 36.5. Since no phase is zero, leaving one out of the total
  // would change it.
  const PhaseTimings timings{1, 2, 3, 4, 5, 6, 7, 8.5};
  EXPECT_EQ(timings.totalSec(), 36.5);
  EXPECT_NE(timings, PhaseTimings());
}

// The detail is placed inside a fixed sentence that ends with its own full stop, so details should
// be passed without one. detail() returns the bare text, while what() and message() return the
// whole sentence.
TEST(SonvelErrorTests, MessagesCarryTheDetail) {
  EXPECT_STREQ(SonvelError::inferenceFailed("no input samples").what(),
               "On-device speech enhancement failed: no input samples.");
  EXPECT_STREQ(SonvelError::modelMissing("sonvel-studio.mlmodelc").what(),
               "A Sonvel model resource was not found: sonvel-studio.mlmodelc.");
  const SonvelError e = SonvelError::inferenceFailed("x");
  EXPECT_EQ(e.errorCase(), SonvelError::Case::inferenceFailed);
  EXPECT_EQ(e.detail(), "x");
  EXPECT_STREQ(e.message(), e.what());
}

// Each variant has two file tables: one by platform, and a separate one by runtime that lists the
// Core AI model.
TEST(ModelVariantTests, RawValuesAndFiles) {
  EXPECT_EQ(modelVariantFromText("sonvel-natural"), ModelVariant::sonvelNatural);
  EXPECT_EQ(modelVariantFromText("sonvel-studio"), ModelVariant::sonvelStudio);
  for (const char *text : {"Sonvel-Natural", "sonvel", "sonvel-studio "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(modelVariantFromText(text).has_value());
  }
  EXPECT_EQ(kDefaultModelVariant, ModelVariant::sonvelStudio);

  const auto &natural = filesOf(ModelVariant::sonvelNatural);
  ASSERT_EQ(natural.size(), 5u);
  // Apple gets the compiled Core ML folder and the other four platforms share one .tflite file. In
  // these lists a trailing slash marks a folder.
  for (const auto &[platform, files] : natural) {
    SCOPED_TRACE(std::string(textValue(platform)));
    EXPECT_EQ(files,
              std::vector<std::string>{platform == ModelPlatform::apple ? "sonvel-natural.mlmodelc/"
                                                                        : "sonvel-natural.tflite"});
  }
  EXPECT_EQ(runtimeFilesOf(ModelVariant::sonvelNatural),
            (std::map<ModelRuntime, std::vector<std::string>>{
                {ModelRuntime::coreAI, {"sonvel-natural.aimodel/"}}}));

  const auto studio = ModelVariant::sonvelStudio;
  // artifactFor() gives the name without the trailing slash that the file lists carry, so the two
  // forms cannot be compared directly.
  EXPECT_EQ(artifactFor(studio, ModelRuntime::coreAI), "sonvel-studio.aimodel");
  EXPECT_EQ(artifactFor(studio, ModelRuntime::coreML), "sonvel-studio.mlmodelc");
  EXPECT_EQ(artifactFor(studio, ModelRuntime::liteRT), "sonvel-studio.tflite");
  EXPECT_EQ(artifactFor(studio, ModelPlatform::web), "sonvel-studio.tflite");
  EXPECT_EQ(artifactFor(studio, ModelPlatform::apple), "sonvel-studio.mlmodelc");
  EXPECT_EQ(artifactFor(studio), "sonvel-studio.mlmodelc");
  EXPECT_EQ(coreAIFile(ModelVariant::sonvelNatural), "sonvel-natural.aimodel");

  const ModelDistribution d = distributionOf(ModelVariant::sonvelNatural);
  EXPECT_EQ(d.repo, "velkor-labs/sonvel");
  EXPECT_EQ(d.revision, "v0.3.0");
  EXPECT_EQ(d.files, natural);
  // A revision argument replaces the pinned one; without it the distribution uses v0.3.0.
  EXPECT_EQ(distributionOf(studio, "v0.2.0").revision, "v0.2.0");
}

TEST(ModelVariantTests, InferredFromPath) {
  struct Case {
    const char *path;
    std::optional<ModelVariant> expected;
  };
  // Trailing slashes are dropped, then only the last path component counts, and it must begin with
  // a variant's name. So "sonvel-studio-v2.tflite" matches, "my-sonvel-studio.mlmodelc" does not,
  // and a parent folder called sonvel-studio has no say. An empty path or one made of slashes
  // leaves no name to match.
  const Case cases[] = {
      {"/a/b/sonvel-studio.mlmodelc/", ModelVariant::sonvelStudio},
      {"sonvel-natural.aimodel", ModelVariant::sonvelNatural},
      {"/a/b/", std::nullopt},
      {"/x/sonvel-natural.mlmodelc//", ModelVariant::sonvelNatural},
      {"sonvel-studio-v2.tflite", ModelVariant::sonvelStudio},
      {"my-sonvel-studio.mlmodelc", std::nullopt},
      {"/sonvel-studio/model.mlmodelc", std::nullopt},
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(inferredModelVariant(c.path), c.expected);
  }
}

// The shared model has to agree with the studio variant's own tables, so a change to those files
// or the pinned revision must reach both.
TEST(SonvelModelTests, DeclaresTheStudioFiles) {
  const SonvelModel &model = SonvelModel::shared();
  EXPECT_EQ(model.id(), "sonvel");
  EXPECT_EQ(model.product(), "Sonvel");
  EXPECT_EQ(model.revision(), "v0.3.0");
  EXPECT_EQ(model.sdkVersion(), "4.1.0");
  EXPECT_EQ(model.summary(),
            "On-device speech enhancement: denoise, dereverb, and loudness-normalize.");
  EXPECT_EQ(model.repo(), "velkor-labs/sonvel");
  EXPECT_EQ(model.files(), filesOf(ModelVariant::sonvelStudio));
  EXPECT_EQ(model.runtimeFiles(), runtimeFilesOf(ModelVariant::sonvelStudio));
  EXPECT_EQ(model.osFloor(), (OSFloor{16, 13, 16, 1, 9}));
  EXPECT_EQ(model.artifactFor(ModelPlatform::linux), "sonvel-studio.tflite");
  EXPECT_EQ(model.artifact(), SonvelModel::coreML);
  EXPECT_STREQ(SonvelModel::tflite, "sonvel-studio.tflite");
  EXPECT_STREQ(SonvelModel::coreAI, "sonvel-studio.aimodel");
  EXPECT_EQ(model.distribution(), distributionOf(ModelVariant::sonvelStudio));
}

TEST(ModelAssetsTests, OneSessionConstructor) {
  // A null session still counts as one entry, so the size says nothing about whether a session is
  // usable. Revision and runtime stay empty because this constructor is given neither.
  const ModelAssets assets(nullptr, ModelVariant::sonvelNatural);
  EXPECT_EQ(assets.sessions.size(), 1u);
  EXPECT_EQ(assets.variant, ModelVariant::sonvelNatural);
  EXPECT_FALSE(assets.revision.has_value());
  EXPECT_FALSE(assets.runtime.has_value());
}

} // namespace
} // namespace vkl::sonvel
