/*
 * Feeds model replies to the static Namoras::parse and compares the resulting title and
 * description, then pins the stored prompt text. No model, tokenizer or folder is needed, since
 * both are static members.
 */
#include "Namora/Namoras.hpp"

#include <gtest/gtest.h>

namespace vkl {
namespace {

TEST(NamorasParseTests, ReadsTheLabelsOfAReply) {
  struct Case {
    const char *name;
    std::string reply;
    Card card;
  };
  // Unlabelled text is only a fallback for the title. In "Intro\nTITLE: t" the label replaces
  // "Intro", while in "TITLE:\nThe river" the empty label leaves room for the next line. A second
  // unlabelled line is dropped and never becomes the description. DESC and DESCRIPTION fill the
  // same field, so the later of the two wins.
  const Case cases[] = {
      {"title and description",
       "TITLE: The river\nDESCRIPTION: A fisherman talks.",
       {"The river", "A fisherman talks."}},
      {"labels in any case, text kept in its own case",
       "title: The River\ndEsCrIpTiOn: A Fisherman Talks.",
       {"The River", "A Fisherman Talks."}},
      {"a space before the colon is no label",
       "TITLE : The river\nDESCRIPTION: d",
       {"TITLE : The river", "d"}},
      {"two unlabelled lines", "First line\nSecond line", {"First line", ""}},
      {"a bare title label, then an unlabelled line", "TITLE:\nThe river", {"The river", ""}},
      {"a later title wins", "TITLE: one\nTITLE: two", {"two", ""}},
      {"a later description wins", "DESC: short\nDESCRIPTION: long", {"", "long"}},
      {"the short description label", "TITLE: t\nDESC: d", {"t", "d"}},
      {"spaces around labels and texts removed",
       "   TITLE:    The river   \n\tDESCRIPTION:\t d \t",
       {"The river", "d"}},
      {"unicode space separators removed", "\xE3\x80\x80TITLE:\xC2\xA0T\xE2\x80\x83", {"T", ""}},
      {"empty lines skipped", "\n\n\nTITLE: t\n\n\nDESCRIPTION: d\n\n", {"t", "d"}},
      {"an empty reply", "", {"", ""}},
      {"blank lines only", "  \n\t\n \n", {"", ""}},
      {"no description line", "TITLE: only a title", {"only a title", ""}},
      {"an unlabelled line after the title is ignored", "TITLE: t\nsomething else", {"t", ""}},
      {"an unlabelled line before the title label", "Intro\nTITLE: t", {"t", ""}},
      {"nothing is shortened or cleaned",
       "TITLE: \"**Quoted** 🎉 #tag\"\nDESCRIPTION: " + std::string(500, 'x'),
       {"\"**Quoted** 🎉 #tag\"", std::string(500, 'x')}},
      {"carriage returns are not trimmed", "TITLE: t\r\nDESCRIPTION: d\r", {"t\r", "d\r"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Card card = Namoras::parse(c.reply);
    EXPECT_EQ(card.title, c.card.title);
    EXPECT_EQ(card.description, c.card.description);
  }
  // A reply of blank lines must give a card that callers can recognise through isEmpty.
  EXPECT_TRUE(Namoras::parse("\n \n").isEmpty());
}

TEST(NamorasParseTests, ThePromptIsTheStoredInstruction) {
  EXPECT_EQ(Namoras::prompt.size(), 217u);
  // The tail is 17 characters: two line breaks, the 8 of "PASSAGE:", one line break and the 6 of
  // "{clip}".
  EXPECT_EQ(Namoras::prompt.substr(Namoras::prompt.size() - 17), "\n\nPASSAGE:\n{clip}");
  // The sentences join without a space in the stored text. The exact wording is what the model
  // receives, so a tidied prompt fails here.
  EXPECT_NE(Namoras::prompt.find("passage.Be specific"), std::string_view::npos);
  EXPECT_NE(Namoras::prompt.find("hype.Write in"), std::string_view::npos);
}

} // namespace
} // namespace vkl
