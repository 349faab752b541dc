/*
 * Checks how OutputSteps::align turns rows of cells into lines of text. One table pairs each input
 * with its exact expected lines and a single loop runs it, so a new layout rule needs just a new
 * entry.
 */
#include "VelkorFlows/OutputSteps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vkl::flows;

namespace {

TEST(OutputStepsTests, AlignPadsEachColumnToItsWidestCell) {
  using Rows = std::vector<std::vector<std::string>>;
  using Lines = std::vector<std::string>;
  struct Case {
    const char *name;
    Rows rows;
    Lines lines;
  };
  // A column starts two blanks after the widest cell of the column before it: "longer name" takes
  // 11, so "name" is followed by 9 blanks, 4 + 9 = 13. Width counts display columns, not bytes,
  // and blanks at the end of a line are dropped.
  const Case cases[] = {
      {"no rows", {}, {}},
      {"two columns",
       {{"name", "n"}, {"longer name", "10"}},
       {"name         n", "longer name  10"}},
      {"the last cell is not padded",
       {{"a", "x", "short"}, {"bb", "yy", "a longer last cell"}},
       {"a   x   short", "bb  yy  a longer last cell"}},
      {"an empty last cell leaves no blanks",
       {{"audio", "audio", ""}, {"hesko", "hesko", "audio from audio.audio"}},
       {"audio  audio", "hesko  hesko  audio from audio.audio"}},
      {"a shorter row ends after its last cell",
       {{"a", "b", "c"}, {"long"}},
       {"a     b  c", "long"}},
      {"wide characters take two columns",
       {{"\xE6\x97\xA5\xE6\x9C\xAC", "x"}, {"abc", "y"}, {"\xF0\x9F\x98\x80", "z"}},
       {"\xE6\x97\xA5\xE6\x9C\xAC  x", "abc   y", "\xF0\x9F\x98\x80    z"}},
      {"an empty middle column still spaces", {{"a", "", "b"}}, {"a    b"}},
      {"a carriage return and line feed make one character",
       {{"a\r\nb", "x"}, {"abcd", "y"}, {"e\xCC\x81\r\r", "z"}},
       {"a\r\nb   x", "abcd  y", "e\xCC\x81\r\r   z"}},
      {"blanks ending a cell are trimmed at the end", {{"a", "b  "}}, {"a  b"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutputSteps::align(c.rows), c.lines);
  }
}

} // namespace
