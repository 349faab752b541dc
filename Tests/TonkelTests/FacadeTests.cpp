/*
 * Exercises the Tonkel class from the outside: the files it declares, its error messages, and
 * identification from samples and from audio files. The tests reach a model by one of two routes.
 * HubFixture makes a local hub the default one, so a test can count the requests a download
 * causes. TinyModel supplies a folder or in-memory assets, which need no hub. A low and a high
 * tone stand for two languages, so the answer shows whether the audio reached the classifier
 * intact at each sample rate. Failures are compared as text through tonkelFailure.
 */
#include "Tonkel/Tonkel.hpp"

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "AudioIO/AudioIO.hpp"
#include "AudioIO/AudioIOError.hpp"
#include "LocalHub/LocalHub.hpp"
#include "TinyModel.hpp"
#include "Tonkel/TonkelError.hpp"
#include "Tonkel/TonkelModel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vkl::test {
namespace {

using testsupport::TinyTonkel;

const std::string kRepo = "velkor-labs/tonkel";
const std::string kRevision = "v0.2.0";

// The message of the TonkelError `call` throws, or what it threw instead.
template <class Call> std::string tonkelFailure(Call call) {
  try {
    call();
    // Returned instead of failing here, so a call that does not throw shows up as a mismatch with
    // the expected message.
    return "no failure";
  } catch (const TonkelError &error) {
    return error.what();
  } catch (const std::exception &error) {
    // The prefix keeps a foreign exception with the same wording from passing as a TonkelError.
    return std::string("other: ") + error.what();
  }
}

// A hub serving the tiny model, made the default hub, with an empty cache root.
struct HubFixture {
  // Members are destroyed in reverse order: the default-hub scope ends before the hub it refers
  // to, and the hub goes before the folder it was built in. Keep the declarations in this order.
  modelwriter::ScratchFolder scratch;
  std::unique_ptr<LocalHub> hub;
  std::unique_ptr<DefaultHubScope> scope;
  std::string cacheRoot;

  HubFixture() {
    // The model is written first, then offered under the repo and revision that TonkelModel
    // declares, and only then does the hub become the default.
    testsupport::writeTinyTonkel(scratch / "model");
    hub = std::make_unique<LocalHub>((scratch / "hub").string());
    hub->addFolder(kRepo, kRevision, (scratch / "model").string());
    scope = std::make_unique<DefaultHubScope>(*hub);
    cacheRoot = (scratch / "cache").string();
  }
};

TEST(TonkelDeclarationTests, DeclaresTheModelFiles) {
  const TonkelModel &model = TonkelModel::shared();
  EXPECT_EQ(model.id(), "tonkel");
  EXPECT_EQ(model.product(), "Tonkel");
  EXPECT_EQ(model.revision(), "v0.2.0");
  EXPECT_EQ(model.sdkVersion(), "4.1.0");
  EXPECT_EQ(model.summary(), "On-device spoken language identification across 102 languages.");
  EXPECT_EQ(model.repo(), "velkor-labs/tonkel");
  EXPECT_EQ(model.osFloor(), OSFloor::packageFloor);
  EXPECT_TRUE(model.runtimeFiles().empty());
  // The files shared by both platforms. The comparison below is between vectors, so their order
  // counts as well as their names.
  const std::vector<std::string> sidecars = {"languages.json", "tonkel_meta.json",
                                             "mel_filters.f32"};
  for (const ModelPlatform platform : kAllModelPlatforms) {
    SCOPED_TRACE(static_cast<int>(platform));
    const bool apple = platform == ModelPlatform::apple;
    // On Apple the model is a folder, and its entry in the file list ends in a slash. artifactFor
    // gives the same name without the slash.
    std::vector<std::string> expected{apple ? "tonkel.mlmodelc/" : "tonkel.tflite"};
    expected.insert(expected.end(), sidecars.begin(), sidecars.end());
    EXPECT_EQ(model.files().at(platform), expected);
    EXPECT_EQ(model.artifactFor(platform), apple ? "tonkel.mlmodelc" : "tonkel.tflite");
  }
  EXPECT_EQ(Tonkel::defaultWindows, 3);

  struct Case {
    TonkelError error;
    const char *message;
  };
  const Case errors[] = {
      {TonkelError::invalidModel("no languages"), "Invalid Tonkel model: no languages."},
      {TonkelError::invalidAudio("no samples"), "Invalid audio: no samples."},
      {TonkelError::modelNotFound(), "An Tonkel model resource was not found."},
      {TonkelError::predictionFailed(), "On-device language identification failed."},
  };
  for (const Case &c : errors) {
    SCOPED_TRACE(c.message);
    // EXPECT_STREQ compares the characters and not the pointers, so what() and message() may
    // return different buffers as long as the text agrees.
    EXPECT_STREQ(c.error.what(), c.message);
    EXPECT_STREQ(c.error.message(), c.message);
  }
}

TEST(TonkelFacadeTests, RefusesEmptyAudioAndNoWindowsBeforeAnyDownload) {
  HubFixture fixture;
  Tonkel tonkel(std::nullopt, fixture.cacheRoot);
  // One second of usable audio, so that only the window count can be the reason for the refusals
  // below.
  const std::vector<float> second(16000, 0.1f);
  EXPECT_EQ(tonkelFailure([&] { tonkel.identify(std::vector<float>{}, 16000, 3); }),
            "Invalid audio: no samples.");
  EXPECT_EQ(tonkelFailure([&] { tonkel.identify(second, 16000, 0); }),
            "Invalid audio: windows must be at least 1.");
  EXPECT_EQ(tonkelFailure([&] { tonkel.identify(second, 16000, -3); }),
            "Invalid audio: windows must be at least 1.");
  // The sample overload checks its arguments before it loads the model, so three refused calls
  // leave the hub untouched. The file overload behaves differently, as the next test shows.
  EXPECT_EQ(fixture.hub->requestCount(), 0u);
  EXPECT_FALSE(tonkel.isDownloaded());
}

TEST(TonkelFacadeTests, FilesAreDecodedAfterTheLoadAndBeforeTheWindowCheck) {
  HubFixture fixture;
  fixtures::TemporaryFolder files;
  const std::string tone = files.file("tone.wav");
  AudioIO::writeWAV(fixtures::tone(TinyTonkel::lowToneHz, 2, 44100), 44100, 1, tone);
  const std::string broken = files.file("broken.wav");
  fixtures::writeFile(broken, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});

