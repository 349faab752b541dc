/*
 * Checks the model's fixed declaration, the reading of its JSON sidecar, and the loading of a
 * folder that holds both. The sidecar tests start from the valid document that sidecar() builds,
 * change it, and pass it through parse() to Meta. Refusals come in two kinds: resourceMissing for
 * well-typed values that break a rule, and nlohmann's own exceptions for absent members, wrong
 * types or text that is not JSON. The loading test writes a real model first and the sidecar
 * second, since it expects the load to fail until both are there.
 */
#include "AudioFixtures/Files.hpp"
#include "Lumek/LumekError.hpp"
#include "Lumek/LumekModel.hpp"
#include "Lumek/Meta.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace vkl::lumek {
namespace {

// A sidecar with every required member, small but complete.
nlohmann::json sidecar() {
  // Some members are here to be tolerated: "unused" holds a number among lists of text, and
  // "extra" sits among the thresholds. The person entry leaves out scene_gate_power while the pet
  // entry sets nms_contain to null, so both ways of having no value are covered. Each call returns
  // a fresh document, so a test may edit its copy freely.
  return nlohmann::json::parse(R"({
    "labels": {"type": ["photo", "screenshot"], "reject": ["blurry"], "sensitive": ["nsfw"],
               "scenes": ["beach", "city"], "rotation": [0, 90, 180, 270],
               "aesthetic": ["overall", "color"], "focus": ["a", "b", "c", "bokeh"],
               "pet_attrs": [], "peak_logits": ["no", "yes"], "pets": ["cat", "dog"],
               "shot": ["close", "wide"], "face_blink": ["open"], "face_mouth": ["closed"],
               "face_expression": ["neutral"], "face_occlusion": ["none"],
               "face_lighting": ["even"], "unused": [1]},
    "crop_candidates": [[0, 0, 1, 1], [0.1, 0.2, 0.9, 0.8]],
    "detection_postprocess": {
      "person": {"nms_iou": 0.5, "threshold": 0.3, "nms_contain": 0.8, "extra": "x"},
      "pet": {"nms_iou": 0.4, "threshold": 0.25, "nms_contain": null, "scene_gate_power": 2}},
    "tags": {"model": [{"id": "blurry", "output": "blur", "index": 0, "curve": []}],
             "photo": [], "face": [],
             "faces": {"min_confidence": 0.5, "min_size": 0.05, "min_real": 0.5,
                       "prominent_size": 0.2},
             "scores": {}, "duplicates": {"similarity": 0.92, "window_seconds": 10,
                                          "window_seconds_people": 3}},
    "version": 7})");
}

// Meta reads bytes, so the edited document is turned back into text first. That text dies when
// this function returns, so the Meta must not keep views into it.
Meta parse(const nlohmann::json &document) {
  const std::string text = document.dump();
  return Meta(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()),
                                            text.size()));
}

TEST(LumekModel, Declaration) {
  const LumekModel &model = LumekModel::shared();
  EXPECT_EQ(model.id(), "lumek");
  EXPECT_EQ(model.product(), "Lumek");
  EXPECT_EQ(model.revision(), "v1.0.0");
  EXPECT_EQ(model.sdkVersion(), "4.1.0");
  EXPECT_EQ(model.osFloor(), OSFloor::multifunction);
  EXPECT_EQ(model.artifactFor(ModelPlatform::apple), "lumek.mlmodelc");
  EXPECT_EQ(model.artifactFor(ModelPlatform::linux), "lumek.tflite");
  // The Apple model is listed with a trailing slash here, while artifactFor() gives the same name
  // without one.
  EXPECT_EQ(model.files().at(ModelPlatform::apple),
            (std::vector<std::string>{"lumek.mlmodelc/", "lumek_meta.json"}));
  EXPECT_EQ(model.files().at(ModelPlatform::web),
            (std::vector<std::string>{"lumek.tflite", "lumek_meta.json"}));
  EXPECT_TRUE(model.runtimeFiles().empty());
  EXPECT_EQ(LumekModel::functions(),
            (std::vector<std::string>{"photo_peak", "spatial", "faces_detect", "faces_analyze",
                                      "sharp_4x3", "sharp_3x4", "sharp_16x9", "sharp_9x16"}));
  // The order counts as well as the content: index 2 is the third sharp function above. The name
  // puts width first, so 16x9 is 768 wide and 432 high.
  const auto &shapes = LumekModel::sharpShapes();
  ASSERT_EQ(shapes.size(), 4u);
  EXPECT_EQ(shapes[2].name, "16x9");
  EXPECT_EQ(shapes[2].height, 432);
  EXPECT_EQ(shapes[2].width, 768);
}

