/*
 * Checks how catalog text is turned into a Manifest and back. Most decoding cases build a JSON
 * document, change one spot in it, dump it to text and hand that to Manifest::decode, so the
 * parser is exercised together with the schema rules. The rest look at what is derived from
 * decoded or hand-built models: enumeration fallbacks, whether a model ships, its group, the
 * encoder's output and the exit on a broken document. The cases share no mutable state, since each
 * one starts from a fresh fixture or Model.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VelkorCLI/Catalog/Manifest.hpp"

namespace vkl::catalog {
namespace {

using Json = nlohmann::ordered_json;

// A small valid document with one model; each case edits a copy of it.
Json fixture() {
  // Parsed anew on every call, so an edit in one case cannot leak into the next. Later tests rely
  // on details here: the platform tvos is the text expected to decode as Platform::other, and
  // swift must stay the first SDK.
  return Json::parse(R"({
    "schemaVersion": 1, "sdkVersion": "9.9.9",
    "org": {"name": "N", "site": "s", "github": "g", "hub": "h", "npmScope": "@n",
            "mavenGroup": "m"},
    "license": {"id": "L-1.0", "url": "u"},
    "models": [{
      "id": "sayla", "name": "Sayla", "tagline": "t", "summary": "s", "category": "c",
      "lifecycle": "stable", "visibility": "public", "home": "velkor-core",
      "sdks": {"swift": {"status": "live", "package": "Sayla", "platforms": ["apple", "tvos"]}},
      "weights": {"source": "hub", "repo": "velkor-labs/sayla", "url": "w", "revision": "v1",
                  "license": "L-1.0"},
      "runtime": ["coreml"],
      "variants": [{"id": "a", "default": true, "note": "n"}],
      "hub": {"tags": ["speech"], "pipelineTag": "automatic-speech-recognition",
              "libraryName": null},
      "languages": {"count": 2, "codes": ["de", "en"], "basis": "declared", "source": null},
      "demo": {"space": "x", "embed": null, "page": "p"}
    }]
  })");
}

// Returns a reference into doc, so it is valid only until doc is assigned again. The non-const
// operator[] creates keys that are missing, which is why removals in the cases use erase.
Json &model(Json &doc) { return doc["models"][0]; }

TEST(CatalogDecodingTests, RequiredAndOptionalKeysFollowTheSchema) {
  struct Case {
    const char *name;
    std::function<void(Json &)> edit;
    bool decodes;
  };
  // Null and missing are treated alike for optional fields such as home, languages or demo, while
  // a required field fails on both. A wrong type fails even where the field is optional: home may
  // be null, but not 3.
  const Case cases[] = {
      {"fixture as it is", [](Json &) {}, true},
      {"model without variants", [](Json &d) { model(d).erase("variants"); }, false},
      {"languages without basis", [](Json &d) { model(d)["languages"].erase("basis"); }, false},
      {"variant default null", [](Json &d) { model(d)["variants"][0]["default"] = nullptr; },
       false},
      {"variant default as a number", [](Json &d) { model(d)["variants"][0]["default"] = 1; },
       false},
      {"variant note null", [](Json &d) { model(d)["variants"][0]["note"] = nullptr; }, true},
      {"home null", [](Json &d) { model(d)["home"] = nullptr; }, true},
      {"home missing", [](Json &d) { model(d).erase("home"); }, true},
      {"home as a number", [](Json &d) { model(d)["home"] = 3; }, false},
      {"languages null", [](Json &d) { model(d)["languages"] = nullptr; }, true},
      {"languages missing", [](Json &d) { model(d).erase("languages"); }, true},
      {"demo null", [](Json &d) { model(d)["demo"] = nullptr; }, true},
      {"demo fields missing", [](Json &d) { model(d)["demo"] = Json::object(); }, true},
      {"pipeline tag null", [](Json &d) { model(d)["hub"]["pipelineTag"] = nullptr; }, true},
      {"pipeline tag missing", [](Json &d) { model(d)["hub"].erase("pipelineTag"); }, true},
      {"hub tags missing", [](Json &d) { model(d)["hub"].erase("tags"); }, false},
      {"empty hub tags", [](Json &d) { model(d)["hub"]["tags"] = Json::array(); }, true},
      {"unknown keys everywhere",
       [](Json &d) {
         // Two bare numbers in braces become a JSON array. One unknown key is placed at each of
         // several depths, with different value types, to show that decoding skips them whatever
         // they hold.
         d["extra"] = {1, 2};
         d["org"]["extra"] = true;
         model(d)["extra"] = "x";
         model(d)["weights"]["mirror"] = nullptr;
         model(d)["sdks"]["swift"]["extra"] = 1;
       },
       true},
      {"empty sdks", [](Json &d) { model(d)["sdks"] = Json::object(); }, true},
      {"sdk without status", [](Json &d) { model(d)["sdks"]["swift"].erase("status"); }, false},
      {"sdks as an array", [](Json &d) { model(d)["sdks"] = Json::array(); }, false},
      {"any sdk key",
       [](Json &d) {
         // Braces around a single pair that starts with a string make an object, here {"status":
         // "planned"}. Status is thus the only key an SDK entry needs.
         model(d)["sdks"]["rust"] = {{"status", "planned"}};
       },
       true},
      {"lifecycle as a number", [](Json &d) { model(d)["lifecycle"] = 1; }, false},
      {"runtime entry null",
       [](Json &d) {
         // The elements are not pairs, so this becomes the array ["coreml", null]. One null entry
         // is enough to refuse the document.
         model(d)["runtime"] = {"coreml", nullptr};
       },
       false},
      {"weights source missing", [](Json &d) { model(d)["weights"].erase("source"); }, false},
      {"weights with the source only",
       [](Json &d) {
         model(d)["weights"] = {{"source", "none"}};
       },
       true},
      {"schema version as a string", [](Json &d) { d["schemaVersion"] = "1"; }, false},
      {"schema version with a fraction", [](Json &d) { d["schemaVersion"] = 1.5; }, false},
      {"schema version written as 1.0", [](Json &d) { d["schemaVersion"] = 1.0; }, true},
      {"org site missing", [](Json &d) { d["org"].erase("site"); }, false},
      {"license null", [](Json &d) { d["license"] = nullptr; }, false},
      {"models missing", [](Json &d) { d.erase("models"); }, false},
      {"no models", [](Json &d) { d["models"] = Json::array(); }, true},
      {"model id missing", [](Json &d) { model(d).erase("id"); }, false},
      {"languages count as text", [](Json &d) { model(d)["languages"]["count"] = "2"; }, false},
      {"languages codes null", [](Json &d) { model(d)["languages"]["codes"] = nullptr; }, true},
      {"document is an array", [](Json &d) { d = Json::array(); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = fixture();
    c.edit(doc);
    // Dumping keeps the difference between number forms: 1.0 is written with its fraction and
    // still accepted as a whole number, while 1.5 is refused.
    const std::string text = doc.dump();
    if (c.decodes)
      EXPECT_NO_THROW(Manifest::decode(text));
    else
      EXPECT_THROW(Manifest::decode(text), ManifestDecodeError);
  }
  // Text that is cut off or empty is not JSON at all, yet must surface as the same error type as a
  // schema violation, so callers need a single catch.
  EXPECT_THROW(Manifest::decode("{\"schemaVersion\": 1,"), ManifestDecodeError);
  EXPECT_THROW(Manifest::decode(""), ManifestDecodeError);
}

// The message format is fixed: the path with array indexes in brackets, a colon, then the problem.
// Rewording it in the decoder breaks these comparisons.
TEST(CatalogDecodingTests, FailuresNameThePlaceAndTheProblem) {
  Json doc = fixture();
  model(doc)["variants"][0]["default"] = nullptr;
  try {
    Manifest::decode(doc.dump());
    // FAIL returns from the test at once, so the second half runs only if the first decode threw.
    FAIL() << "decoded";
  } catch (const ManifestDecodeError &error) {
    EXPECT_STREQ(error.what(), "models[0].variants[0].default: required value is null");
  }
  doc = fixture();
  model(doc)["hub"]["tags"] = "speech";
  try {
    Manifest::decode(doc.dump());
    FAIL() << "decoded";
  } catch (const ManifestDecodeError &error) {
    EXPECT_STREQ(error.what(), "models[0].hub.tags: expected an array, found a string");
  }
}

TEST(CatalogDecodingTests, UnknownEnumerationTextsBecomeOther) {
  Json doc = fixture();
  // Five texts in, five values out: an unknown one keeps its position as other instead of being
  // dropped. CoreML shows that matching respects case.
  model(doc)["runtime"] = {"coreml", "coreai", "onnx", "pure", "CoreML"};
  model(doc)["lifecycle"] = "closed-beta";
  model(doc)["visibility"] = "secret";
  model(doc)["weights"]["source"] = "torrent";
  model(doc)["sdks"]["swift"]["status"] = "Live";
  // The model is copied out because the Manifest is a temporary that is gone at the end of this
  // statement.
  const Model m = Manifest::decode(doc.dump()).models[0];
  EXPECT_EQ(m.runtime, (std::vector{Runtime::coreml, Runtime::other, Runtime::other, Runtime::pure,
                                    Runtime::other}));
  EXPECT_EQ(m.lifecycle, Lifecycle::closedBeta);
  EXPECT_EQ(m.visibility, Visibility::other);
  EXPECT_EQ(m.weights.source, WeightsSource::other);
  // The SDKs are held as a sequence of key and value pairs, so the entry is reached by position
  // and then by second.
  EXPECT_EQ(m.sdks[0].second.status, SDKStatus::other);
  EXPECT_EQ(m.sdks[0].second.platforms, (std::vector{Platform::apple, Platform::other}));

  struct Case {
    const char *text;
    Lifecycle lifecycle;
  };
  // The accepted text is the hyphenated closed-beta; the enumerator's own spelling closedBeta
  // falls through to other, as do a capital letter and empty text.
  const Case lifecycles[] = {{"stable", Lifecycle::stable},
                             {"beta", Lifecycle::beta},
                             {"experimental", Lifecycle::experimental},
                             {"deprecated", Lifecycle::deprecated},
                             {"other", Lifecycle::other},
                             {"closed-beta", Lifecycle::closedBeta},
                             {"closedBeta", Lifecycle::other},
                             {"Stable", Lifecycle::other},
                             {"", Lifecycle::other}};
  for (const Case &c : lifecycles) {
    SCOPED_TRACE(c.text);
    Json d = fixture();
    model(d)["lifecycle"] = c.text;
    EXPECT_EQ(Manifest::decode(d.dump()).models[0].lifecycle, c.lifecycle);
  }
}

TEST(CatalogDecodingTests, ShippingNeedsOneLiveSDK) {
  struct Case {
    const char *name;
    Json sdks;
    bool ships;
  };
  // A model ships as soon as one SDK has the status live. The key does not matter, and an unknown
  // status such as shipping counts as not live.
  const Case cases[] = {
      {"none at all", Json::object(), false},
      {"planned and none",
       {{"swift", {{"status", "planned"}}}, {"js", {{"status", "none"}}}},
       false},
      {"only an unknown status", {{"swift", {{"status", "shipping"}}}}, false},
      {"one live under any key",
       {{"swift", {{"status", "none"}}}, {"cobol", {{"status", "live"}}}},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = fixture();
    model(doc)["sdks"] = c.sdks;
    EXPECT_EQ(Manifest::decode(doc.dump()).models[0].ships(), c.ships);
  }
}

TEST(CatalogDecodingTests, GroupComesFromThePipelineTagThenTheTags) {
  struct Case {
    const char *name;
    std::optional<std::string> pipelineTag;
    std::vector<std::string> tags;
    Group group;
  };
  // A pipeline tag decides alone when present, even if empty; the tags are consulted only for
  // nullopt. Prefixes such as image- and depth- give vision, but audio- alone does not give audio:
  // audio-text-to-text lands in text. Among the tags, whole words are matched with case, and audio
  // words win over vision words whatever their order, so image followed by speech is audio.
  const Case cases[] = {
      {"image classification", "image-classification", {}, Group::vision},
      {"image feature extraction", "image-feature-extraction", {}, Group::vision},
      {"video prefix", "video-classification", {}, Group::vision},
      {"object detection prefix", "object-detection", {}, Group::vision},
      {"depth prefix", "depth-estimation", {}, Group::vision},
      {"text to speech", "text-to-speech", {}, Group::audio},
      {"voice activity", "voice-activity-detection", {}, Group::audio},
      {"audio to audio", "audio-to-audio", {}, Group::audio},
      {"audio prefix is not enough", "audio-text-to-text", {}, Group::text},
      {"text ranking", "text-ranking", {}, Group::text},
      {"token classification", "token-classification", {}, Group::text},
      {"other", "other", {}, Group::text},
      {"empty tag is a tag", "", {"speech"}, Group::text},
      {"capital Image", "Image-classification", {}, Group::text},
      {"pipeline tag beats the tags", "text-classification", {"audio", "image"}, Group::text},
      {"no tag: speech and image", std::nullopt, {"image", "speech"}, Group::audio},
      {"no tag: nsfw alone", std::nullopt, {"nsfw"}, Group::vision},
      {"no tag: face", std::nullopt, {"x", "face"}, Group::vision},
      {"no tag: empty list", std::nullopt, {}, Group::text},
      {"no tag: other words", std::nullopt, {"speeches", "Audio"}, Group::text},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly instead of decoded, as groupOf is expected to need just these two hub fields.
    Model m;
    m.hub.pipelineTag = c.pipelineTag;
    m.hub.tags = c.tags;
    EXPECT_EQ(groupOf(m), c.group);
  }
}

TEST(CatalogDecodingTests, GroupTextValues) {
  EXPECT_EQ(textValue(Group::audio), "audio");
  EXPECT_EQ(textValue(Group::text), "text");
  EXPECT_EQ(textValue(Group::vision), "vision");
  // Each group must survive the trip through its text, so a group added to allGroups needs both
  // directions.
  for (const Group g : allGroups)
    EXPECT_EQ(groupFromText(textValue(g)), g);
  EXPECT_EQ(groupFromText("Audio"), std::nullopt);
  EXPECT_EQ(groupFromText(""), std::nullopt);
}

TEST(CatalogDecodingTests, EncodingLeavesOutAbsentValuesAndReadsBack) {
  const Manifest &catalog = Manifest::shared();
  const std::string text = encode(catalog);
  // An unknown runtime is written as other and reads back as other, so equality holds although the
  // source text is not kept.
  EXPECT_EQ(Manifest::decode(text), catalog);
  // Searches the entire text, so a catalog description containing the letters null would fail here
  // too.
  EXPECT_EQ(text.find("null"), std::string::npos);
  const auto doc = Json::parse(text);
  // Positions are those of the shared catalog, so inserting a model ahead of these shifts them.
  // The document is const, and operator[] on a missing key is undefined there, hence contains.
  EXPECT_FALSE(doc["models"][6].contains("home")); // mirel
  EXPECT_EQ(doc["models"][1]["runtime"][1], "other");
  EXPECT_EQ(doc["models"][6]["lifecycle"], "closed-beta");
  EXPECT_EQ(doc["models"][6]["visibility"], "internal");
}

// GoogleTest runs suites whose names end in DeathTest before the others. The statement executes in
// a child process, and its standard error is matched against the pattern.
TEST(CatalogDecodingDeathTest, ABrokenEmbeddedDocumentStopsTheProcess) {
  Json doc = fixture();
  doc.erase("sdkVersion");
  EXPECT_DEATH(Manifest::decodeOrStop(doc.dump()),
               "embedded manifest did not decode: sdkVersion: required key is missing");
}

} // namespace
} // namespace vkl::catalog
