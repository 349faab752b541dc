/*
 * Checks how Model::layout turns the outputs of the "spatial" session into people, pets,
 * attention, shot and crops. A test fills scripted maps, edits the JSON sidecar that holds
 * thresholds and other settings, and builds a model from both. The maps start without any peak, so
 * each test adds just what it needs. Cases sit exactly on a limit and just beside it, which is why
 * the expected numbers are computed through the same float and double steps as the decoder.
 * Outputs of a wrong length or with bad numbers must fail.
 */
#include "Lumek/LumekError.hpp"
#include "Lumek/Model.hpp"
#include "ScriptedSessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace vkl::lumek {
namespace layout_tests {
namespace {

using test::ScriptedSession;
using test::values;
using Plane = Preprocess::Plane;

// Boxes come out as fractions, so a position in cells divided by 48 is the value to expect.
constexpr std::int64_t kGrid = 48;
constexpr std::int64_t kCells = kGrid * kGrid;

float logit(double p) { return static_cast<float>(std::log(p / (1 - p))); }
// Takes the rounded float back to a double. 0.8 does not survive the trip through logit exactly,
// so tests compare with this result and not with 0.8.
double probability(float v) { return 1 / (1 + std::exp(-static_cast<double>(v))); }

// Scripted "spatial" maps: no peak anywhere until `peak` places one.
struct SpatialMaps {
  // Every cell already has a size of 4 × 4 and an offset of half a cell, so writing one heat value
  // is enough to make a complete box.
  std::vector<float> personHeat = std::vector<float>(kCells, -20.0f);
  std::vector<float> personSize = std::vector<float>(2 * kCells, std::log(4.0f));
  std::vector<float> personOffset = std::vector<float>(2 * kCells, 0.5f);
  std::vector<float> petHeat = std::vector<float>(2 * kCells, -20.0f); // cat, dog
  std::vector<float> petSize = std::vector<float>(2 * kCells, std::log(4.0f));
  std::vector<float> petOffset = std::vector<float>(2 * kCells, 0.5f);
  // 64 × 64 equal values, so after normalising each is 1/4096 whatever the value here.
  std::vector<float> subject = std::vector<float>(4096, 0.25f);
  std::vector<float> shot{1, 1, 1};
  std::vector<float> crops{0.1f, 0.4f, 0.4f, 0.2f};

  // Plane 0 is the person or the cat and plane 1 the dog. Only the heat changes; size and offset
  // keep their defaults.
  static void peak(std::vector<float> &heat, std::int64_t plane, std::int64_t y, std::int64_t x,
                   float value) {
    heat[static_cast<std::size_t>(plane * kCells + y * kGrid + x)] = value;
  }

