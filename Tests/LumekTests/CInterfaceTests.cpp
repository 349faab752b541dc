/*
 * Drives the C entry points as a foreign caller would: lumek_create() for a handle, vkl_run() with
 * request and option bytes, vkl_buffer_free() for the reply and vkl_destroy() at the end.
 * request() and words() build the input; the fixture's run() decodes the reply into the JSON
 * summary and the details block, which walkDetails() reads to its end. Fields in that block are
 * found by order alone, so reader and writer must agree on it. The last tests write Details in
 * memory and check the block without a model.
 */
#include "FFIBuffer/FFIBuffer.hpp"
#include "Lumek/Lumek.hpp"
#include "Lumek/LumekBinding.hpp"
#include "LumekModels/LumekModels.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "NativeBindings/velkor_native.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>

namespace vkl {
namespace {

// `pixelBytes` is separate from the three sizes so that a test can make them disagree. The length
// word tells the true number of bytes that follow: request(2, 2, 3, 11) is a well-formed blob
// whose sizes call for 12.
std::vector<std::uint8_t> request(std::int64_t width, std::int64_t height, std::int64_t channels,
                                  std::size_t pixelBytes) {
  FFIWriter writer;
  writer.u32(width);
  writer.u32(height);
  writer.u32(channels);
  std::vector<std::uint8_t> pixels(pixelBytes);
  // Wraps at 256: the byte at index 7 is 280 - 256 = 24.
  for (std::size_t i = 0; i < pixelBytes; ++i)
    pixels[i] = static_cast<std::uint8_t>(40 * i);
  writer.u32(static_cast<std::int64_t>(pixels.size()));
  writer.raw(pixels);
  return writer.bytes;
}

std::vector<std::uint8_t> words(const std::vector<std::int64_t> &values) {
  FFIWriter writer;
  for (std::int64_t v : values)
    writer.u32(v);
  return writer.bytes;
}

// Doubles travel as their 64 bits, so the tests below can compare them exactly.
double f64(FFIReader &reader) { return std::bit_cast<double>(reader.u64()); }

void skipScores(FFIReader &reader) {
  const std::int64_t count = reader.u32();
  for (std::int64_t i = 0; i < count; ++i) {
    (void)reader.string();
    (void)f64(reader);
  }
}

void skipDetections(FFIReader &reader) {
  const std::int64_t count = reader.u32();
  for (std::int64_t i = 0; i < count; ++i) {
    (void)reader.string();
    for (int k = 0; k < 5; ++k)
      (void)f64(reader);
  }
}

// What a details block says is present, read through to its end.
struct Presence {
  bool photo = false, layout = false, sharpness = false;
  std::optional<std::int64_t> faces; // the count when present
};

// Each part starts with a word that is 1 when it is present. Values nobody checks must still be
// read, since one skipped field would shift every read after it; the final isAtEnd() catches bytes
// left over.
Presence walkDetails(FFIReader &reader) {
  Presence presence;
  // The single = is meant: it stores the flag and tests it.
  if ((presence.photo = reader.u32() == 1)) {
    EXPECT_EQ(reader.f32Array().size(), 512u);
    for (int i = 0; i < 5; ++i)
      skipScores(reader); // type, reject, sensitive, scenes, rotation
    (void)f64(reader);
    skipScores(reader);
    (void)f64(reader);
    (void)f64(reader);
    skipScores(reader);
    (void)f64(reader);
    skipScores(reader);
    skipScores(reader);
  }
  if ((presence.layout = reader.u32() == 1)) {
    EXPECT_EQ(reader.u32(), 64);
    EXPECT_EQ(reader.u32(), 64);
    EXPECT_EQ(reader.f32Array().size(), 4096u);
    skipDetections(reader);
    skipDetections(reader);
    skipScores(reader);
    // Four crops of five floats each: the box's corners and the score.
    EXPECT_EQ(reader.f32Array().size(), 4u * 5);
  }
  if (reader.u32() == 1) {
    presence.faces = reader.u32();
    for (std::int64_t f = 0; f < *presence.faces; ++f) {
      for (int k = 0; k < 5; ++k)
        (void)f64(reader);
      const std::int64_t landmarks = reader.u32();
      // Two doubles for each landmark and three more: with five landmarks, 13.
      for (std::int64_t k = 0; k < 2 * landmarks + 3; ++k)
        (void)f64(reader);
      skipScores(reader);
      (void)f64(reader);
      skipScores(reader);
      skipScores(reader);
      (void)f64(reader);
      skipScores(reader);
      (void)f64(reader);
      skipScores(reader);
      for (int k = 0; k < 5; ++k)
        (void)f64(reader);
    }
  }
  if ((presence.sharpness = reader.u32() == 1)) {
    (void)f64(reader);
    const std::int64_t width = reader.u32(), height = reader.u32();
    EXPECT_EQ(reader.f32Array().size(), static_cast<std::size_t>(width * height));
  }
  EXPECT_TRUE(reader.isAtEnd());
  return presence;
}

struct Answer {
  nlohmann::json summary;
  Presence presence;
};

class LumekCInterfaceTests : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::writeTinyLumek(scratch_ / "model");
    handle_ = lumek_create("lumek", nullptr, (scratch_ / "model").c_str());
    // A failed ASSERT in SetUp keeps the test body from running, so no test works on a null
    // handle.
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { vkl_destroy(handle_); }

