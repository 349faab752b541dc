/*
 * Drives the diarizer from end to end on a tiny model, through the C++ façade, the bound object
 * behind a C handle, and the C functions themselves. A local hub serves the model into a fresh
 * cache and counts requests, which shows when a model is fetched, that it is fetched once, and
 * that refused input fetches nothing. The façade reports failure by exceptions; a run through the
 * C interface reports it as NULL. Requests and results cross that interface as big-endian bytes.
 */
#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "AudioIO/AudioIOError.hpp"
#include "Dorvik/Dorvik.hpp"
#include "Dorvik/DorvikBinding.hpp"
#include "Dorvik/DorvikError.hpp"
#include "Dorvik/DorvikModel.hpp"
#include "FFIBuffer/FFIBuffer.hpp"
#include "LocalHub/LocalHub.hpp"
#include "NativeBindings/velkor_native.h"
#include "Recordings.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

namespace vkl::test {
namespace {

using dorvik::Diarization;
using dorvik::ModelVariant;

// No test passes these to the façade, so they have to match the repository and revision it asks
// for by itself.
const std::string kRepo = "velkor-labs/dorvik";
const std::string kRevision = "v0.3.1";

// The tiny model served by a local hub that is the process's default hub, and a fresh cache.
class DorvikHubTests : public ::testing::Test {
protected:
  DorvikHubTests() : hub_((scratch_ / "hub").string()), useHub_(hub_) {
    hub_.addFolder(kRepo, kRevision, tiny_.folder().string());
  }
  std::string cacheRoot() const { return (scratch_ / "cache").string(); }
  // One file that loading the model has to fetch; the tests count its requests to tell one
  // download from two.
  std::string metaPath() const {
    return LocalHub::filePath(kRepo, kRevision, "fp16/dorvik_meta.json");
  }