  // With `flat`, every output is one dimension of its values (for maps of a wrong length).
  std::map<std::string, Tensor> outputs(bool flat = false) const {
    // The flat form fits a vector of any length, which leaves it to the model to notice a missing
    // value.
    const auto maps = [flat](const std::vector<float> &v, std::int64_t planes) {
      return flat ? values(v) : Tensor::float32(v, {1, planes, kGrid, kGrid});
    };
    return {{"subject", flat ? values(subject) : Tensor::float32(subject, {1, 1, 64, 64})},
            {"person_heatmap", maps(personHeat, 1)},
            {"person_size", maps(personSize, 2)},
            {"person_offset", maps(personOffset, 2)},
            {"pet_heatmap", maps(petHeat, 2)},
            {"pet_size", maps(petSize, 2)},
            {"pet_offset", maps(petOffset, 2)},
            {"shot_logits", values(shot)},
            {"crop_scores", values(crops)}};
  }
};

// The content does not matter, since the session's answers are fixed.
Plane grey() { return Plane{40, 30, 3, std::vector<std::uint8_t>(40 * 30 * 3, 128)}; }

// The tiny sidecar with `edit` applied.
Model modelWith(
    const SpatialMaps &maps,
    const std::function<void(nlohmann::json &)> &edit = [](nlohmann::json &) {}) {
  // The edit works on a parsed copy that is written out again, so the model reads the change the
  // way it reads any sidecar. Fill the maps before calling, because the outputs are taken here.
  auto document = nlohmann::json::parse(testsupport::tinyLumekMeta());
  edit(document);
  const std::string text = document.dump(-1);
  return Model(ModelAssets({{"spatial", std::make_shared<ScriptedSession>(maps.outputs())}},
                           test::bytesOf(text)));
}

// Passes only for a LumekError of this one case. A step that returns is recorded as a failure.
void expectPredictionFailed(const std::function<void()> &step) {
  try {
    step();
    ADD_FAILURE() << "succeeded";
  } catch (const LumekError &error) {
    EXPECT_EQ(error.errorCase(), LumekError::Case::predictionFailed);
  }
}

TEST(LumekLayoutTests, PetsAreGatedByTheirScene) {
  SpatialMaps maps;
  SpatialMaps::peak(maps.petHeat, 0, 10, 10, logit(0.8)); // a cat
  SpatialMaps::peak(maps.petHeat, 1, 30, 30, logit(0.8)); // a dog
  const double cat = probability(logit(0.8));
  struct Case {
    const char *name;
    ScoreMap scenes;
    std::optional<double> power;
    std::optional<double> catConfidence; // none: no cat reported
  };
  // The cat's confidence is multiplied by its scene score raised to the power, which is 1 if not
  // set: 0.25 to the power 0.5 halves it. A missing scene leaves it alone. A score of 0 at power 0
  // would give 1 by plain arithmetic, yet the cat is dropped, and so is a negative score.
  const Case cases[] = {
      {"no Cat scene", {{"Dog", 1.0}}, std::nullopt, cat},
      {"Cat at 0.09", {{"Cat", 0.09}}, std::nullopt, cat * 0.09},
      {"Cat at 0.25 to the power 0.5", {{"Cat", 0.25}}, 0.5, cat * 0.5},
      {"power 0 and a scene above 0", {{"Cat", 0.3}}, 0.0, cat},
      {"power 0 and a scene of exactly 0", {{"Cat", 0.0}}, 0.0, std::nullopt},
      {"a negative Cat scene", {{"Cat", -0.2}}, std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Model model = modelWith(maps, [&](nlohmann::json &d) {
      auto &pet = d["detection_postprocess"]["pet"];
      pet["threshold"] = 0.0; // only the gate decides
      if (c.power)
        pet["scene_gate_power"] = *c.power;
      else
        pet.erase("scene_gate_power");
    });
    const Details::Layout layout = model.layout(grey(), c.scenes);
    std::optional<double> found;
    for (const Detection &pet : layout.pets)
      if (pet.label == "cat")
        found = pet.confidence;
    ASSERT_EQ(found.has_value(), c.catConfidence.has_value());
    if (found) {
      EXPECT_NEAR(*found, *c.catConfidence, 1e-12);
    }
    // The dog has no scene in any case and keeps its confidence.
    const auto dog = std::find_if(layout.pets.begin(), layout.pets.end(),
                                  [](const Detection &d) { return d.label == "dog"; });
    ASSERT_NE(dog, layout.pets.end());
    EXPECT_NEAR(dog->confidence, cat, 1e-12);
  }
}

TEST(LumekLayoutTests, PeopleAtTheThresholdAreReported) {
  const float atLimit = logit(0.6);
  // The same float gives the threshold and the confidence, so the two doubles are equal and the
  // comparison is tested at the limit itself. The JSON library writes doubles so that they read
  // back unchanged.
  const double threshold = probability(atLimit);
  struct Case {
    const char *name;
    float heat;
    bool reported;
  };
  const Case cases[] = {
      {"at the threshold", atLimit, true},
      {"just below", logit(0.599), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SpatialMaps maps;
    SpatialMaps::peak(maps.personHeat, 0, 20, 20, c.heat);
    const Model model = modelWith(maps, [&](nlohmann::json &d) {
      d["detection_postprocess"]["person"]["threshold"] = threshold;
    });
    const auto people = model.layout(grey(), {}).people;
    ASSERT_EQ(people.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(people[0].label, "person");
      // Centre (20.5, 20.5) cells, 4 cells across.
      EXPECT_NEAR(people[0].box.x0, 18.5 / 48, 1e-6);
      EXPECT_NEAR(people[0].box.y1, 22.5 / 48, 1e-6);
    }
  }
}

TEST(LumekLayoutTests, OverlapsOfOneLabelAreSuppressed) {
  // Two people 3 cells wide whose centres are one cell apart: IoU 1/2 in exact arithmetic. The
  // limit is set to the IoU the decoder itself computes for them.
  SpatialMaps maps;
  maps.personSize.assign(2 * kCells, std::log(3.0f));
  SpatialMaps::peak(maps.personHeat, 0, 20, 10, logit(0.9));
  // Two columns away, since of two touching cells only the higher would be a peak.
  SpatialMaps::peak(maps.personHeat, 0, 20, 12, logit(0.8));
  // Moves the second centre to 12 - 0.5 = 11.5, one cell from the first at 10.5. The boxes span 9
  // to 12 and 10 to 13, so they share 2 × 3 = 6 of 9 + 9 - 6 = 12 cells.
  maps.personOffset[20 * kGrid + 12] = -0.5f;
  const auto candidates =
      Decode::boxes(maps.personHeat, maps.personSize, maps.personOffset, 1, kGrid, kGrid);
  ASSERT_EQ(candidates.size(), 2u);
  // The weaker box comes second, as candidates are ordered by confidence. The limit is computed
  // from the decoder's own corners because sizes pass through a float logarithm, so 0.5 itself
  // could land on either side.
  const auto &a = candidates[1];
  const auto &k = candidates[0];
  const double inter = std::max(0.0, std::min(a.x1, k.x1) - std::max(a.x0, k.x0)) *
                       std::max(0.0, std::min(a.y1, k.y1) - std::max(a.y0, k.y0));
  const double areaA = (a.x1 - a.x0) * (a.y1 - a.y0), areaK = (k.x1 - k.x0) * (k.y1 - k.y0);
  const double iou = inter / (areaA + areaK - inter);
  EXPECT_NEAR(iou, 0.5, 1e-6);

  const Model atLimit = modelWith(
      maps, [&](nlohmann::json &d) { d["detection_postprocess"]["person"]["nms_iou"] = iou; });
  const auto people = atLimit.layout(grey(), {}).people;
  ASSERT_EQ(people.size(), 1u);
  EXPECT_NEAR(people[0].confidence, 0.9, 1e-6);
  const Model above = modelWith(maps, [&](nlohmann::json &d) {
    // The next double above the IoU, the smallest limit at which both people stay.
    d["detection_postprocess"]["person"]["nms_iou"] = std::nextafter(iou, 1.0);
  });
  EXPECT_EQ(above.layout(grey(), {}).people.size(), 2u);

  // A cat and a dog at the same place both stay.
  SpatialMaps pets;
  SpatialMaps::peak(pets.petHeat, 0, 5, 5, logit(0.9));
  SpatialMaps::peak(pets.petHeat, 1, 5, 5, logit(0.7));
  const auto found = modelWith(pets).layout(grey(), {{"Cat", 1.0}, {"Dog", 1.0}}).pets;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].label, "cat");
  EXPECT_EQ(found[1].label, "dog");
  // Both classes read size and offset from the same cell, so the boxes match exactly and only the
  // label keeps them apart.
  EXPECT_EQ(found[0].box, found[1].box);
}

TEST(LumekLayoutTests, AttentionShotAndCrops) {
  const Model model = modelWith(SpatialMaps{});
  const Details::Layout layout = model.layout(grey(), {});
  EXPECT_EQ(layout.attention.width, 64);
  EXPECT_EQ(layout.attention.height, 64);
  ASSERT_EQ(layout.attention.values.size(), 4096u);
  for (float v : layout.attention.values)
    ASSERT_FLOAT_EQ(v, 1.0f / 4096);
  for (const char *shot : {"close_up", "medium", "wide"})
    EXPECT_DOUBLE_EQ(layout.shot.at(shot), 1.0 / 3);
  // Candidate order, raw scores.
  ASSERT_EQ(layout.crops.size(), 4u);
  EXPECT_EQ(layout.crops[0], (Crop{Box{0, 0, 1, 1}, 0.1f}));
  EXPECT_EQ(layout.crops[3], (Crop{Box{0.5, 0, 1, 1}, 0.2f}));
  EXPECT_TRUE(layout.people.empty());
  EXPECT_TRUE(layout.pets.empty());
}

TEST(LumekLayoutTests, OutputsThatBreakTheirRulesFail) {
  struct Case {
    const char *name;
    std::function<void(SpatialMaps &)> change;
  };
  const Case cases[] = {
      {"one crop candidate more than scores", [](SpatialMaps &m) { m.crops.pop_back(); }},
      {"a subject one short", [](SpatialMaps &m) { m.subject.pop_back(); }},
      {"a shot value too many", [](SpatialMaps &m) { m.shot.push_back(0); }},
      {"a person map one value short", [](SpatialMaps &m) { m.personHeat.pop_back(); }},
      {"a pet offset map one value short", [](SpatialMaps &m) { m.petOffset.pop_back(); }},
      {"a size of 1000",
       [](SpatialMaps &m) {
         // Sizes are used at peaks, so the cell needs one: e^1000 is infinite there. The NaN case
         // below has no peak and must fail too.
         SpatialMaps::peak(m.personHeat, 0, 3, 3, 2);
         m.personSize[3 * kGrid + 3] = 1000;
       }},
      {"a NaN in the pet sizes", [](SpatialMaps &m) { m.petSize[7] = std::nanf(""); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SpatialMaps maps;
    c.change(maps);
    // Flat outputs are used for every case, including those whose lengths are right, so the values
    // alone make those fail.
    auto session = std::make_shared<ScriptedSession>(maps.outputs(true));
    const Model model(
        ModelAssets({{"spatial", session}}, test::bytesOf(testsupport::tinyLumekMeta())));
    expectPredictionFailed([&] { model.layout(grey(), {}); });
  }
}

TEST(LumekLayoutTests, TheSceneGate) {
  // Label "dog" looks up the scene "Dog"; a lower-case entry is not found and the gate stays at 1.
  EXPECT_EQ(Model::sceneGate("dog", {{"Dog", 0.25}}, 0.5), 0.5);
  EXPECT_EQ(Model::sceneGate("dog", {{"dog", 0.25}}, 0.5), 1); // the scene name is capitalised
  EXPECT_EQ(Model::sceneGate("cat", {{"Cat", 0.3}}, std::nullopt), 0.3);
  // NaN stands for "do not report", as it fails any comparison with a threshold. The square of
  // -0.3 would be a harmless 0.09, so the sign is checked before the power is taken.
  EXPECT_TRUE(std::isnan(Model::sceneGate("cat", {{"Cat", -0.3}}, 2.0)));
  EXPECT_TRUE(std::isnan(Model::sceneGate("cat", {{"Cat", 0.0}}, 0.0)));
  // A score of 0 with a power above 0 is an ordinary result of 0, not NaN.
  EXPECT_EQ(Model::sceneGate("cat", {{"Cat", 0.0}}, 1.0), 0);
}

} // namespace
}  // namespace layout_tests
} // namespace vkl::lumek