  // Returns no value when vkl_run() gives a null buffer, as it does for a refused request. Empty
  // options ask for every part.
  std::optional<Answer> run(const std::vector<std::uint8_t> &input,
                            const std::vector<std::uint8_t> &options) {
    char *buffer =
        vkl_run(handle_, input.data(), static_cast<std::int32_t>(input.size()), options.data(),
                static_cast<std::int32_t>(options.size()), nullptr, nullptr);
    if (!buffer)
      return std::nullopt;
    std::uint32_t length = 0;
    // The reply opens with a big-endian word that doesn't count its own four bytes, hence the swap
    // on a little-endian host and the length + 4 below. memcpy avoids reading the char buffer
    // through a pointer of another type.
    std::memcpy(&length, buffer, 4);
    length = __builtin_bswap32(length);
    FFIReader reader = FFIReader::lengthPrefixed(
        std::span(reinterpret_cast<const std::uint8_t *>(buffer), length + 4));
    // The reply is the caller's to free, once. Decoding goes on after this, which relies on the
    // reader holding its own bytes.
    vkl_buffer_free(buffer);
    Answer answer;
    const std::string json = reader.string();
    answer.summary = nlohmann::json::parse(json);
    EXPECT_EQ(json, answer.summary.dump()) << "compact, keys sorted";
    answer.presence = walkDetails(reader);
    return answer;
  }