  Tonkel tonkel(std::nullopt, fixture.cacheRoot);
  // Zero windows is wrong in both calls of this test, so whichever error comes out tells how far
  // the call got: load, then decode, then the window check.
  EXPECT_EQ(tonkelFailure([&] { tonkel.identify(tone, 0); }),
            "Invalid audio: windows must be at least 1.");
  EXPECT_GT(fixture.hub->requestCount(), 0u) << "the model was loaded first";
  EXPECT_TRUE(tonkel.isDownloaded());
  EXPECT_THROW(tonkel.identify(broken, 0), AudioIOError) << "the decoder speaks first";
}

TEST(TonkelFacadeTests, IdentifiesSilenceAndRefusesAFileWithoutSamples) {
  const TinyModel tiny;
  Tonkel tonkel(tiny.folder().string());
  fixtures::TemporaryFolder files;
  const std::string silent = files.file("silent.wav");
  AudioIO::writeWAV(std::vector<float>(3 * 16000, 0.0f), 16000, 1, silent);
  // The window count is left out, so the default of 3 applies. Three seconds of audio are long
  // enough to supply that many.
  const Tonkel::Detection detection = tonkel.identify(silent);
  EXPECT_EQ(detection.windows, 3);
  // Silence gives the five raw languages an equal share of 0.2 each. Since nb is merged into no,
  // four candidates remain.
  ASSERT_EQ(detection.candidates.size(), 4u);
  EXPECT_EQ(detection.language(), "no") << "nb and no share it: 0.2 + 0.2";
  EXPECT_DOUBLE_EQ(detection.confidence(), 0.4);

  // One sample at 96 kHz is less than one at 16 kHz.
  const std::string empty = files.file("empty.wav");
  fixtures::writeFile(empty, fixtures::pcm16WAV({0.5f}, 96000, 1));
  // Secures the premise: the file has a valid header and decodes without an error, yet yields
  // nothing, because 1 × 16000 / 96000 is about 0.17 of a sample.
  ASSERT_TRUE(AudioIO::decode(empty, 16000).empty());
  std::string message = tonkelFailure([&] { tonkel.identify(empty); });
  EXPECT_EQ(message, "Invalid audio: " + empty + " decoded to no audio.");
}

