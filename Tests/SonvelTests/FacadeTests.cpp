/*
 * Drives the Sonvel facade from construction to enhanced audio, with tiny model files from the
 * fixture and a LocalHub in place of the public hub. The download tests share one order: make a
 * scratch folder, fill the hub, install it with DefaultHubScope, then build a Sonvel whose cache
 * root lies in the same folder. From there a revision requirement is resolved, files land in the
 * cache, and the revision, runtime and variant come back on the Result. The remaining tests skip
 * the hub by handing over a model path, a folder or a session.
 */
#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "AudioIO/WAV.hpp"
#include "Inference/InferenceError.hpp"
#include "LocalHub/LocalHub.hpp"
#include "RecordingSession.hpp"
#include "TinySonvelFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vkl {
namespace {

using sonveltest::unmastered;
using test::DefaultHubScope;
using test::LocalHub;
using Facade = sonveltest::TinySonvelModels;

// The default constructor turns the pinned tag into an exact requirement, so its revision is known
// before any download. A tag given as third argument replaces the pin.
TEST_F(Facade, RevisionRequirements) {
  EXPECT_EQ(Sonvel::modelRepo(), "velkor-labs/sonvel");
  EXPECT_EQ(Sonvel::pinnedRevision(), "v0.3.0");

  const Sonvel pinned;
  EXPECT_EQ(pinned.modelRevision(), "v0.3.0");
  EXPECT_EQ(pinned.revisionRequirement(), RevisionRequirement::exact("v0.3.0"));
  EXPECT_EQ(pinned.variant(), Sonvel::ModelVariant::sonvelStudio);

  const Sonvel older(std::nullopt, Sonvel::ModelVariant::sonvelNatural, "v0.2.0");
  EXPECT_EQ(older.modelRevision(), "v0.2.0");
  EXPECT_EQ(older.variant(), Sonvel::ModelVariant::sonvelNatural);

  // Assets handed in directly name no variant or revision here, and the facade must report that as
  // empty optionals, not fall back to the pinned defaults.
  const Sonvel fromAssets{Sonvel::ModelAssets()};
  EXPECT_FALSE(fromAssets.variant().has_value());
  EXPECT_FALSE(fromAssets.revisionRequirement().has_value());
  EXPECT_FALSE(fromAssets.modelRevision().has_value());
}

TEST_F(Facade, LowestVersionRequirement) {
  modelwriter::ScratchFolder scratch;
  LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/sonvel", "v0.3.2", snapshotFolder());
  // Three tags are listed but only v0.3.2 has a folder. The requirement from v0.3.0 has to skip
  // v0.3.0 for the newer v0.3.2 and also pass over v1.0.0, which lies in the next major version.
  hub.setTags("velkor-labs/sonvel", {"v0.3.0", "v0.3.2", "v1.0.0"});
  DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch / "cache").string();

  Sonvel lowest(std::nullopt, cacheRoot, Sonvel::ModelVariant::sonvelStudio,
                RevisionRequirement::from("v0.3.0"));
  // A range has no single tag until it is resolved, so the revision is empty here. The zero
  // request count shows that both questions are answered without going to the hub.
  EXPECT_FALSE(lowest.modelRevision().has_value());
  EXPECT_FALSE(lowest.isDownloaded()) << "nothing satisfying is cached";
  EXPECT_EQ(hub.requestCount(), 0u);

  const Sonvel::Result result =
      lowest.enhance(fixtures::tone(300, 0.5, 48000, 0.3f), 48000, unmastered());
  EXPECT_EQ(result.modelRevision, "v0.3.2");
  EXPECT_EQ(result.modelRuntime, ModelRuntime::coreML);
  EXPECT_EQ(result.modelVariant, Sonvel::ModelVariant::sonvelStudio);
  EXPECT_TRUE(lowest.isDownloaded());
  // Fresh instances judge the same cache by their own lower bound: the cached v0.3.2 meets from
  // v0.3.1 but is below v0.4.0.
  EXPECT_TRUE(Sonvel(std::nullopt, cacheRoot, Sonvel::ModelVariant::sonvelStudio,
                     RevisionRequirement::from("v0.3.1"))
                  .isDownloaded());
  EXPECT_FALSE(Sonvel(std::nullopt, cacheRoot, Sonvel::ModelVariant::sonvelStudio,
                      RevisionRequirement::from("v0.4.0"))
                   .isDownloaded());
  EXPECT_EQ(Sonvel::models(cacheRoot).size(), 1u);
}