  modelwriter::ScratchFolder scratch_;
  void *handle_ = nullptr;
};

TEST_F(LumekCInterfaceTests, CreatesHandlesOnlyForItsOwnId) {
  // The id must match exactly: other case, a trailing space, another id and the empty text are
  // each refused.
  for (const char *id : {"LUMEK", "lumek ", "guardel", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(lumek_create(id, nullptr, nullptr), nullptr);
  }
  EXPECT_EQ(lumek_create(nullptr, nullptr, nullptr), nullptr);
  void *plain = lumek_create("lumek", nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  vkl_destroy(plain);
  EXPECT_EQ(LumekBinding::shared().id(), "lumek");
}

TEST_F(LumekCInterfaceTests, RefusesRequestsWhoseSizesDoNotDescribeTheBlob) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> input;
  };
  const std::vector<std::uint8_t> good = request(2, 2, 3, 12);
  // The rows with 1, 2 or 5 channels carry the matching number of bytes, so they are refused for
  // the channel count itself. Eleven bytes in all end inside the third of the four header words.
  const Case cases[] = {
      {"11 pixel bytes", request(2, 2, 3, 11)},
      {"13 pixel bytes", request(2, 2, 3, 13)},
      {"channels 1", request(2, 2, 1, 4)},
      {"channels 2", request(2, 2, 2, 8)},
      {"channels 5", request(2, 2, 5, 20)},
      {"width 0", request(0, 2, 3, 0)},
      {"11 bytes in all", std::vector<std::uint8_t>(good.begin(), good.begin() + 11)},
      {"no bytes", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(run(c.input, {}));
  }
  // The same pixels with their sizes right are analysed.
  EXPECT_TRUE(run(good, {}));
}

TEST_F(LumekCInterfaceTests, OptionsChooseThePartsAndTheFaceLimit) {
  const auto input = request(2, 2, 3, 12);
  const auto all = run(input, {});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->presence.photo && all->presence.layout && all->presence.sharpness);
  ASSERT_TRUE(all->presence.faces);
  EXPECT_EQ(all->summary["model"], "lumek@v1.0.0");
  EXPECT_EQ(all->summary["width"], 2);
  EXPECT_TRUE(all->summary.contains("kind"));

  struct Case {
    const char *name;
    std::vector<std::uint8_t> options;
    bool photo, layout, sharpness;
    std::optional<std::int64_t> faces;
  };
  // The first word is a set of bits: 1 photo, 2 layout, 4 faces, 8 sharpness, so 15 is all four
  // and 16 is none of them. The second is the face limit; when it is left out, the list is present
  // but empty. A third word changes nothing.
  const Case cases[] = {
      {"4 bytes of 15: no faces described", words({15}), true, true, true, 0},
      {"8 bytes of 4 and 5: faces only", words({4, 5}), false, false, false, 0},
      {"16 and 20: none of the four", words({16, 20}), false, false, false, std::nullopt},
      {"extra bytes ignored", words({8, 1, 99}), false, false, true, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = run(input, c.options);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->presence.photo, c.photo);
    EXPECT_EQ(answer->presence.layout, c.layout);
    EXPECT_EQ(answer->presence.sharpness, c.sharpness);
    EXPECT_EQ(answer->presence.faces, c.faces);
    EXPECT_EQ(answer->summary.contains("kind"), c.photo);
    EXPECT_EQ(answer->summary.contains("faces"), c.faces.has_value());
  }
}

TEST_F(LumekCInterfaceTests, ASummaryTheJSONWriterRefusesGivesNothing) {
  // A calibration curve whose slope overflows makes a tag confidence that is no number.
  auto document = nlohmann::json::parse(testsupport::tinyLumekMeta());
  // The slope needs 1e308 - -1e308 = 2e308, above the largest double of about 1.8e308, so it
  // becomes infinite.
  document["tags"]["model"].push_back({{"id", "overflow"},
                                       {"output", "type"},
                                       {"index", 0},
                                       {"curve", {{-1, -1e308}, {1, 1e308}}}});
  const std::string text = document.dump();
  // The sessions come from the model folder written in SetUp, so only the meta document differs.
  auto sessions =
      lumek::ModelAssets::lumek(StoredModel::platformLocal((scratch_ / "model").string())).sessions;
  Lumek lumek(lumek::ModelAssets(sessions, std::vector<std::uint8_t>(text.begin(), text.end())));
  const auto input = request(2, 2, 3, 12);
  EXPECT_FALSE(lumek.run(FFIReader(input), FFIReader(words({1, 0}))));
  // Without the photo part the curve is never read.
  EXPECT_TRUE(lumek.run(FFIReader(input), FFIReader(words({8, 0}))));
}

// Reads the block written for `details`.
FFIReader written(const lumek::Details &details) {
  FFIWriter writer;
  details.write(writer);
  return FFIReader(writer.bytes);
}

TEST(LumekDetailsBlockTests, WritesMapsInKeyOrderAndTheRotationInNumericOrder) {
  lumek::Photo photo;
  photo.embedding = {0.5f};
  photo.type = {{"screenshot", 0.25}, {"photo", 0.75}};
  // Entered out of order. Sorted as text, 180 and 270 would come before 90; the block must follow
  // the numbers.
  photo.rotation = {{270, 0.4}, {0, 0.1}, {180, 0.3}, {90, 0.2}};
  lumek::Details details;
  details.photo = photo;
  FFIReader reader = written(details);
  EXPECT_EQ(reader.u32(), 1);
  EXPECT_EQ(reader.f32Array(), (std::vector<float>{0.5f}));
  EXPECT_EQ(reader.u32(), 2);
  EXPECT_EQ(reader.string(), "photo");
  EXPECT_EQ(f64(reader), 0.75);
  EXPECT_EQ(reader.string(), "screenshot");
  EXPECT_EQ(f64(reader), 0.25);
  EXPECT_EQ(reader.u32(), 0); // reject: an empty map is its count alone
  EXPECT_EQ(reader.u32(), 0); // sensitive
  EXPECT_EQ(reader.u32(), 0); // scenes
  // The rotation map comes after type and the three empty maps, and its keys are written as
  // decimal text.
  EXPECT_EQ(reader.u32(), 4);
  for (const auto &[key, value] : std::vector<std::pair<std::string, double>>{
           {"0", 0.1}, {"90", 0.2}, {"180", 0.3}, {"270", 0.4}}) {
    EXPECT_EQ(reader.string(), key);
    EXPECT_EQ(f64(reader), value);
  }
}

TEST(LumekDetailsBlockTests, WritesCropsFacesAndAbsentMembers) {
  lumek::Details::Layout layout;
  layout.attention = lumek::Grid{1, 1, {0.5f}};
  for (int i = 0; i < 3; ++i)
    layout.crops.push_back(lumek::Crop{lumek::Box{0.1 * i, 0, 1, 1}, 0.5});
  lumek::Details details;
  details.layout = layout;
  details.faces = std::vector<lumek::FaceDetails>{};
  FFIReader reader = written(details);
  EXPECT_EQ(reader.u32(), 0); // no photo
  EXPECT_EQ(reader.u32(), 1);
  EXPECT_EQ(reader.u32(), 1);
  EXPECT_EQ(reader.u32(), 1);
  EXPECT_EQ(reader.f32Array(), (std::vector<float>{0.5f}));
  EXPECT_EQ(reader.u32(), 0); // people
  EXPECT_EQ(reader.u32(), 0); // pets
  EXPECT_EQ(reader.u32(), 0); // shot
  const std::vector<float> crops = reader.f32Array();
  ASSERT_EQ(crops.size(), 15u);
  // Value k of crop i sits at 5 * i + k: 5 is x0 of the second crop and 14 the score of the third.
  // The doubles are narrowed to float.
  EXPECT_EQ(crops[5], 0.1f);
  EXPECT_EQ(crops[14], 0.5f);
  EXPECT_EQ(reader.u32(), 1); // an empty face list is present
  EXPECT_EQ(reader.u32(), 0);
  EXPECT_EQ(reader.u32(), 0); // no sharpness
  EXPECT_TRUE(reader.isAtEnd());

  lumek::FaceDetails face;
  for (int k = 0; k < 5; ++k)
    face.landmarks.push_back(lumek::Point{0.1 * k, 0.2 * k});
  lumek::Details faces;
  faces.faces = std::vector<lumek::FaceDetails>{face};
  FFIReader faceReader = written(faces);
  EXPECT_EQ(faceReader.u32(), 0);
  EXPECT_EQ(faceReader.u32(), 0);
  EXPECT_EQ(faceReader.u32(), 1);
  EXPECT_EQ(faceReader.u32(), 1);
  for (int k = 0; k < 5; ++k)
    (void)f64(faceReader);
  EXPECT_EQ(faceReader.u32(), 5);
  // Unlike crops, landmarks keep double precision, x before y, so the products must match exactly.
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(f64(faceReader), 0.1 * k);
    EXPECT_EQ(f64(faceReader), 0.2 * k);
  }
}

} // namespace
} // namespace vkl