TEST(TonkelFacadeTests, TellsLowFromHighTonesBySamplesAndFiles) {
  const TinyModel tiny;
  Tonkel tonkel(tiny.folder().string());
  EXPECT_EQ(tonkel.supportedLanguages(), (std::vector<std::string>{"en", "de", "no", "fil"}));
  fixtures::TemporaryFolder files;
  struct Case {
    const char *name;
    double frequency;
    int rate;
    const char *language;
  };
  const Case cases[] = {
      {"a low tone at 16 kHz", TinyTonkel::lowToneHz, 16000, "en"},
      {"a high tone at 16 kHz", TinyTonkel::highToneHz, 16000, "de"},
      {"a low tone at 44.1 kHz", TinyTonkel::lowToneHz, 44100, "en"},
      {"a high tone at 44.1 kHz", TinyTonkel::highToneHz, 44100, "de"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Four seconds leave room for three windows at either rate: 4 × 44100 = 176,400 samples become
    // 64,000 at the model's rate.
    const std::vector<float> samples = fixtures::tone(c.frequency, 4, c.rate, 0.5f);
    const Tonkel::Detection bySamples = tonkel.identify(samples, c.rate, 3);
    EXPECT_EQ(bySamples.language(), c.language);
    EXPECT_EQ(bySamples.windows, 3);
    EXPECT_TRUE(bySamples.isReliable());

    const std::string path = files.file(std::string(c.name) + ".wav");
    AudioIO::writeWAV(samples, c.rate, 1, path);
    EXPECT_EQ(tonkel.identify(path).language(), c.language);
    // Asking for one window on audio that could fill three shows that the count is passed on and
    // not replaced by the default.
    EXPECT_EQ(tonkel.identifyFile(std::filesystem::path(path), 1).windows, 1);
  }
}

TEST(TonkelFacadeTests, AssetsBuildAtOnceAndCountAsDownloaded) {
  const TinyModel tiny;
  tonkel::ModelAssets broken = tiny.assets();
  // An empty JSON array parses without trouble but names no language, so the refusal comes from
  // the model's own check.
  broken.languagesJSON = "[]";
  // Construction alone has to throw. With assets the model is built in the constructor, while the
  // hub route puts loading off until first use.
  EXPECT_EQ(tonkelFailure([&] { Tonkel failing(broken); }), "Invalid Tonkel model: no languages.");

  Tonkel ready(tiny.assets());
  EXPECT_TRUE(ready.isDownloaded());
  std::vector<double> fractions;
  ready.download([&](double f) { fractions.push_back(f); });
  // The model still answers after download was called on it, although there was nothing to fetch.
  EXPECT_EQ(ready.identify(fixtures::tone(TinyTonkel::lowToneHz, 1, 16000), 16000).language(),
            "en");
}

TEST(TonkelFacadeTests, DownloadsFromTheHubOnceAndWorksFromTheCache) {
  HubFixture fixture;
  EXPECT_FALSE(Tonkel::isDownloaded(std::nullopt, fixture.cacheRoot));
  Tonkel tonkel(std::nullopt, fixture.cacheRoot);
  EXPECT_FALSE(tonkel.isDownloaded());
  EXPECT_EQ(fixture.hub->requestCount(), 0u) << "creating a model fetches nothing";

  fixtures::TemporaryFolder files;
  const std::string low = files.file("low.wav");
  const std::string high = files.file("high.wav");
  AudioIO::writeWAV(fixtures::tone(TinyTonkel::lowToneHz, 3, 44100), 44100, 1, low);
  AudioIO::writeWAV(fixtures::tone(TinyTonkel::highToneHz, 3, 22050), 22050, 1, high);
  // One slot per thread. Each caller writes only its own element, so the vector needs no lock.
  std::vector<std::optional<std::string>> languages(4);
  {
    // The inner block ends the life of the jthreads, and their destructors join. Without it the
    // results would be read while callers are still writing. The index k is captured by value
    // because the loop goes on changing it.
    std::vector<std::jthread> callers;
    for (std::size_t k = 0; k < languages.size(); ++k)
      callers.emplace_back(
          [&, k] { languages[k] = tonkel.identify(k % 2 == 0 ? low : high).language(); });
  }
  EXPECT_EQ(languages, (std::vector<std::optional<std::string>>{"en", "de", "en", "de"}));
  for (const char *file :
       {"languages.json", "tonkel_meta.json", "mel_filters.f32", "tonkel.mlmodelc/model.mil"}) {
    SCOPED_TRACE(file);
    // Four callers start on a model that is not loaded yet, and each file must still be requested
    // exactly once: the callers share a single load.
    EXPECT_EQ(fixture.hub->requestCount(LocalHub::filePath(kRepo, kRevision, file)), 1u);
  }
  EXPECT_TRUE(tonkel.isDownloaded());
  EXPECT_TRUE(Tonkel::isDownloaded(std::nullopt, fixture.cacheRoot));

  // Resets the counts, so the zero expected at the end speaks for the second object alone.
  fixture.hub->clearRequests();
  Tonkel later(std::nullopt, fixture.cacheRoot);
  std::vector<double> fractions;
  later.download([&](double f) { fractions.push_back(f); });
  ASSERT_FALSE(fractions.empty());
  // Progress has to finish at 1.0 even when everything is already cached. The assertion before
  // this line protects back(), which is undefined on an empty vector.
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(later.identify(high).language(), "de");
  EXPECT_EQ(fixture.hub->requestCount(LocalHub::filePath(kRepo, kRevision, "languages.json")), 0u);
}

} // namespace
} // namespace vkl::test
