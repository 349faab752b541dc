/*
 * Pins down the registry of step types: their order, ports, settings, flags and lookup by name.
 * Steps::find hands out pointers into the list that Steps::all returns, so the tests compare
 * addresses as well as contents. Expected values are written out in full, which means that a
 * change to a step type has to be repeated here on purpose. The last tests leave the plain data
 * and check that a step's run refuses an empty context and that an index with a repeated name ends
 * the process.
 */
#include "VelkorFlows/Steps.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace vkl::flows;

namespace {

// Keeps the registry's order, so that one comparison shows a missing, an added or a moved type.
std::vector<std::string> types() {
  std::vector<std::string> names;
  for (const StepDef &def : Steps::all())
    names.push_back(def.type);
  return names;
}

} // namespace

TEST(StepsTests, RegistryHoldsTheGroupsInOrder) {
  const std::vector<std::string> expected = {
      "text",     "textlist", "audio",    "image",  "photos", "files",    "watch",
      "sayla",    "dorvik",   "sonvel",   "tonkel", "glosk",  "blotti",   "tagora",
      "pikto",    "hesko",    "captions", "snippa", "lumek",  "guardel",  "duplicates",
      "readtext", "if",       "merge",    "list",   "best",   "template", "join",
      "convert",  "view",     "table",    "folder", "rename", "copy"};
  EXPECT_EQ(types(), expected);
  // An index by name holds a repeated name just once, so equal sizes show that all 34 names are
  // distinct.
  EXPECT_EQ(Steps::byType().size(), expected.size());
  EXPECT_EQ(Steps::byType().count("note"), 0u);
  // The comparator belongs to the set's type, so the expected set has to name std::less<> too, or
  // the two could not be compared. "note" is a name to pass over, not a step, which is why the
  // index lacks it.
  EXPECT_EQ(Steps::ignored(), (std::set<std::string, std::less<>>{"note"}));
  for (const StepDef &def : Steps::all()) {
    SCOPED_TRACE(def.type);
    // Comparing addresses proves that find returns the registry's own entry and not a copy.
    EXPECT_EQ(Steps::find(def.type), &def);
    EXPECT_EQ(def.summary.back(), '.');
    EXPECT_FALSE(def.unavailable);
  }
  // A misspelt name gives null, not the nearest match and not an exception.
  EXPECT_EQ(Steps::find("sumarize"), nullptr);
}

