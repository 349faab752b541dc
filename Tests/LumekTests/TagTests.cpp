/*
 * Pins down the tag vocabulary and the way a tag behaves as a value. A tag is its id string, and
 * equality, hashing, order and JSON all have to follow from that string, whether or not the
 * vocabulary contains it.
 */
#include "Lumek/Tag.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace vkl::lumek {
namespace {

TEST(Tag, VocabularyIsSortedUniqueAndWellFormed) {
  const auto &all = Tag::vocabulary();
  // The exact size makes any added or removed tag show up here.
  ASSERT_EQ(all.size(), 611u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // Sorting alone would let equal neighbours through, so the set finds duplicates by its smaller
  // size.
  std::set<std::string> ids;
  for (const Tag &tag : all) {
    SCOPED_TRACE(tag.rawValue);
    ids.insert(tag.rawValue);
    EXPECT_GE(tag.rawValue.size(), 3u);
    EXPECT_LE(tag.rawValue.size(), 25u);
    EXPECT_TRUE(std::all_of(tag.rawValue.begin(), tag.rawValue.end(),
                            [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
  }
  EXPECT_EQ(ids.size(), all.size());
  EXPECT_EQ(all.front(), Tag("academic_dress"));
  EXPECT_EQ(all.back(), Tag("zoo"));
}

TEST(Tag, MemberNamesFollowTheIds) {
  struct Case {
    const Tag &constant;
    const char *id;
  };
  const Case cases[] = {
      {Tag::eyesClosed, "eyes_closed"},
      {Tag::blurry, "blurry"},
      {Tag::tShirt, "t_shirt"},
      {Tag::idCard, "id_card"},
      {Tag::blackAndWhite, "black_and_white"},
      {Tag::nsfwExplicit, "nsfw_explicit"},
      {Tag::waveNoun, "wave_noun"},
      {Tag::testOrDuplicateShot, "test_or_duplicate_shot"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.constant.rawValue, c.id);
  }
}

TEST(Tag, AnyStringMakesATagComparedByItsId) {
  const Tag made(std::string("eyes_closed"));
  EXPECT_EQ(made, Tag::eyesClosed);
  // Equal tags must hash alike, or the set below would keep both copies of the same id.
  EXPECT_EQ(std::hash<Tag>{}(made), std::hash<Tag>{}(Tag::eyesClosed));
  const Tag outside("not_in_vocabulary");
  EXPECT_EQ(outside.description(), "not_in_vocabulary");
  std::unordered_set<Tag> set{outside, Tag("not_in_vocabulary"), Tag::blurry};
  EXPECT_EQ(set.size(), 2u);
  // The ids part at the ninth character, where the underscore sorts before the letter a.
  EXPECT_LT(Tag::accidentDisaster, Tag::accidental);
  std::vector<Tag> sorted{Tag::accidental, Tag::accidentDisaster};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.front().rawValue, "accident_disaster");
}

TEST(Tag, JSONIsOneString) {
  EXPECT_EQ(nlohmann::json(Tag::waveNoun).dump(), "\"wave_noun\"");
  EXPECT_EQ(nlohmann::json::parse("\"xyz_tag\"").get<Tag>(), Tag("xyz_tag"));
  // An object with a rawValue member is refused as well; the bare string is the one accepted form.
  for (const char *text : {"1", "true", "null", "{\"rawValue\":\"cat\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(nlohmann::json::parse(text).get<Tag>(), nlohmann::json::exception);
  }
}

} // namespace
} // namespace vkl::lumek