TEST_F(Facade, DownloadsFromTheHubOnce) {
  modelwriter::ScratchFolder scratch;
  LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/sonvel", "v0.3.0", snapshotFolder());
  DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch / "cache").string();

  Sonvel sonvel(std::nullopt, cacheRoot, Sonvel::ModelVariant::sonvelNatural,
                RevisionRequirement::exact("v0.3.0"));
  EXPECT_FALSE(sonvel.isDownloaded());
  // The static form answers from a variant and cache root alone, with no instance, and must agree
  // with the member before and after the download.
  EXPECT_FALSE(Sonvel::isDownloaded(Sonvel::ModelVariant::sonvelNatural, std::nullopt, std::nullopt,
                                    cacheRoot));
  // Each report overwrites the last one, so only the final fraction is checked. Starting at 0
  // makes a download that never reports fail the test.
  double last = 0;
  sonvel.download([&](double f) { last = f; });
  EXPECT_EQ(last, 1.0);
  EXPECT_TRUE(sonvel.isDownloaded());
  EXPECT_TRUE(
      Sonvel::isDownloaded(Sonvel::ModelVariant::sonvelNatural, "v0.3.0", std::nullopt, cacheRoot));
  // Counted after download() and before enhance(), so the numbers speak for the download alone:
  // one request for a file of the chosen variant and none for the same file of the other.
  EXPECT_EQ(hub.requestCount(LocalHub::filePath("velkor-labs/sonvel", "v0.3.0",
                                                "sonvel-natural.mlmodelc/model.mil")),
            1u);
  EXPECT_EQ(hub.requestCount(LocalHub::filePath("velkor-labs/sonvel", "v0.3.0",
                                                "sonvel-studio.mlmodelc/model.mil")),
            0u)
      << "only the variant's own files";
  const Sonvel::Result result =
      sonvel.enhance(fixtures::tone(300, 0.5, 48000, 0.3f), 48000, unmastered());
  EXPECT_EQ(result.modelRevision, "v0.3.0");
  EXPECT_EQ(result.modelVariant, Sonvel::ModelVariant::sonvelNatural);

  // A folder that holds the files needs no cache at all.
  Sonvel local(snapshotFolder(), Sonvel::ModelVariant::sonvelStudio);
  EXPECT_TRUE(local.isDownloaded());
}

// The hub starts without the repository, so the first enhance() fails while loading. The same
// Sonvel object must then succeed once the files exist, which means a failed load may not be
// remembered as the final answer.
TEST_F(Facade, AFailedLoadPassesThroughAndIsTriedAgain) {
  modelwriter::ScratchFolder scratch;
  LocalHub hub((scratch / "hub").string());
  DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch / "cache").string();
  Sonvel sonvel(std::nullopt, cacheRoot, Sonvel::ModelVariant::sonvelStudio,
                RevisionRequirement::exact("v0.3.0"));
  const std::vector<float> tone = fixtures::tone(300, 0.5, 48000, 0.3f);
  std::vector<Sonvel::Progress> reports;
  const auto record = [&](const Sonvel::Progress &p) { reports.push_back(p); };
  EXPECT_ANY_THROW(sonvel.enhance(tone, 48000, unmastered(), record));
  // Must stop the test when empty, because front() on an empty vector is undefined.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (Sonvel::Progress{Sonvel::Phase::loadingModel, 0}));
  for (const auto &p : reports)
    EXPECT_EQ(p.phase, Sonvel::Phase::loadingModel) << "no enhancement began";

  hub.addFolder("velkor-labs/sonvel", "v0.3.0", snapshotFolder());
  std::vector<ModelLoadProgress> loads;
  sonvel.load([&](const ModelLoadProgress &p) { loads.push_back(p); });
  ASSERT_FALSE(loads.empty());
  // The last load report has to be the preparing phase at 1, so a caller can take it as the end of
  // loading.
  EXPECT_EQ(loads.back(), (ModelLoadProgress{ModelLoadPhase::preparing, 1}));
  sonvel.waitUntilLoaded();
  EXPECT_EQ(sonvel.enhance(tone, 48000, unmastered()).samples().size(), tone.size());
}