TEST(StepsTests, CategoriesModelsAndFlags) {
  struct Case {
    const char *type;
    StepCategory category;
    std::optional<std::string> model;
    bool noMap;
  };
  // Category and model are independent: "duplicates" is a logic step and still names the model
  // "lumek", while "captions" is a logic step without one.
  const Case cases[] = {
      {"text", StepCategory::input, std::nullopt, false},
      {"watch", StepCategory::input, std::nullopt, false},
      {"sayla", StepCategory::model, "sayla", false},
      {"blotti", StepCategory::model, "blotti", true},
      {"captions", StepCategory::logic, std::nullopt, false},
      {"snippa", StepCategory::model, "snippa", false},
      {"duplicates", StepCategory::logic, "lumek", true},
      {"readtext", StepCategory::logic, std::nullopt, false},
      {"convert", StepCategory::logic, std::nullopt, false},
      {"merge", StepCategory::logic, std::nullopt, true},
      {"view", StepCategory::output, std::nullopt, true},
      {"copy", StepCategory::output, std::nullopt, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    const StepDef *def = Steps::find(c.type);
    // Ends the test before a null pointer would be read below.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->category, c.category);
    EXPECT_EQ(def->model, c.model);
    EXPECT_EQ(def->noMap, c.noMap);
  }
  std::vector<std::string> anyInput;
  for (const StepDef &def : Steps::all())
    if (def.anyInput)
      anyInput.push_back(def.type);
  // Comparing the whole list also catches a second type that gains the flag.
  EXPECT_EQ(anyInput, std::vector<std::string>{"merge"});
  // Input steps take nothing from other steps.
  for (const StepDef &def : Steps::all()) {
    if (def.category == StepCategory::input) {
      EXPECT_TRUE(def.inputs.empty()) << def.type;
    }
  }
}

TEST(StepsTests, PortsKeepTheirOrderAndFlags) {
  const StepDef &dorvik = *Steps::find("dorvik");
  // The size has to hold before inputs[1] may be read, hence ASSERT and not EXPECT.
  ASSERT_EQ(dorvik.inputs.size(), 2u);
  EXPECT_EQ(dorvik.inputs[1], (Port{"words", PortType::any, true, true, false}));
  std::vector<std::string> outputs;
  for (const Port &port : dorvik.outputs)
    outputs.push_back(port.id);
  EXPECT_EQ(outputs, (std::vector<std::string>{"text", "turns", "speakers", "lines", "paragraphs",
                                               "speaker"}));
  EXPECT_TRUE(dorvik.output("turns")->each);
  EXPECT_FALSE(dorvik.output("speakers")->each);

  const StepDef &lumek = *Steps::find("lumek");
  // The count and the two ends pin the list down without spelling out all 21 names.
  ASSERT_EQ(lumek.outputs.size(), 21u);
  EXPECT_EQ(lumek.outputs.front().id, "subject");
  EXPECT_EQ(lumek.outputs.back().id, "detail");
  EXPECT_EQ(lumek.output("eyesOpen")->type, PortType::any);

  const StepDef &tmpl = *Steps::find("template");
  ASSERT_EQ(tmpl.inputs.size(), 3u);
  for (const Port &port : tmpl.inputs)
    EXPECT_TRUE(port.optional && port.type == PortType::any) << port.id;

  EXPECT_EQ(Steps::find("duplicates")->input("photos")->list, true);
  EXPECT_EQ(Steps::find("rename")->input("a")->optional, true);
  EXPECT_EQ(Steps::find("copy")->outputs.size(), 0u);
  // Only inputs are searched here: the text step's port "text" is an output, so the answer is
  // null.
  EXPECT_EQ(Steps::find("text")->input("text"), nullptr);
  // Port ids are unique among one type's inputs and among its outputs.
  for (const StepDef &def : Steps::all())
    for (const auto *ports : {&def.inputs, &def.outputs}) {
      // A new set for each list lets an input and an output share an id, as "text" does on
      // "blotti".
      std::set<std::string> ids;
      for (const Port &port : *ports)
        EXPECT_TRUE(ids.insert(port.id).second) << def.type << " " << port.id;
    }
}

TEST(StepsTests, DefaultsAsTheTypesDeclareThem) {
  struct Case {
    const char *type;
    const char *setting;
    Param value;
  };
  // Param() is a setting that is declared but has no value, which differs from Param("") with its
  // empty text.
  const Case cases[] = {
      {"text", "text", Param("")},
      {"textlist", "items", Param(Param::Array{})},
      {"audio", "file", Param()},
      {"if", "op", Param("equals")},
      {"list", "n", Param(0)},
      {"blotti", "confidence", Param(0.6)},
      {"tagora", "limit", Param(3)},
      {"guardel", "threshold", Param(0.5)},
      {"readtext", "fast", Param(false)},
      {"folder", "auto", Param(true)},
      {"folder", "name", Param("result")},
      {"rename", "pattern", Param("{{date}}-{{n}}")},
      {"join", "separator", Param("newline")},
      {"template", "template", Param("{{a}}")},
      {"lumek", "fields", Param()},
      {"snippa", "count", Param()},
      {"snippa", "quality", Param("high")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.setting);
    const Param *value = Steps::find(c.type)->setting(c.setting);
    // Null means that the type doesn't declare the setting. One declared without a value, such as
    // "fields" of "lumek", still gives a pointer, to an empty Param.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, c.value);
  }
  std::vector<std::string> snippa;
  for (const auto &[name, value] : Steps::find("snippa")->defaults)
    snippa.push_back(name);
  // The order is not alphabetical ("count" stands before "captions"), so the defaults must stay a
  // sequence and not become a sorted map.
  EXPECT_EQ(snippa,
            (std::vector<std::string>{"count", "captions", "position", "align", "font", "size",
                                      "weight", "color", "style", "quality", "lines", "words"}));
  for (const char *type : {"sayla", "captions", "merge", "best", "duplicates", "view"})
    EXPECT_TRUE(Steps::find(type)->defaults.empty()) << type;
  // "file" is a setting of "audio"; a lookup doesn't reach into other types.
  EXPECT_EQ(Steps::find("text")->setting("file"), nullptr);
}

TEST(StepsTests, RawValuesRoundTrip) {
  for (const PortType type : {PortType::text, PortType::audio, PortType::image, PortType::any})
    EXPECT_EQ(portTypeFrom(textValue(type)), type);
  for (const StepCategory category :
       {StepCategory::input, StepCategory::model, StepCategory::logic, StepCategory::output})
    EXPECT_EQ(stepCategoryFrom(textValue(category)), category);
  // The round trips above would also pass if a word changed in both directions, so some words are
  // fixed literally.
  EXPECT_EQ(textValue(PortType::any), "any");
  EXPECT_EQ(textValue(StepCategory::output), "output");
  EXPECT_EQ(nlohmann::json(PortType::image), "image");
  // Matching is case-sensitive, and an unknown word gives no value instead of a default.
  EXPECT_EQ(portTypeFrom("Text"), std::nullopt);
  EXPECT_EQ(stepCategoryFrom(""), std::nullopt);
}

TEST(StepsTests, TheLastTypesToBeBuiltRunTheirOwnWork) {
  // Every type has its run attached now; the photo group came last.
  try {
    Steps::find("lumek")->run(StepRun{});
    // Reached only if run returns normally. The catch then checks the wording too, since a
    // StepError could also stand for another refusal.
    FAIL() << "lumek ran without a run";
  } catch (const StepError &error) {
    EXPECT_EQ(error.description(), "the step has no run context.");
  }
}

TEST(StepsDeathTest, RepeatedTypeNameStopsTheProgram) {
  std::vector<StepDef> defs(2);
  defs[0].type = defs[1].type = "twice";
  // The call runs in a child process, so its end doesn't stop the test and defs stays as it was
  // here.
  EXPECT_DEATH(Steps::index(defs), "");
  // With the names apart the same two entries are accepted, which shows that the repeated name
  // alone caused the stop.
  defs[1].type = "once";
  EXPECT_EQ(Steps::index(defs).size(), 2u);
}