TEST(Meta, ReadsEveryMember) {
  const Meta meta = parse(sidecar());
  EXPECT_EQ(meta.labels.rotation, (std::vector<std::int64_t>{0, 90, 180, 270}));
  EXPECT_EQ(meta.labels.focus.at(3), "bokeh");
  EXPECT_EQ(meta.labels.faceLighting, (std::vector<std::string>{"even"}));
  EXPECT_EQ(meta.cropCandidates, (std::vector<Box>{{0, 0, 1, 1}, {0.1, 0.2, 0.9, 0.8}}));
  // Exact comparison of doubles works because dump() writes enough digits to read back the same
  // value.
  EXPECT_EQ(meta.person.nmsIoU, 0.5);
  EXPECT_EQ(meta.person.nmsContain, 0.8);
  // Absent for the person, null for the pet: both must end as an empty optional, not as zero.
  EXPECT_FALSE(meta.person.sceneGatePower);
  EXPECT_FALSE(meta.pet.nmsContain);
  EXPECT_EQ(meta.pet.sceneGatePower, 2);
  EXPECT_EQ(meta.tags.duplicates.similarity, 0.92);
  ASSERT_EQ(meta.tags.model.size(), 1u);

  // No crop candidates at all is valid, whereas an empty aesthetic list is refused in the next
  // test.
  nlohmann::json empty = sidecar();
  empty["crop_candidates"] = nlohmann::json::array();
  EXPECT_TRUE(parse(empty).cropCandidates.empty());
}

