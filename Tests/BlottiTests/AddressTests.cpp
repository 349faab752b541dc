/*
 * Tests the address steps of the redaction pipeline without running a model: spans a model could
 * supply are built by hand from substrings, passed to a step, and the result is compared as pairs
 * of label and text. A step takes the text and the spans so far and returns a new list in text
 * order, so steps can be chained, as the first test does with streets and then state codes.
 */
#include "Blotti/Pipeline.hpp"

#include <gtest/gtest.h>

namespace vkl {
namespace {

using Labelled = std::vector<std::pair<std::string, std::string>>;

Labelled labelled(const UTF16Text &t, const std::vector<Span> &spans) {
  Labelled out;
  for (const auto &s : spans)
    out.emplace_back(s.label, t.slice(s.start, s.end));
  return out;
}

// Takes the first occurrence of part, so an earlier match elsewhere in the text would be picked
// instead. A missing part fails the test without stopping it and gives an empty span.
Span over(const UTF16Text &t, const std::string &part, const std::string &label) {
  auto r = t.find(part, 0);
  EXPECT_TRUE(r) << part;
  return r ? Span{r->first, r->second, label, 1.0} : Span{};
}

TEST(AddressTests, UsStreetAndStateCodes) {
  UTF16Text t("I live at 1600 Pennsylvania Avenue, Washington, DC 20500");
  // The spans go in out of text order, and "600" covers just the end of "1600". The result is in
  // order, and the number is widened to all its digits.
  auto streets = Pipeline::redactUsStreet(
      t, {over(t, "Pennsylvania", "STREET_NAME"), over(t, "600", "BUILDING_NUMBER")});
  EXPECT_EQ(labelled(t, streets),
            (Labelled{{"BUILDING_NUMBER", "1600"}, {"STREET_NAME", "Pennsylvania Avenue"}}));
  auto states = Pipeline::attachStateCodes(t, streets);
  EXPECT_EQ(labelled(t, states), (Labelled{{"BUILDING_NUMBER", "1600"},
                                           {"STREET_NAME", "Pennsylvania Avenue"},
                                           {"STATE", "DC"},
                                           {"ZIP_CODE", "20500"}}));
  // A model span that runs past the matched stretch keeps its outside part.
  UTF16Text longer("at 12 Main Street Springfield today");
  // The matched stretch is "12 Main Street"; the model's extra " Springfield" is joined to the
  // street name instead of being lost.
  auto cut = Pipeline::redactUsStreet(longer, {over(longer, "Street Springfield", "STREET_NAME")});
  EXPECT_EQ(labelled(longer, cut),
            (Labelled{{"BUILDING_NUMBER", "12"}, {"STREET_NAME", "Main Street Springfield"}}));
  // With no model span to help, a lower-case street name is not matched.
  UTF16Text lower("12 main street");
  EXPECT_TRUE(Pipeline::redactUsStreet(lower, {}).empty());
  // One model span across two addresses keeps its parts between and after them (joined to the
  // street names they touch).
  UTF16Text two("from 12 Main Street via Elm to 34 Oak Road and on");
  Span across = over(two, "Main Street via Elm to 34 Oak Road and", "STREET_NAME");
  EXPECT_EQ(labelled(two, Pipeline::redactUsStreet(two, {across})),
            (Labelled{{"BUILDING_NUMBER", "12"},
                      {"STREET_NAME", "Main Street via Elm to "},
                      {"BUILDING_NUMBER", "34"},
                      {"STREET_NAME", "Oak Road and"}}));
}

TEST(AddressTests, StateCodesNeedAKnownUpperCaseCode) {
  struct Case {
    const char *text;
    Labelled added;
  };
  // XX and FR are no US state codes and fr is lower case as well, so the digits after them are
  // left alone too. The longer ZIP form with a hyphen is kept whole.
  const Case cases[] = {
      {"Springfield, XX 62704", {}},
      {"Paris FR 75001", {}},
      {"Lyon, fr 69001", {}},
      {"Austin, TX 78701-1234", {{"STATE", "TX"}, {"ZIP_CODE", "78701-1234"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    UTF16Text t(c.text);
    EXPECT_EQ(labelled(t, Pipeline::attachStateCodes(t, {})), c.added);
  }
  UTF16Text chicago("Chicago, IL 60601");
  // A STATE span already on the code is not doubled, and the ZIP code after it is still added.
  EXPECT_EQ(labelled(chicago, Pipeline::attachStateCodes(chicago, {over(chicago, "IL", "STATE")})),
            (Labelled{{"STATE", "IL"}, {"ZIP_CODE", "60601"}}));
}

TEST(AddressTests, SecondaryAddresses) {
  struct Case {
    const char *text;
    std::string unit;
  };
  // Case is ignored, a dot or # may stand before the number, and the full stop after 210 stays
  // outside the span.
  const Case cases[] = {
      {"flat Apt 4B here", "Apt 4B"},
      {"at Suite #210.", "Suite #210"},
      {"in unit 12 now", "unit 12"},
      {"APT. 3", "APT. 3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    UTF16Text t(c.text);
    EXPECT_EQ(labelled(t, Pipeline::redactSecondaryAddress(t, {})),
              (Labelled{{"SECONDARY_ADDRESS", c.unit}}));
  }
  UTF16Text unit("in unit 12 now");
  // The building number lies inside the match, so the wider unit replaces it.
  EXPECT_EQ(
      labelled(unit, Pipeline::redactSecondaryAddress(unit, {over(unit, "12", "BUILDING_NUMBER")})),
      (Labelled{{"SECONDARY_ADDRESS", "unit 12"}}));
  UTF16Text units("Apt 4B and Suite 210 share a wall");
  // The model span overlaps both matches and bridges the gap between them, so all three merge into
  // one.
  EXPECT_EQ(labelled(units, Pipeline::redactSecondaryAddress(
                                units, {over(units, "4B and Suite", "SECONDARY_ADDRESS")})),
            (Labelled{{"SECONDARY_ADDRESS", "Apt 4B and Suite 210"}}));
}

TEST(AddressTests, BuildingNumbersBesideStreets) {
  UTF16Text after("Main Street, 12");
  EXPECT_EQ(labelled(after, Pipeline::attachBuildingNumbers(
                                after, {over(after, "Main Street", "STREET_NAME")})),
            (Labelled{{"STREET_NAME", "Main Street"}, {"BUILDING_NUMBER", "12"}}));
  UTF16Text before("42 Main Street");
  EXPECT_EQ(labelled(before, Pipeline::attachBuildingNumbers(
                                 before, {over(before, "Main Street", "STREET_NAME")})),
            (Labelled{{"BUILDING_NUMBER", "42"}, {"STREET_NAME", "Main Street"}}));
  // The same number and street as before, but the gap is too wide for them to belong together.
  UTF16Text far("42        Main Street");
  EXPECT_EQ(labelled(far, Pipeline::attachBuildingNumbers(
                              far, {over(far, "Main Street", "STREET_NAME")})),
            (Labelled{{"STREET_NAME", "Main Street"}}));
  UTF16Text taken("Main Street 12");
  EXPECT_EQ(labelled(taken, Pipeline::attachBuildingNumbers(
                                taken, {over(taken, "Main Street", "STREET_NAME"),
                                        over(taken, "12", "ZIP_CODE")})),
            (Labelled{{"STREET_NAME", "Main Street"}, {"ZIP_CODE", "12"}}))
      << "an occupied range is not taken";
}

} // namespace
} // namespace vkl