// With a bare model path the file name gives the variant and the extension gives the runtime.
// Nothing in the path gives a revision, so that stays empty unless the caller passes one.
TEST_F(Facade, ModelPathNamesVariantAndRuntime) {
  Sonvel natural = Sonvel::atModelPath(modelPath("sonvel-natural.mlmodelc"));
  EXPECT_EQ(natural.variant(), Sonvel::ModelVariant::sonvelNatural);
  EXPECT_FALSE(natural.revisionRequirement().has_value());
  EXPECT_TRUE(natural.isDownloaded());
  const Sonvel::Result result =
      natural.enhance(fixtures::tone(300, 0.5, 48000, 0.3f), 48000, unmastered());
  EXPECT_EQ(result.modelRuntime, ModelRuntime::coreML);
  EXPECT_EQ(result.modelVariant, Sonvel::ModelVariant::sonvelNatural);
  EXPECT_FALSE(result.modelRevision.has_value());

  modelwriter::ScratchFolder scratch;
  // The name "enhancer" matches no variant, so the variant stays empty although the model inside
  // is the studio one. The caller's "v7" is carried unchanged onto the result.
  testsupport::writeTinySonvel(scratch / "enhancer.mlmodelc", testsupport::TinySonvel::studio);
  Sonvel unnamed = Sonvel::atModelPath((scratch / "enhancer.mlmodelc").string(), "v7");
  EXPECT_FALSE(unnamed.variant().has_value());
  EXPECT_EQ(unnamed.modelRevision(), "v7");
  EXPECT_EQ(unnamed.enhance(std::vector<float>(100, 0.1f), 48000, unmastered()).modelRevision,
            "v7");

  try {
    // No such file was written to the scratch folder, yet the expected message is about the
    // runtime and not a missing file. The explicit failure after the call is needed because a call
    // that does not throw would otherwise pass unnoticed.
    Sonvel::atModelPath((scratch / "sonvel-studio.aimodel").string());
    ADD_FAILURE() << "no failure";
  } catch (const InferenceError &e) {
    EXPECT_STREQ(e.what(), "Inference session unavailable: Core AI assets need iOS 27 / macOS 27");
  }
}

TEST_F(Facade, FilesAndBytes) {
  fixtures::TemporaryFolder work;
  const std::vector<float> tone = fixtures::tone(440, 1.0, 48000, 0.3f);
  const std::string input = work.file("in.wav");
  fixtures::writeFile(input, fixtures::pcm16WAV(tone, 48000, 1));
  Sonvel sonvel = studio();

  // Without an output path the samples come back in memory. One second at 48000 Hz, asked for at
  // 16000 Hz, gives 16000 samples.
  const Sonvel::Result inMemory =
      sonvel.enhance(input, std::nullopt, unmastered(1.0, Sonvel::ChannelMode::mono, 16000));
  ASSERT_EQ(inMemory.channelCount(), 1u);
  EXPECT_EQ(inMemory.samples().size(), 16000u);

  // With an output path the audio goes to the file and the result's channels stay empty, so
  // callers must not read samples from it.
  const Sonvel::Result streamed = sonvel.enhance(input, work.file("out.wav"), unmastered());
  EXPECT_TRUE(streamed.channels.empty());
  EXPECT_TRUE(std::filesystem::exists(work.file("out.wav")));

  const Sonvel::BytesResult bytes = sonvel.enhance(
      fixtures::pcm16WAV(tone, 48000, 1), unmastered(1.0, Sonvel::ChannelMode::mono, 44100));
  // Guards the fixed header offsets read below.
  ASSERT_GE(bytes.wav.size(), 44u);
  // WAV header numbers are stored low byte first. For 44100 the bytes are 68, 172, 0, 0, and 68 +
  // 172 · 256 = 44100.
  const auto u32At = [&](size_t at) {
    return uint32_t(bytes.wav[at]) | uint32_t(bytes.wav[at + 1]) << 8 |
           uint32_t(bytes.wav[at + 2]) << 16 | uint32_t(bytes.wav[at + 3]) << 24;
  };
  EXPECT_EQ(u32At(24), 44100u);
  EXPECT_EQ(bytes.wav[22], 1u);
  // A 44-byte header plus two bytes for each mono 16-bit sample: 44 + 2 · 44100 = 88244.
  EXPECT_EQ(bytes.wav.size(), 44 + 2 * bytes.result.samples().size());
  EXPECT_EQ(bytes.result.samples().size(), 44100u);

  // The test keeps its own shared pointer so it can read the call count afterwards. A count of
  // zero proves that unreadable bytes and a missing file are refused before any prediction runs.
  auto session = std::make_shared<sonveltest::RecordingSession>();
  Sonvel recording(Sonvel::ModelAssets(session, std::nullopt));
  EXPECT_THROW(recording.enhance(std::vector<std::uint8_t>{'n', 'o', 'p', 'e'}), std::exception);
  EXPECT_THROW(recording.enhance(work.file("missing.wav"), std::nullopt), std::exception);
  EXPECT_EQ(session->callCount(), 0);
}

} // namespace
} // namespace vkl