  // The order of these members matters: hub_ is built on a path in scratch_, and useHub_ on hub_.
  // Destruction runs in reverse, so the default-hub scope ends before the hub and its folder go
  // away.
  TinyDorvikFolder tiny_;
  modelwriter::ScratchFolder scratch_;
  LocalHub hub_;
  DefaultHubScope useHub_;
};

TEST_F(DorvikHubTests, DiarizesFromTheHub) {
  Dorvik dorvik(std::nullopt, cacheRoot(), ModelVariant::fp16, ComputeUnits::cpuOnly);
  // Constructing the façade fetches nothing. The member and the static form must agree, both
  // before and after the first run.
  EXPECT_FALSE(dorvik.isDownloaded());
  EXPECT_FALSE(Dorvik::isDownloaded(std::nullopt, cacheRoot()));
  const Diarization d = dorvik.diarize(alternatingTones(12, 0.5), kRate);
  EXPECT_EQ(d.speakerCount, 2);
  // Twelve tones of half a second, with two voices taking turns, give one turn per tone.
  EXPECT_EQ(d.turns.size(), 12u);
  expectAlternation(d, 12);
  EXPECT_TRUE(dorvik.isDownloaded());
  EXPECT_TRUE(Dorvik::isDownloaded(std::nullopt, cacheRoot()));
  EXPECT_EQ(dorvik.variant(), ModelVariant::fp16);
  // A second call reuses the loaded model.
  (void)dorvik.diarize(std::vector<float>(16000, 0.0f), kRate);
  EXPECT_EQ(hub_.requestCount(metaPath()), 1u);
}

TEST_F(DorvikHubTests, NoSamplesFailWithoutAskingTheHub) {
  Dorvik dorvik(std::nullopt, cacheRoot(), ModelVariant::fp16, ComputeUnits::cpuOnly);
  // The cache is cold, so an answer without any request shows that the samples are checked before
  // the model is loaded.
  try {
    (void)dorvik.diarize(std::vector<float>{}, kRate);
    ADD_FAILURE() << "diarized";
  } catch (const DorvikError &error) {
    EXPECT_STREQ(error.what(), "Invalid audio: no samples.");
  }
  EXPECT_EQ(hub_.requestCount(), 0u);
}

TEST_F(DorvikHubTests, DownloadLoadsOnceAndReportsProgress) {
  Dorvik dorvik(std::nullopt, cacheRoot(), ModelVariant::fp16, ComputeUnits::cpuOnly);
  std::vector<double> fractions;
  dorvik.download([&fractions](double f) { fractions.push_back(f); });
  ASSERT_FALSE(fractions.empty());
  // The last report must be exactly 1.0, and fractions may repeat but not fall.
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  (void)dorvik.diarize(std::vector<float>(8000, 0.0f), kRate);
  // The run after download() uses what it loaded, so the file is still requested only once.
  EXPECT_EQ(hub_.requestCount(metaPath()), 1u);
}

TEST_F(DorvikHubTests, AFailedLoadIsTriedAgain) {
  // The same façade object is used before and after the fault: a failed load must leave nothing
  // behind that blocks the next attempt.
  hub_.failWith(metaPath(), 500);
  Dorvik dorvik(std::nullopt, cacheRoot(), ModelVariant::fp16, ComputeUnits::cpuOnly);
  EXPECT_ANY_THROW((void)dorvik.diarize(std::vector<float>(8000, 0.0f), kRate));
  hub_.clearFaults();
  EXPECT_EQ(dorvik.diarize(std::vector<float>(8000, 0.0f), kRate).speakerCount, 0);
}

TEST(DorvikFacadeTests, AFacadeFromAssets) {
  const TinyDorvikFolder tiny;
  // Assets are already in memory, so this façade counts as downloaded from the start and needs no
  // hub.
  Dorvik dorvik(tiny.assets());
  EXPECT_TRUE(dorvik.isDownloaded());
  dorvik.download({}); // nothing to fetch
  EXPECT_EQ(dorvik.diarize(alternatingTones(4, 0.5), kRate).speakerCount, 2);

  dorvik::ModelAssets broken = tiny.assets();
  broken.metaJSON = "{}";
  // "{}" is valid JSON, so what fails is reading its contents. With assets this happens in the
  // constructor, unlike the hub façade, which loads on first use, and the JSON library's exception
  // comes through unchanged.
  EXPECT_THROW(Dorvik{broken}, nlohmann::json::exception);
}

TEST(DorvikFacadeTests, FilesAreDecodedAtTheModelRate) {
  const TinyDorvikFolder tiny;
  Dorvik dorvik(tiny.assets());
  const modelwriter::ScratchFolder scratch;
  const std::filesystem::path tones = scratch / "tones.wav";
  const std::vector<std::uint8_t> wav =
      fixtures::pcm16WAV(alternatingTones(4, 0.5, 32000), 32000, 1);
  std::ofstream(tones, std::ios::binary)
      .write(reinterpret_cast<const char *>(wav.data()), static_cast<std::streamsize>(wav.size()));
  const Diarization d = dorvik.diarizeFile(tones);
  EXPECT_EQ(d.speakerCount, 2);
  EXPECT_NEAR(d.duration, 2.0, 0.01);
  // The overload taking a string and diarizeFile must give the same result.
  EXPECT_EQ(dorvik.diarize(tones.string()), d);

  // One sample at 48 kHz is no sample at 16 kHz; a file without frames holds none.
  const std::filesystem::path one = scratch / "one sample.wav";
  fixtures::writeFile(one.string(), fixtures::pcm16WAV({0.5f}, 48000, 1));
  const std::filesystem::path frameless = scratch / "frameless.wav";
  fixtures::writeFile(frameless.string(), fixtures::pcm16WAV({}, 16000, 1));
  for (const std::filesystem::path &empty : {one, frameless}) {
    SCOPED_TRACE(empty.string());
    try {
      (void)dorvik.diarize(empty.string());
      ADD_FAILURE() << "diarized";
    } catch (const DorvikError &error) {
      // The message names the file, unlike the one for an empty sample vector.
      EXPECT_EQ(error.what(), "Invalid audio: " + empty.string() + " decoded to no audio.");
    }
  }
  // The decoder's own errors pass through.
  const std::filesystem::path text = scratch / "notes.wav";
  std::ofstream(text) << "not a recording";
  EXPECT_THROW((void)dorvik.diarize(text.string()), AudioIOError);
}

// The C interface: requests, results and handles.

std::vector<std::uint8_t> request(const std::vector<float> &samples, double rate) {
  // The array is written as a four-byte count and then the samples; the rate follows as eight
  // bytes. One sample therefore makes 4 + 4 + 8 = 16 bytes.
  FFIWriter writer;
  writer.f32Array(samples);
  writer.f64(rate);
  return writer.bytes;
}

// The payload of a run, or nothing for NULL.
std::optional<std::vector<std::uint8_t>> runC(void *handle, const std::vector<std::uint8_t> &in) {
  // An empty request is passed as a null pointer with length 0. The reply starts with a four-byte
  // big-endian length that does not count itself.
  char *buffer = vkl_run(handle, in.empty() ? nullptr : in.data(),
                         static_cast<std::int32_t>(in.size()), nullptr, 0, nullptr, nullptr);
  if (!buffer)
    return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, buffer, 4);
  // The swap assumes a little-endian host.
  length = __builtin_bswap32(length);
  // The payload is copied out first, because the buffer belongs to the caller and is released on
  // the next line.
  std::vector<std::uint8_t> payload(buffer + 4, buffer + 4 + length);
  vkl_buffer_free(buffer);
  return payload;
}

TEST(DorvikCInterfaceTests, ResultLayout) {
  const std::vector<std::uint8_t> bytes =
      DorvikBound::encodeResult(Diarization(std::vector<dorvik::Turn>{{1.5, 2.25, 1}}, 3.0));
  // The size is 16 bytes plus 20 per turn, 36 here, with the duration after the turns. The lone
  // turn belongs to speaker 1, so the speaker count is 2, the highest index plus one.
  const std::vector<std::uint8_t> expected = {
      0,    0,    0, 2,             // speakers
      0,    0,    0, 1,             // turns
      0,    0,    0, 1,             // speaker 1
      0x3F, 0xF8, 0, 0, 0, 0, 0, 0, // 1.5
      0x40, 0x02, 0, 0, 0, 0, 0, 0, // 2.25
      0x40, 0x08, 0, 0, 0, 0, 0, 0, // 3.0
  };
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(DorvikBound::encodeResult(Diarization(std::vector<dorvik::Turn>{}, 1.0)).size(), 16u);
}

TEST(DorvikCInterfaceTests, CreateTakesOnlyItsOwnID) {
  struct Case {
    const char *name;
    const char *id;
    bool created;
  };
  const Case cases[] = {
      {"its id", "dorvik", true},
      {"capitalised", "Dorvik", false},
      {"another model", "sayla", false},
      {"NULL", nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The id must match exactly, including case.
    void *handle = dorvik_create(c.id, nullptr, nullptr);
    EXPECT_EQ(handle != nullptr, c.created);
    // Refused ids leave a null handle, which is passed here as well, so vkl_destroy has to accept
    // it.
    vkl_destroy(handle);
  }
  EXPECT_EQ(DorvikBinding::shared().id(), "dorvik");
}

TEST(DorvikCInterfaceTests, RunsAFolderModel) {
  const TinyDorvikFolder tiny;
  // The second argument is the cache root and the third a model folder; with a folder the handle
  // counts as downloaded at once.
  void *handle = dorvik_create("dorvik", nullptr, tiny.folder().c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vkl_is_downloaded(handle), 1);

  const auto silent = runC(handle, request(std::vector<float>(16000, 0.0f), 16000));
  ASSERT_TRUE(silent);
  // 16000 samples at 16000 Hz last 1.0 second, and the payload must match byte for byte.
  EXPECT_EQ(*silent, DorvikBound::encodeResult(Diarization(std::vector<dorvik::Turn>{}, 1.0)))
      << "nobody speaks: the 16-byte payload";

  // The rate travels with the request: these tones are at 8 kHz and still have to be told apart as
  // two speakers.
  const auto tones = runC(handle, request(alternatingTones(4, 0.5, 8000), 8000));
  ASSERT_TRUE(tones);
  FFIReader reader(*tones);
  EXPECT_EQ(reader.u32(), 2);
  const std::int64_t turns = reader.u32();
  // The announced number of turns must account for the payload's whole length, with no bytes left
  // over.
  EXPECT_EQ(tones->size(), static_cast<std::size_t>(16 + 20 * turns));
  EXPECT_EQ(vkl_download(handle), 0);
  vkl_destroy(handle);
}

TEST_F(DorvikHubTests, BadRequestsGiveNullWithoutLoading) {
  void *handle = dorvik_create("dorvik", cacheRoot().c_str(), nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vkl_is_downloaded(handle), 0);
  const std::vector<float> second(16000, 0.0f);
  std::vector<std::uint8_t> promising = request({}, 16000);
  // Byte 3 is the lowest byte of the big-endian count, so this changes 0 into 200.
  promising[3] = 200; // 200 samples announced, none there
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"an empty buffer", {}},
      {"no samples", request({}, 16000)},
      {"more samples promised than sent", promising},
      {"a rate of 0", request(second, 0)},
      {"a negative rate", request(second, -16000)},
      {"a NaN rate", request(second, std::numeric_limits<double>::quiet_NaN())},
      {"an infinite rate", request(second, std::numeric_limits<double>::infinity())},
      {"0.5 Hz", request(second, 0.5)},
      {"2 MHz", request(second, 2e6)},
      {"no rate",
       [&] {
         // The buffer ends right after the samples, where the rate should be read.
         FFIWriter writer;
         writer.f32Array(second);
         return writer.bytes;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(runC(handle, c.bytes));
  }
  EXPECT_EQ(hub_.requestCount(), 0u) << "nothing was loaded";
  // Resampling to 16 kHz would give 16 × 10^9 samples, against 2^31 ≈ 2.1 × 10^9. This comes after
  // the request count, so that check says nothing about whether this request loads the model.
  EXPECT_FALSE(runC(handle, request(std::vector<float>(1000000, 0.1f), 1)))
      << "a million samples at 1 Hz resample past 2^31";
  vkl_destroy(handle);
}

TEST_F(DorvikHubTests, OneHandleLoadsOnce) {
  void *handle = dorvik_create("dorvik", cacheRoot().c_str(), nullptr);
  ASSERT_NE(handle, nullptr);
  const std::vector<std::uint8_t> silent = request(std::vector<float>(8000, 0.0f), 16000);
  ASSERT_TRUE(runC(handle, silent));
  ASSERT_TRUE(runC(handle, silent));
  // Both runs go through one handle, so the model loaded by the first serves the second.
  EXPECT_EQ(hub_.requestCount(metaPath()), 1u);
  EXPECT_EQ(vkl_is_downloaded(handle), 1);
  vkl_destroy(handle);
}

TEST_F(DorvikHubTests, TwoFirstRunsAtOnceLoadOnce) {
  // Atomic, because the factory may run on either thread.
  std::atomic<int> created = 0;
  const std::string root = cacheRoot();
  DorvikBound bound(std::nullopt, root, [&created, root] {
    ++created;
    return std::make_shared<Dorvik>(std::nullopt, root, ModelVariant::fp16, ComputeUnits::cpuOnly);
  });
  const std::vector<std::uint8_t> silent = request(std::vector<float>(8000, 0.0f), 16000);
  std::optional<std::vector<std::uint8_t>> first, second;
  {
    // Each thread writes only its own result, and a jthread joins when it is destroyed, so both
    // results are complete once this block ends.
    std::jthread a([&] {
      first = bound.run(FFIReader(silent.data(), static_cast<std::int32_t>(silent.size())),
                        FFIReader(nullptr, 0));
    });
    std::jthread b([&] {
      second = bound.run(FFIReader(silent.data(), static_cast<std::int32_t>(silent.size())),
                         FFIReader(nullptr, 0));
    });
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(created.load(), 1) << "one façade per handle";
  EXPECT_EQ(hub_.requestCount(metaPath()), 1u);
}

TEST_F(DorvikHubTests, IsDownloadedMakesNoFacade) {
  int created = 0;
  // A factory that counts its calls and then fails, to show which operations ask for a façade and
  // what they do with the failure.
  DorvikBound bound(std::nullopt, cacheRoot(), [&created]() -> std::shared_ptr<Dorvik> {
    ++created;
    throw DorvikError::modelNotFound();
  });
  EXPECT_FALSE(bound.isDownloaded());
  EXPECT_EQ(created, 0);
  const std::vector<std::uint8_t> silent = request(std::vector<float>(8000, 0.0f), 16000);
  // run() turns the factory's exception into an empty result, while download() below lets it reach
  // the caller.
  EXPECT_FALSE(bound.run(FFIReader(silent.data(), static_cast<std::int32_t>(silent.size())),
                         FFIReader(nullptr, 0)));
  EXPECT_FALSE(bound.run(FFIReader(silent.data(), static_cast<std::int32_t>(silent.size())),
                         FFIReader(nullptr, 0)));
  EXPECT_EQ(created, 2) << "a failed creation is tried again";
  EXPECT_THROW(bound.download({}), DorvikError);
}

} // namespace
} // namespace vkl::test
