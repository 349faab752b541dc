/*
 * Pins the constants the Namora model declares and the behaviour of the Card value type. A
 * declaration is looked up either by an explicit deliverable or through the process-wide current
 * deliverable, and the expected SDK version differs between the two deliverables. Card is checked
 * for emptiness, equality and a JSON round trip in which a missing or mistyped field throws.
 */
#include "Namora/Card.hpp"
#include "Namora/NamoraModel.hpp"

#include <gtest/gtest.h>

namespace vkl {
namespace {

TEST(NamoraModelTests, DeclaresTheSnapshotFilesPerDeliverable) {
  const std::vector<std::string> files = {"model.safetensors",  "model.safetensors.index.json",
                                          "config.json",        "generation_config.json",
                                          "tokenizer.json",     "tokenizer_config.json",
                                          "chat_template.jinja"};
  struct Case {
    Deliverable deliverable;
    const char *sdkVersion;
  };
  for (const auto &c : {Case{Deliverable::velkor, "4.1.0"}, Case{Deliverable::worker, "4.3.0"}}) {
    SCOPED_TRACE(c.sdkVersion);
    const NamoraModel &model = NamoraModel::forDeliverable(c.deliverable);
    EXPECT_EQ(model.deliverable(), c.deliverable);
    EXPECT_EQ(model.id(), "namora");
    EXPECT_EQ(model.product(), "Namora");
    EXPECT_EQ(model.revision(), "v0.1.0");
    EXPECT_EQ(model.sdkVersion(), c.sdkVersion);
    EXPECT_EQ(model.repo(), "velkor-labs/namora");
    EXPECT_EQ(model.summary(),
              "On-device titles and descriptions: a short factual title and a one- to "
              "two-sentence description for any passage of text.");
    const auto declared = model.files();
    ASSERT_EQ(declared.size(), 1u);
    EXPECT_EQ(declared.at(ModelPlatform::apple), files);
    EXPECT_TRUE(model.runtimeFiles().empty());
    const OSFloor floor = model.osFloor();
    EXPECT_EQ((std::vector<std::int64_t>{floor.iOS, floor.macOS, floor.tvOS, floor.visionOS,
                                         floor.watchOS}),
              (std::vector<std::int64_t>{17, 14, 17, 1, 11}));
    // The platform map holds apple alone, yet artifactFor must still name the weights file for
    // platforms without an entry.
    for (const auto platform : {ModelPlatform::apple, ModelPlatform::android, ModelPlatform::linux,
                                ModelPlatform::windows, ModelPlatform::web})
      EXPECT_EQ(model.artifactFor(platform), "model.safetensors");
  }
}

TEST(NamoraModelTests, TheSharedDeclarationFollowsTheProcessDeliverable) {
  const Deliverable before = currentDeliverable();
  setCurrentDeliverable(Deliverable::worker);
  EXPECT_EQ(NamoraModel::shared().sdkVersion(), "4.3.0");
  setCurrentDeliverable(Deliverable::velkor);
  EXPECT_EQ(NamoraModel::shared().sdkVersion(), "4.1.0");
  // The current deliverable is process-wide, so the earlier value is put back; otherwise later
  // tests in the same process would run as velkor.
  setCurrentDeliverable(before);
}

TEST(NamoraModelTests, CardsAreEmptyOnlyWithoutBothTexts) {
  EXPECT_TRUE((Card{"", ""}).isEmpty());
  EXPECT_FALSE((Card{"t", ""}).isEmpty());
  // One non-empty text is enough, so a reply with only a description still counts as a card.
  EXPECT_FALSE((Card{"", "d"}).isEmpty());
  EXPECT_EQ((Card{"a", "b"}), (Card{"a", "b"}));
  EXPECT_NE((Card{"a", "b"}), (Card{"a", "c"}));
}

TEST(NamoraModelTests, CardsReadBackFromTheirJSON) {
  const Card card{"Grüße vom Fluss", "Ein \"Fischer\" erzählt."};
  const nlohmann::json json = card;
  // Comparing with a whole object also shows that no field beyond these two is written.
  EXPECT_EQ(json, (nlohmann::json{{"title", "Grüße vom Fluss"},
                                  {"description", "Ein \"Fischer\" erzählt."}}));
  EXPECT_EQ(json.get<Card>(), card);
  struct Case {
    const char *name;
    const char *text;
  };
  const Case broken[] = {
      {"no description", R"({"title": "t"})"},
      {"no title", R"({"description": "d"})"},
      {"a number", R"({"title": 1, "description": "d"})"},
      {"null", R"({"title": "t", "description": null})"},
      {"not an object", R"(["t", "d"])"},
  };
  for (const auto &c : broken) {
    SCOPED_TRACE(c.name);
    // The texts are valid JSON, so the throw comes from the conversion to Card. The library's
    // missing-key and wrong-type errors both derive from json::exception, which lets one check
    // cover the whole table.
    EXPECT_THROW(nlohmann::json::parse(c.text).get<Card>(), nlohmann::json::exception);
  }
}

} // namespace
} // namespace vkl
