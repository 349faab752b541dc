/*
 * Follows the path from a model variant to a usable model: the paths each platform needs, the
 * decoding of the JSON sidecar, and the rules its values must meet before a model is built. Each
 * stage fails in its own way, and the tests keep these apart: decoding throws the JSON library's
 * exceptions, building throws DorvikError with an exact message, and loading lets store and
 * session errors through. A tiny generated model supplies the valid starting point that the
 * negative cases then break.
 */
#include "Dorvik/DorvikError.hpp"
#include "Dorvik/DorvikModel.hpp"
#include "Dorvik/Meta.hpp"
#include "Dorvik/Model.hpp"
#include "MLRuntime/ModelError.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vkl::test {
namespace {

using dorvik::Meta;
using dorvik::Model;
using dorvik::ModelVariant;
using nlohmann::json;

// Off Apple platforms both variants resolve to the same litert-int8 paths, even where fp16 is not
// available. A path is therefore no proof that a variant can be used; isAvailable has to be asked
// separately.
TEST(DorvikModelFilesTests, VariantPathsPerPlatform) {
  struct Case {
    const char *name;
    ModelVariant variant;
    ModelPlatform platform;
    bool available;
    const char *directory;
    const char *voiceFile;
  };
  const Case cases[] = {
      {"fp16 on apple", ModelVariant::fp16, ModelPlatform::apple, true, "fp16",
       "fp16/voice_3256.mlmodelc"},
      {"fp16 on linux", ModelVariant::fp16, ModelPlatform::linux, false, "litert-int8",
       "litert-int8/voice_3256.tflite"},
      {"fp16 on web", ModelVariant::fp16, ModelPlatform::web, false, "litert-int8",
       "litert-int8/voice_3256.tflite"},
      {"int8 on apple", ModelVariant::int8, ModelPlatform::apple, true, "int8",
       "int8/voice_3256.mlmodelc"},
      {"int8 on android", ModelVariant::int8, ModelPlatform::android, true, "litert-int8",
       "litert-int8/voice_3256.tflite"},
      {"int8 on windows", ModelVariant::int8, ModelPlatform::windows, true, "litert-int8",
       "litert-int8/voice_3256.tflite"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.variant.isAvailable(c.platform), c.available);
    EXPECT_EQ(c.variant.directory(c.platform), c.directory);
    EXPECT_EQ(c.variant.file("voice_3256", c.platform), c.voiceFile);
    // The artifact that stands for a variant is its 6000-frame encoder graph.
    EXPECT_EQ(c.variant.artifact(c.platform), c.variant.file("encoder_6000", c.platform));
  }
  EXPECT_EQ(ModelVariant::fp16.compiled("queries_30000"), "fp16/queries_30000.mlmodelc");
}

TEST(DorvikModelFilesTests, FileSetsAndDeclaration) {
  const auto fp16 = ModelVariant::fp16.files();
  ASSERT_EQ(fp16.size(), 1u);
  const std::vector<std::string> &apple = fp16.at(ModelPlatform::apple);
  // Order is part of the expectation: five graphs come first, then the four sidecar files.
  // Compiled Core ML graphs are folders and carry a trailing slash in this list, while file() and
  // artifact() return the same paths without one.
  EXPECT_EQ(apple,
            (std::vector<std::string>{"fp16/encoder_6000.mlmodelc/", "fp16/queries_6000.mlmodelc/",
                                      "fp16/encoder_30000.mlmodelc/",
                                      "fp16/queries_30000.mlmodelc/", "fp16/voice_3256.mlmodelc/",
                                      "fp16/dorvik_meta.json", "fp16/dorvik_mel_banks.f32",
                                      "fp16/dorvik_voice_banks.f32", "fp16/dorvik_embed.f16"}));
  const auto int8 = ModelVariant::int8.files();
  // One entry for each supported platform, against a single one for fp16.
  EXPECT_EQ(int8.size(), 5u);
  EXPECT_EQ(int8.at(ModelPlatform::apple).front(), "int8/encoder_6000.mlmodelc/");
  EXPECT_EQ(int8.at(ModelPlatform::android).front(), "litert-int8/encoder_6000.tflite");
  EXPECT_EQ(int8.at(ModelPlatform::android).back(), "litert-int8/dorvik_embed.f16");
  EXPECT_EQ(int8.at(ModelPlatform::android).size(), 9u);

  EXPECT_EQ(ModelVariant::fromRawValue("int8"), ModelVariant::int8);
  EXPECT_FALSE(ModelVariant::fromRawValue("FP16")) << "raw values are case-sensitive";
  EXPECT_EQ(ModelVariant::defaultVariant(), ModelVariant::fp16);
  EXPECT_EQ(ModelVariant::allCases()[1].id(), "int8");

  // The shared model stands for the default variant, so its files equal the fp16 set taken above.
  const DorvikModel &model = DorvikModel::shared();
  EXPECT_EQ(model.repo(), "velkor-labs/dorvik");
  EXPECT_EQ(model.product(), "Dorvik");
  EXPECT_EQ(model.revision(), "v0.3.1");
  EXPECT_EQ(model.sdkVersion(), "4.1.0");
  EXPECT_EQ(model.summary(), "On-device speaker labeling: per-person turns with timestamps.");
  EXPECT_EQ(model.files(), fp16);
  EXPECT_TRUE(model.runtimeFiles().empty());
  EXPECT_EQ(model.osFloor(), OSFloor::multifunction);
  EXPECT_EQ(model.artifact(), "fp16/encoder_6000.mlmodelc") << "no trailing slash";
  // A revision given by the caller replaces the pinned one. With no argument the distribution
  // equals that of the shared model.
  EXPECT_EQ(ModelVariant::int8.distribution("v9").revision, "v9");
  EXPECT_EQ(ModelVariant::fp16.distribution(), model.distribution());
}

// The name is the last non-empty path component, cut at its first dot. In "a//b.c.d//" the empty
// parts are skipped, which leaves "b.c.d" and then "b". A path with no such component gives an
// empty name.
TEST(DorvikModelFilesTests, GraphNameOfAPath) {
  struct Case {
    const char *path;
    const char *name;
  };
  const Case cases[] = {
      {"fp16/encoder_6000.mlmodelc", "encoder_6000"},
      {"encoder_6000.mlmodelc/", "encoder_6000"},
      {"voice_3256", "voice_3256"},
      {"", ""},
      {"a//b.c.d//", "b"},
      {"/", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Model::nameOf(c.path), c.name);
  }
}

// The JSON library by itself converts numbers and booleans into one another without complaint, so
// 2.5 or true would pass as an integer. These cases hold the decoder to exact types, exact key
// case and known rule names, while unknown extra keys are accepted.
TEST(DorvikModelFilesTests, SidecarDecodesStrictly) {
  const dorvikmodels::TinyDorvik tiny;
  const Meta meta = Meta::decode(tiny.metaJSON().dump());
  EXPECT_EQ(meta.schema, 2);
  EXPECT_EQ(meta.model.queries, 2);
  EXPECT_EQ(meta.frontend.logFloor, 1e-10f);
  // Decoding keeps the order of the document, so the longer window is still first here. Sorting
  // happens later, when a Model is built.
  ASSERT_EQ(meta.windows.size(), 2u);
  EXPECT_EQ(meta.windows[1].chunks, (std::vector<std::int64_t>{40, 24}));
  EXPECT_EQ(meta.windows[0].queries.outputs.back(), "masks_1");
  ASSERT_TRUE(meta.voice);
  EXPECT_EQ(meta.voice->embedding.dim, 4);
  ASSERT_TRUE(meta.join);
  EXPECT_EQ(meta.join->voiceless, "fold");
  EXPECT_EQ(meta.decision.rule, dorvik::Decision::Rule::product);

  struct Case {
    const char *name;
    std::function<void(json &)> edit;
    bool decodes;
  };
  // voice, join and voiceless are optional, and null counts as absent for voice. 1e39 is a valid
  // double but lies above the largest float, about 3.4e38, so it is refused instead of turning
  // into infinity.
  const Case cases[] = {
      {"without voice and join", [](json &m) { m.erase("voice"), m.erase("join"); }, true},
      {"voice without join", [](json &m) { m.erase("join"); }, true},
      {"null voice", [](json &m) { m["voice"] = nullptr; }, true},
      {"join without voiceless", [](json &m) { m["join"].erase("voiceless"); }, true},
      {"unknown keys", [](json &m) { m["extra"] = 1, m["model"]["extra"] = "x"; }, true},
      {"rule mask", [](json &m) { m["decision"]["rule"] = "mask"; }, true},
      {"schema 2.5", [](json &m) { m["schema"] = 2.5; }, false},
      {"schema true", [](json &m) { m["schema"] = true; }, false},
      {"schema as text", [](json &m) { m["schema"] = "2"; }, false},
      {"pool 1.0", [](json &m) { m["decision"]["pool"] = 1.0; }, false},
      {"a chunk 2.5", [](json &m) { m["windows"][0]["chunks"][0] = 2.5; }, false},
      {"threshold as text", [](json &m) { m["decision"]["mask_threshold"] = "0.5"; }, false},
      {"threshold beyond a float", [](json &m) { m["decision"]["mask_threshold"] = 1e39; }, false},
      {"unknown rule", [](json &m) { m["decision"]["rule"] = "max"; }, false},
      {"rule in capitals", [](json &m) { m["decision"]["rule"] = "Mask"; }, false},
      {"missing decision", [](json &m) { m.erase("decision"); }, false},
      {"missing step", [](json &m) { m["frames"].erase("step_s"); }, false},
      {"key in another case", [](json &m) { m["Schema"] = m["schema"], m.erase("schema"); }, false},
      {"voice missing columns_dim", [](json &m) { m["voice"].erase("columns_dim"); }, false},
      {"voiceless as a number", [](json &m) { m["join"]["voiceless"] = 1; }, false},
      {"windows as an object", [](json &m) { m["windows"] = json::object(); }, false},
      {"an input name as a number", [](json &m) { m["voice"]["inputs"] = {1}; }, false},
      {"a document that is an array", [](json &m) { m = json::array(); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh document, so one edit cannot hide the effect of another.
    json document = tiny.metaJSON();
    c.edit(document);
    if (c.decodes)
      EXPECT_NO_THROW(Meta::decode(document.dump()));
    else
      EXPECT_THROW(Meta::decode(document.dump()), json::exception);
  }
  EXPECT_THROW(Meta::decode("{\"schema\": 2"), json::parse_error);
  // JSON has no infinity: a number too large for a double is refused by the parser.
  std::string infinite = tiny.metaJSON().dump();
  // The number is replaced in the text because the library writes an infinite value as null, which
  // would test something else. If the searched text were absent, replace would throw
  // std::out_of_range and the test would fail.
  infinite.replace(infinite.find("0.0125"), 6, "1e999");
  EXPECT_THROW(Meta::decode(infinite), json::exception);
}

// Five sessions are two windows with an encoder and a queries graph each, plus the voice graph.
// Voice frontend and embedding exist only when the sidecar has a voice section.
TEST(DorvikModelFilesTests, TheTinyModelBuilds) {
  const TinyDorvikFolder tiny;
  const Model model(tiny.assets());
  ASSERT_EQ(model.windows().size(), 2u);
  EXPECT_EQ(model.windows()[0].frames, 64) << "windows are sorted by frames";
  EXPECT_EQ(model.sessions().size(), 5u);
  EXPECT_EQ(model.frontend().geometry().mels, 16);
  EXPECT_EQ(model.clock(), (dorvik::FrameClock{0.01, 0.0125}));
  EXPECT_EQ(model.decision().rule, dorvik::Decision::Rule::product);
  ASSERT_TRUE(model.voiceFrontend());
  ASSERT_TRUE(model.embedding());
  EXPECT_EQ(model.embedding()->columns(), 4);

  const Model plain(tiny.assets([](json &m) { m.erase("voice"), m.erase("join"); }));
  EXPECT_FALSE(plain.voiceFrontend());
  EXPECT_FALSE(plain.embedding());
}

// Each case breaks one valid sidecar and compares the full message, which also fixes the order of
// the checks. A voice DFT of 256, for example, has 129 bins and would not match the bank of 257
// either, but the shorter-than-frame rule must answer first. When adding a rule, place it so that
// these messages stay the ones reported.
TEST(DorvikModelFilesTests, BuildingRefusesEveryBrokenRule) {
  const TinyDorvikFolder tiny;
  // Loaded once; the cases change nothing but the sidecar text in a copy.
  const dorvik::ModelAssets assets = tiny.assets();
  struct Case {
    const char *name;
    std::function<void(json &)> edit;
    const char *text;
  };
  // windows[0] is the 1.28 s window of 128 frames (low 32, chunks 64 + 64), windows[1] the
  // 0.64 s one of 64 frames (chunks 40 + 24).
  const Case cases[] = {
      {"another model", [](json &m) { m["model"]["id"] = "sayla"; }, "the sidecar describes sayla"},
      {"schema 1", [](json &m) { m["schema"] = 1; }, "the sidecar is schema 1 for eend_m2f"},
      {"another architecture", [](json &m) { m["model"]["architecture"] = "eend"; },
       "the sidecar is schema 2 for eend"},
      {"no window", [](json &m) { m["windows"] = json::array(); }, "the sidecar traces no window"},
      {"not whole steps", [](json &m) { m["windows"][0]["low"] = 31; },
       "the 1.28 s window is not a whole number of 4-frame steps"},
      {"a 60 s window",
       [](json &m) {
         m["windows"][0]["seconds"] = 60;
         // The value of low causes the refusal, since 31 * 4 is 124 and not 128. The integer 60
         // checks that seconds are printed as 60.0.
         m["windows"][0]["low"] = 31;
       },
       "the 60.0 s window is not a whole number of 4-frame steps"},
      {"steps overflowing", [](json &m) { m["windows"][0]["low"] = std::int64_t{1} << 62; },
       "the 1.28 s window is not a whole number of 4-frame steps"},
      {"chunks short",
       [](json &m) {
         // 40 + 23 = 63, one frame short of the window's 64.
         m["windows"][1]["chunks"] = {40, 23};
       },
       "the 0.64 s window's chunks do not cover it"},
      {"chunks overflowing",
       [](json &m) {
         // In wrapping 64-bit arithmetic this sum is 2^64 - 2 + 66, which comes out as exactly 64,
         // the window's length. A plain addition could accept it, so the sum has to be guarded
         // against overflow.
         m["windows"][1]["chunks"] = {INT64_MAX, INT64_MAX, 66};
         // Keeps one input name per chunk, so that the sum and not the number of inputs is what
         // gets refused.
         m["windows"][1]["queries"]["inputs"].push_back("chunk_2");
       },
       "the 0.64 s window's chunks do not cover it"},
      {"a queries input short",
       [](json &m) {
         // The graph takes "low" and one input per chunk, so two chunks need three names.
         m["windows"][1]["queries"]["inputs"] = {"low", "chunk_0"};
       },
       "the 0.64 s window's chunks do not cover it"},
      {"no encoder session",
       [](json &m) { m["windows"][0]["encoder"]["compiled"] = "fp16/encoder_90000.mlmodelc"; },
       "no session for fp16/encoder_90000.mlmodelc"},
      {"no queries session",
       [](json &m) { m["windows"][1]["queries"]["compiled"] = "fp16/queries.x"; },
       "no session for fp16/queries.x"},
      {"voice without join", [](json &m) { m.erase("join"); }, "a voice graph without a join"},
      {"voice frames not whole columns", [](json &m) { m["voice"]["mel_frames"] = 100; },
       "the voice window is not whole columns"},
      {"margin not whole columns", [](json &m) { m["voice"]["margin_mel_frames"] = 12; },
       "the voice window is not whole columns"},
      {"no voice session", [](json &m) { m["voice"]["compiled"] = "fp16/voice_1.mlmodelc"; },
       "no session for fp16/voice_1.mlmodelc"},
      {"embedding width", [](json &m) { m["voice"]["embedding"]["dim"] = 5; },
       "the embedding sidecar is 4 x 8, the sidecar says 5 x 8"},
      {"column width", [](json &m) { m["voice"]["columns_dim"] = 3; },
       "the embedding sidecar is 4 x 8, the sidecar says 4 x 6"},
      {"bank of other mels", [](json &m) { m["frontend"]["n_mels"] = 15; },
       "mel bank table is 16 x 257, the geometry says 15 x 257"},
      {"voice bank of another DFT", [](json &m) { m["voice"]["frontend"]["n_fft"] = 1024; },
       "mel bank table is 16 x 257, the geometry says 16 x 513"},
      // Refusals of sidecars that would crash, divide by zero, never end or allocate without
      // bound.
      {"a model width of 0", [](json &m) { m["model"]["dim"] = 0; },
       "the model's width of 0 is below 1"},
      {"no queries", [](json &m) { m["model"]["queries"] = 0; },
       "the model's 0 queries are fewer than 1"},
      {"an empty window",
       [](json &m) {
         // All four values change together so that the window stays consistent: 0 frames are 0
         // steps, the empty chunks add up to 0, and "low" alone matches zero chunks. Only the rule
         // on the shortest window can refuse it.
         m["windows"][1]["frames"] = 0;
         m["windows"][1]["low"] = 0;
         m["windows"][1]["chunks"] = json::array();
         m["windows"][1]["queries"]["inputs"] = {"low"};
       },
       "the 0.64 s window is shorter than one frame"},
      {"a negative chunk",
       [](json &m) {
         // 65 - 1 is 64, so the sum is right and only the check of each single chunk can catch the
         // negative one.
         m["windows"][1]["chunks"] = {65, -1};
       },
       "the 0.64 s window has a chunk shorter than one frame"},
      {"an encoder without input",
       [](json &m) { m["windows"][0]["encoder"]["inputs"] = json::array(); },
       "the 1.28 s window's encoder names no input"},
      {"an encoder with one output",
       [](json &m) { m["windows"][0]["encoder"]["outputs"] = {"low"}; },
       "the 1.28 s window's encoder names fewer than 2 outputs"},
      {"queries with one output",
       [](json &m) { m["windows"][1]["queries"]["outputs"] = {"presence"}; },
       "the 0.64 s window's queries graph names fewer than 2 outputs"},
      {"a wide model", [](json &m) { m["model"]["dim"] = std::int64_t{1} << 22; },
       "the 1.28 s window needs more than 2^28 values"},
      {"many queries", [](json &m) { m["model"]["queries"] = std::int64_t{1} << 40; },
       "the 1.28 s window needs more than 2^28 values"},
      {"a step of 0", [](json &m) { m["frames"]["step_s"] = 0; },
       "the frame step of 0.0 s is not a positive time"},
      {"a negative step", [](json &m) { m["frames"]["step_s"] = -0.01; },
       "the frame step of -0.01 s is not a positive time"},
      {"a rate of 0", [](json &m) { m["audio"]["sample_rate"] = 0; },
       "the sample rate of 0 Hz is outside 1 Hz to 1 MHz"},
      {"a rate of 2 MHz", [](json &m) { m["audio"]["sample_rate"] = 2000000; },
       "the sample rate of 2000000 Hz is outside 1 Hz to 1 MHz"},
      {"a frame of 1", [](json &m) { m["frontend"]["frame_samples"] = 1; },
       "a frame of 1 samples is shorter than 2"},
      {"a shift of 0", [](json &m) { m["frontend"]["shift_samples"] = 0; },
       "a shift of 0 samples is below 1"},
      {"a DFT shorter than the frame", [](json &m) { m["voice"]["frontend"]["n_fft"] = 256; },
       "a DFT of length 256 is shorter than the frame of 400 samples"},
      {"columns of no frames", [](json &m) { m["voice"]["mel_frames_per_column"] = 0; },
       "the voice window's columns of 0 frames are shorter than one frame"},
      {"a negative margin", [](json &m) { m["voice"]["margin_mel_frames"] = -8; },
       "the voice window's margin of -8 frames is negative"},
      {"margins filling the window", [](json &m) { m["voice"]["margin_mel_frames"] = 48; },
       "the voice window of 96 frames does not pass its two margins of 48"},
      {"a voice graph without input", [](json &m) { m["voice"]["inputs"] = json::array(); },
       "the voice graph names no input"},
      {"a voice graph without output", [](json &m) { m["voice"]["outputs"] = json::array(); },
       "the voice graph names no output"},
      {"a wide voice window", [](json &m) { m["voice"]["frontend"]["n_mels"] = 1 << 22; },
       "the voice window needs more than 2^28 values"},
      {"a solo minimum beyond 2^31 frames", [](json &m) { m["join"]["min_solo_s"] = 1e300; },
       "the solo minimum of 1e+300 s is no usable number of frames"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so edits do not pile up. Sessions, banks and embedding stay as
    // loaded, which is why a changed width in the sidecar shows up as a mismatch with them.
    dorvik::ModelAssets copy = assets;
    json meta = json::parse(copy.metaJSON);
    c.edit(meta);
    copy.metaJSON = meta.dump();
    try {
      Model model(copy);
      ADD_FAILURE() << "built";
    } catch (const DorvikError &error) {
      EXPECT_EQ(error.errorCase(), DorvikError::Case::invalidModel);
      // The expected text carries its numbers as formatted by the model, so a change of number
      // format fails here too.
      EXPECT_EQ(error.what(), "Invalid Dorvik model: " + std::string(c.text) + ".");
    }
  }
}

// Each block makes its own folder, so the damage done in one does not reach the next. The first
// block loads an untouched folder and shows that the bank and embedding files arrive byte for
// byte.
TEST(DorvikModelFilesTests, LoadingPassesStoreAndSessionErrorsOn) {
  {
    const TinyDorvikFolder tiny;
    const dorvik::ModelAssets assets = tiny.assets();
    EXPECT_EQ(assets.sessions.size(), 5u);
    EXPECT_EQ(assets.melBanks, dorvikmodels::bankFile(tiny.spec));
    EXPECT_EQ(assets.embedding, dorvikmodels::embeddingFile(tiny.spec));
  }
  {
    const TinyDorvikFolder tiny;
    // The byte 0xFF cannot occur in UTF-8. The text is refused while it is read, as a store error
    // naming the file, before any JSON parsing could report it differently.
    std::ofstream(tiny.folder() / "fp16/dorvik_meta.json", std::ios::binary) << "{\"a\": \"\xFF\"}";
    try {
      (void)tiny.assets();
      ADD_FAILURE() << "loaded";
    } catch (const ModelStoreError &error) {
      EXPECT_EQ(error.errorCase(), ModelStoreError::Case::io);
      EXPECT_STREQ(error.what(), "fp16/dorvik_meta.json is not valid UTF-8");
    }
  }
  {
    const TinyDorvikFolder tiny;
    // A compiled graph is a folder, hence remove_all. The missing graph is reported by the
    // runtime's own error type and is not wrapped in a DorvikError.
    std::filesystem::remove_all(tiny.folder() / "fp16/queries_30000.mlmodelc");
    EXPECT_THROW((void)tiny.assets(), mlrt::ModelError);
  }
  {
    const TinyDorvikFolder tiny;
    std::filesystem::remove(tiny.folder() / "fp16/dorvik_embed.f16");
    // Only the fact that loading fails is fixed here; the type of the exception is left open.
    EXPECT_ANY_THROW((void)tiny.assets());
  }
}

} // namespace
} // namespace vkl::test