TEST(Meta, RefusesMalformedSidecars) {
  // One way to break a valid sidecar. The lambdas capture nothing, so they convert to plain
  // function pointers; resourceMissing selects which of the two kinds of error is expected.
  struct Case {
    const char *name;
    void (*change)(nlohmann::json &);
    bool resourceMissing;
  };
  const Case cases[] = {
      {"candidate of three",
       [](nlohmann::json &d) {
         d["crop_candidates"][0] = {0, 0, 1};
       },
       true},
      {"candidate of five",
       [](nlohmann::json &d) {
         d["crop_candidates"][0] = {0, 0, 1, 1, 1};
       },
       true},
      {"repeated label",
       [](nlohmann::json &d) {
         // nlohmann turns a brace list into an object only if every element is a pair starting
         // with a string. Two plain strings therefore give an array, as wanted here.
         d["labels"]["scenes"] = {"beach", "beach"};
       },
       true},
      {"repeated rotation",
       [](nlohmann::json &d) {
         d["labels"]["rotation"] = {0, 0};
       },
       true},
      {"three focus labels",
       [](nlohmann::json &d) {
         d["labels"]["focus"] = {"a", "b", "c"};
       },
       true},
      {"no aesthetic label",
       [](nlohmann::json &d) { d["labels"]["aesthetic"] = nlohmann::json::array(); }, true},
      {"rule without selector",
       [](nlohmann::json &d) {
         d["tags"]["photo"] = nlohmann::json::parse(R"([{"id":"x","rule":{}}])");
       },
       true},
      {"no face_lighting", [](nlohmann::json &d) { d["labels"].erase("face_lighting"); }, false},
      {"rotation 90.5", [](nlohmann::json &d) { d["labels"]["rotation"][1] = 90.5; }, false},
      {"candidate of text",
       [](nlohmann::json &d) {
         // The length of four is right, so only the type of the last element can cause the
         // refusal.
         d["crop_candidates"][0] = {0, 0, 1, "1"};
       },
       false},
      {"no pet", [](nlohmann::json &d) { d["detection_postprocess"].erase("pet"); }, false},
      {"nms_iou null",
       [](nlohmann::json &d) { d["detection_postprocess"]["person"]["nms_iou"] = nullptr; }, false},
      {"no tags", [](nlohmann::json &d) { d.erase("tags"); }, false},
      {"threshold text",
       [](nlohmann::json &d) { d["detection_postprocess"]["pet"]["threshold"] = "0.2"; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json document = sidecar();
    c.change(document);
    if (c.resourceMissing) {
      // EXPECT_THROW could check the type but not the error's case, hence the explicit catch. An
      // exception of another type escapes it and fails the test.
      try {
        parse(document);
        ADD_FAILURE() << "no error";
      } catch (const LumekError &error) {
        EXPECT_EQ(error.errorCase(), LumekError::Case::resourceMissing);
      }
    } else {
      EXPECT_THROW(parse(document), nlohmann::json::exception);
    }
  }
  // Passed as raw bytes, because parse() starts from a JSON value and could not produce broken
  // text.
  const std::string notJSON = "{labels";
  EXPECT_THROW(Meta(std::span<const std::uint8_t>(
                   reinterpret_cast<const std::uint8_t *>(notJSON.data()), notJSON.size())),
               nlohmann::json::exception);
}

// A compiled model with the eight functions, each passing its input through relu.
void writeEightFunctionModel(const std::string &folder) {
  modelwriter::Program program;
  // Taking the names from functions() keeps the written model in step with the list that the
  // loading test walks.
  for (const std::string &name : LumekModel::functions()) {
    auto &function = program.function(name);
    const auto x = function.input("x", modelwriter::fp32({1, 2}));
    const auto y = function.op("relu", {{"x", x}}, "y", modelwriter::fp32({1, 2}));
    function.output(y);
  }
  program.write(std::filesystem::path(folder) / LumekModel::coreML);
}

TEST(ModelAssets, OpensEveryFunctionThenReadsTheSidecar) {
  fixtures::TemporaryFolder folder;
  writeEightFunctionModel(folder.path());
  // Made before the sidecar exists and reused for all three loads, so each load has to read the
  // file as it is at that moment.
  const auto stored = StoredModel::platformLocal(folder.path());
  // The sidecar is missing: the read error ends the load.
  EXPECT_ANY_THROW(ModelAssets::lumek(stored));

  // The temporary stream closes at the end of the statement, which puts the whole text on disk
  // before the next load.
  std::ofstream(folder.path() + "/" + LumekModel::meta) << sidecar().dump();
  const ModelAssets assets = ModelAssets::lumek(stored);
  ASSERT_EQ(assets.sessions.size(), 8u);
  for (const std::string &name : LumekModel::functions()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(assets.sessions.contains(name));
    // One negative and one positive value show that the function really ran: relu turns -1 into 0
    // and leaves 2, while an untouched input would still hold -1.
    const std::vector<float> x{-1.0f, 2.0f};
    const TensorMap inputs{{"x", Tensor::float32(x, {1, 2})}};
    const auto out = assets.sessions.at(name)->run(inputs, {"y"})[0];
    EXPECT_EQ(out.float32Values(), (std::vector<float>{0.0f, 2.0f}));
  }
  EXPECT_EQ(assets.meta.labels.pets, (std::vector<std::string>{"cat", "dog"}));

  // A broken sidecar fails the load with the reader's error.
  std::ofstream(folder.path() + "/" + LumekModel::meta) << "{\"labels\": 1}";
  EXPECT_THROW(ModelAssets::lumek(stored), nlohmann::json::exception);
}

} // namespace
} // namespace vkl::lumek
