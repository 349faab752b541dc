// Colours, themes, width, wrapping, durations, the spinner and the program's name.

#include "ProcessCapture.hpp"

#include "PlatformSupport/TemporaryFile.hpp"
#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/FirstLoad.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorCLI/Terminal/Invocation.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vkl::test {
namespace {

// Checks the text and values the terminal layer produces, mostly through tables of cases whose
// label is traced when a row fails. Some functions are called directly; others depend on
// environment variables, set for one case by ScopedEnvironment, or on a standard stream that
// Redirect swaps for a terminal, pipe or file. Both change the whole process, so a case puts them
// in place before the call under test and ends the redirect before checking the result. Progress
// is covered twice: as real output on a captured stderr, and through frameText, which builds one
// frame for a chosen time and width.
TEST(TerminalTests, ColorsReadFromHex) {
  struct Case {
    const char *text;
    Color color;
  };
  // Number signs are dropped from both ends and the rest is read as one hexadecimal number, whose
  // lowest byte is blue: "+10" is 16, so only blue is set. Text that is no number gives black, and
  // so does "1FFFFFFFF", which needs 33 bits.
  const Case cases[] = {
      {"#0E1113", {14, 17, 19}}, {"0e1113", {14, 17, 19}}, {"##FFFFFF#", {255, 255, 255}},
      {"+10", {0, 0, 16}},       {"", {0, 0, 0}},          {"#GG0000", {0, 0, 0}},
      {"1FFFFFFFF", {0, 0, 0}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Color::hex(c.text), c.color);
  }
  EXPECT_EQ(Color::teal, (Color{195, 211, 206}));
}

TEST(TerminalTests, ThemeComesFromVelkorThemeThenColorfgbg) {
  struct Case {
    const char *name;
    std::optional<std::string> velkorTheme;
    std::optional<std::string> colorfgb;
    Theme theme;
  };
  // The background is the last piece of COLORFGB that is not empty, so "0;15;" still reads as 15.
  // Backgrounds 7 and 15 are light, 0 is dark, and a value without a number leaves the dark
  // default. An unknown VELKOR_THEME counts as unset instead of forcing the default.
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, Theme::dark},
      {"capitals", "LIGHT", std::nullopt, Theme::light},
      {"dark over a light COLORFGB", "dark", "0;15", Theme::dark},
      {"unknown falls through", "blue", "0;15", Theme::light},
      {"light background 7", std::nullopt, "0;7", Theme::light},
      {"dark background", std::nullopt, "15;0", Theme::dark},
      {"empty pieces dropped", std::nullopt, "0;15;", Theme::light},
      {"default", std::nullopt, "default", Theme::dark},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment theme("VELKOR_THEME", c.velkorTheme);
    ScopedEnvironment fgbg("COLORFGB", c.colorfgb);
    EXPECT_EQ(detectTheme(), c.theme);
  }
}

TEST(TerminalTests, PaletteIsOnOnlyForATerminalWithoutOptOuts) {
  struct Case {
    const char *name;
    Redirect::To stdoutTo;
    bool noColor;
    bool json;
    // Unset and empty are different cases here: NO_COLOR turns colour off by being present, even
    // with an empty value.
    std::optional<std::string> noColorVariable;
    bool enabled;
  };
  const Case cases[] = {
      {"terminal", Redirect::To::terminal, false, false, std::nullopt, true},
      {"pipe", Redirect::To::pipe, false, false, std::nullopt, false},
      {"--no-color", Redirect::To::terminal, true, false, std::nullopt, false},
      {"--json", Redirect::To::terminal, false, true, std::nullopt, false},
      {"NO_COLOR empty", Redirect::To::terminal, false, false, "", false},
      {"NO_COLOR set", Redirect::To::terminal, false, false, "1", false},
  };
  // Light is not the default, so a dark result below can only come from an opt-out and not from a
  // detection that found nothing.
  ScopedEnvironment theme("VELKOR_THEME", "light");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment noColor("NO_COLOR", c.noColorVariable);
    // The palette depends on what stdout is at the moment of resolve, so the redirect surrounds
    // that call. It ends before the checks, or a failure message would go into the capture.
    Redirect out(1, c.stdoutTo);
    const Palette palette = Palette::resolve(c.noColor, c.json);
    out.finish();
    EXPECT_EQ(palette.enabled, c.enabled);
    // An opt-out reads dark; a pipe keeps the detected theme with colour off.
    const bool optedOut = c.noColor || c.json || c.noColorVariable;
    EXPECT_EQ(palette.theme, optedOut ? Theme::dark : Theme::light);
  }
}

TEST(TerminalTests, PaintingWritesTwentyFourBitEscapes) {
  const Palette dark{true, Theme::dark};
  const Palette light{true, Theme::light};
  const Palette off{false, Theme::dark};
  // "38;2;r;g;b" sets the foreground and "48;2;r;g;b" the background. With colour off the text
  // comes back unchanged.
  EXPECT_EQ(dark.paint(Color::sage, "ok"), "\x1b[38;2;173;180;156mok\x1b[0m");
  EXPECT_EQ(off.paint(Color::sage, "ok"), "ok");
  // The mark is padded with a space on each side so that its background forms a block around the
  // glyph. With colour off there is no block, and the padding goes too.
  EXPECT_EQ(dark.mark("\u2731"), "\x1b[1;38;2;251;250;244;48;2;14;17;19m \u2731 \x1b[0m");
  EXPECT_EQ(light.mark("\u2731"), "\x1b[1;38;2;14;17;19;48;2;227;227;221m \u2731 \x1b[0m");
  EXPECT_EQ(off.mark("\u2731"), "\u2731");
  // Bold is wrapped around text that is already painted, so two resets end it. The colour follows
  // the theme: dark uses teal (195, 211, 206), light a deeper tone.
  EXPECT_EQ(dark.model("sayla"), "\x1b[1m\x1b[38;2;195;211;206msayla\x1b[0m\x1b[0m");
  EXPECT_EQ(light.model("sayla"), "\x1b[1m\x1b[38;2;28;82;93msayla\x1b[0m\x1b[0m");
  EXPECT_EQ(off.model("sayla"), "sayla");
}

TEST(TerminalTests, ColumnsComeFromTheTerminalThenColumnsThen100) {
  struct Case {
    const char *name;
    Redirect::To stdoutTo;
    std::optional<std::string> columns;
    int expected;
  };
  // The captured terminal is 80 columns wide, so 80 in the first row shows that a COLUMNS of 40
  // was not used. In a pipe COLUMNS counts only as a number above zero; otherwise the width is
  // 100.
  const Case cases[] = {
      {"terminal width wins", Redirect::To::terminal, "40", 80},
      {"COLUMNS in a pipe", Redirect::To::pipe, "72", 72},
      {"signed COLUMNS", Redirect::To::pipe, "+72", 72},
      {"COLUMNS zero", Redirect::To::pipe, "0", 100},
      {"COLUMNS abc", Redirect::To::pipe, "abc", 100},
      {"COLUMNS negative", Redirect::To::pipe, "-5", 100},
      {"no COLUMNS", Redirect::To::pipe, std::nullopt, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment columns("COLUMNS", c.columns);
    Redirect out(1, c.stdoutTo);
    const int width = Terminal::columns();
    out.finish();
    EXPECT_EQ(width, c.expected);
  }
}

TEST(TerminalTests, WrapsGreedilyByCharacters) {
  struct Case {
    const char *name;
    std::string text;
    int width;
    std::vector<std::string> lines;
  };
  // A line takes words as long as they fit with one space between them: "the quick" fills 9
  // exactly, and " brown" starts the next line. A word wider than the limit stands alone and is
  // not split, and empty text still gives one empty line. The accented row is 6 characters but 11
  // bytes, so counting bytes would break it at width 6.
  const Case cases[] = {
      {"empty", "", 10, {""}},
      {"only spaces", "   ", 10, {""}},
      {"width 1", "a b c", 1, {"a", "b", "c"}},
      {"width 0 is 1", "a b", 0, {"a", "b"}},
      {"runs of spaces collapse", "one   two", 20, {"one two"}},
      {"greedy", "the quick brown fox", 9, {"the quick", "brown fox"}},
      {"long word alone", "a extraordinarily b", 5, {"a", "extraordinarily", "b"}},
      {"characters not bytes",
       "\u00e9\u00e9\u00e9 \u00e9\u00e9",
       6,
       {"\u00e9\u00e9\u00e9 \u00e9\u00e9"}},
      {"tabs stay inside words", "a\tb c", 3, {"a\tb", "c"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap(c.text, c.width), c.lines);
  }
}

TEST(TerminalTests, MeasuresAndTruncatesByCharacters) {
  struct Width {
    const char *name;
    std::string text;
    int width;
  };
  // Width is measured per visible character, not per code point. The family is three emoji held
  // together by joiners and takes 2 columns, not 6; the heart takes 1 column alone and 2 when the
  // variation selector asks for its emoji form.
  const Width widths[] = {
      {"ascii", "ab", 2},
      {"CJK", "\u4e2d\u6587", 4},
      {"hangul", "\uD55C", 2},
      {"emoji presentation", "\U0001F600", 2},
      {"text heart with VS16", "\u2764\uFE0F", 2},
      {"text heart alone", "\u2764", 1},
      {"family is one character", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},
      {"combining accent", "e\u0301", 1},
      {"fullwidth A", "\uFF21", 2},
  };
  for (const Width &c : widths) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayWidth(c.text), c.width);
  }

  std::string title;
  while (title.size() < 100)
    title += "word ";
  title.resize(100);
  const std::string cut = truncate(title, 88);
  // The ellipsis counts towards the limit, which leaves 87 characters of text. These end in "wo",
  // part of the eighteenth word, so the cut moves back to the space before it and keeps 84. Text
  // without a space, as in the calls below, is cut exactly at the limit less one.
  EXPECT_EQ(cut, title.substr(0, 84) + "\u2026");
  EXPECT_LE(characters(cut).size(), 88u);
  EXPECT_EQ(truncate("short", 88), "short");
  EXPECT_EQ(truncate("abcdefghij", 5), "abcd\u2026");
  EXPECT_EQ(truncate("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 4), "\u00e9\u00e9\u00e9\u2026");
}

TEST(TerminalTests, TrimsUnicodeLineBreaksAndWhiteSpace) {
  struct Case {
    const char *name;
    std::string text;
    std::string lineBreaksTrimmed;
    std::string whitespaceTrimmed;
  };
  // Both functions work from the ends inwards and stop at the first character outside their set,
  // so inner spaces stay. Line breaks include vertical tab, form feed, U+0085, U+2028 and U+2029,
  // but not spaces or tabs. An invalid byte belongs to neither set and shields the space behind
  // it.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"ascii", "\r\n hi there \n", " hi there ", "hi there"},
      {"vertical tab and form feed", "\v\fhi\f", "hi", "hi"},
      {"next line and separators", "\u0085\u2028hi\u2029", "hi", "hi"},
      {"no-break and ideographic spaces", "\u00a0\u3000hi\t\u2003", "\u00a0\u3000hi\t\u2003", "hi"},
      {"inner space kept", "\na\u00a0b\n", "a\u00a0b", "a\u00a0b"},
      {"zero width space is no white space", "\u200bhi", "\u200bhi", "\u200bhi"},
      {"nothing but white space", " \u00a0\n", " \u00a0", ""},
      {"stops at invalid UTF-8", "\xff hi \xff", "\xff hi \xff", "\xff hi \xff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimLineBreaks(c.text), c.lineBreaksTrimmed);
    EXPECT_EQ(trimWhitespace(c.text), c.whitespaceTrimmed);
  }
}

TEST(TerminalTests, FormatsDurations) {
  struct Case {
    const char *name;
    // The result is optional so that realtime, which has no answer when no time has elapsed, fits
    // in one table with the other formats.
    std::function<std::optional<std::string>()> format;
    std::optional<std::string> text;
  };
  // The form is chosen by size and then rounded: 9.96 still gets one decimal and reads "10.0s",
  // while 59.6 rounds to 60 and becomes "1m". Zero seconds are left out after minutes, but hours
  // keep two digits of minutes. stamp rounds as well, so 59.5 is "1:00"; spoken drops the seconds
  // beyond a full minute, so 119 is "1 minute".
  const Case cases[] = {
      {"elapsed 0.05", [] { return Format::elapsed(0.05); }, "0.05s"},
      {"elapsed 3.42", [] { return Format::elapsed(3.42); }, "3.4s"},
      {"elapsed 9.96", [] { return Format::elapsed(9.96); }, "10.0s"},
      {"elapsed 42.3", [] { return Format::elapsed(42.3); }, "42s"},
      {"elapsed 59.6", [] { return Format::elapsed(59.6); }, "1m"},
      {"elapsed 61", [] { return Format::elapsed(61); }, "1m 1s"},
      {"elapsed 300", [] { return Format::elapsed(300); }, "5m"},
      {"elapsed 307", [] { return Format::elapsed(307); }, "5m 7s"},
      {"elapsed 3600", [] { return Format::elapsed(3600); }, "1h 00m"},
      {"elapsed 3900", [] { return Format::elapsed(3900); }, "1h 05m"},
      {"stamp 59.5", [] { return Format::stamp(59.5); }, "1:00"},
      {"stamp 245", [] { return Format::stamp(245); }, "4:05"},
      {"stamp 3723", [] { return Format::stamp(3723); }, "1:02:03"},
      {"spoken 1", [] { return Format::spoken(1); }, "1 second"},
      {"spoken 42", [] { return Format::spoken(42); }, "42 seconds"},
      {"spoken 119", [] { return Format::spoken(119); }, "1 minute"},
      {"spoken 300", [] { return Format::spoken(300); }, "5 minutes"},
      {"spoken 3600", [] { return Format::spoken(3600); }, "1 hour"},
      {"spoken 3660", [] { return Format::spoken(3660); }, "1 hour 1 minute"},
      {"spoken 7500", [] { return Format::spoken(7500); }, "2 hours 5 minutes"},
      {"realtime", [] { return Format::realtime(600, 50); }, "12x realtime"},
      {"realtime of nothing elapsed", [] { return Format::realtime(600, 0); }, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.format(), c.text);
  }
}

TEST(TerminalTests, SpinnerTurnsOnceIn2Point2Seconds) {
  struct Case {
    double seconds;
    const char *glyph;
  };
  const Case cases[] = {{0, "+"},        {0.3, "\u271A"}, {0.6, "\u2731"}, {1.0, "\u2732"},
                        {1.2, "\u2217"}, {2.0, "\u271A"}, {2.2, "+"},      {-0.1, "\u271A"}};
  const Palette off{false, Theme::dark};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(Loader::frame(c.seconds, off), c.glyph);
  }
  EXPECT_EQ(Loader::frame(0, Palette{true, Theme::dark}), "\x1b[38;2;173;180;156m+\x1b[0m");
}

TEST(TerminalTests, ProgramNameFollowsTheLastPathComponent) {
  struct Case {
    const char *path;
    const char *name;
  };
  // Only a last component of exactly "vk" gives the short name. A longer name, an empty path or a
  // folder called vk higher up gives "velkor".
  const Case cases[] = {{"vk", "vk"},         {"/usr/local/bin/vk", "vk"},
                        {"velkor", "velkor"}, {"./vkx", "velkor"},
                        {"", "velkor"},       {"/opt/vk/velkor", "velkor"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Invocation::nameFor(c.path), c.name);
  }
  EXPECT_EQ(Invocation::name(), "velkor"); // this test program's own name
}

TEST(ProgressTests, DrawsOnlyOnATerminalAndNotWhenQuiet) {
  struct Case {
    const char *name;
    Redirect::To stderrTo;
    bool quiet;
    bool live;
  };
  const Case cases[] = {{"file", Redirect::To::file, false, false},
                        {"quiet terminal", Redirect::To::terminal, true, false},
                        {"terminal", Redirect::To::terminal, false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The redirect comes before the Progress object, so that what it finds on stderr is this
    // case's target.
    Redirect err(2, c.stderrTo);
    Progress progress(Palette{false, Theme::dark}, c.quiet);
    progress.update(0.5, "downloading sayla");
    // The pause leaves time for redraws between the two updates; the count of carriage returns
    // below relies on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    progress.update(1.0, "downloading sayla");
    progress.finish();
    // A second finish has to be harmless. The check on the last 10 characters allows two erase
    // sequences of 5 each, with no frame between or after them.
    progress.finish();
    const std::string written = err.finish();
    EXPECT_EQ(progress.live(), c.live);
    if (!c.live) {
      EXPECT_EQ(written, "");
      continue;
    }
    EXPECT_EQ(written.rfind("\r\x1b[2K+  downloading sayla  50% ", 0), 0u) << written;
    EXPECT_GE(std::count(written.begin(), written.end(), '\r'), 3) << "redrawn while it ran";
    EXPECT_EQ(written.substr(written.size() - 10), "\r\x1b[2K\r\x1b[2K") << "erased on finish";
  }
}

TEST(ProgressTests, FrameShowsLabelAndPercentage) {
  Progress progress(Palette{true, Theme::light}, false, false);
  // Before the first update there is neither label nor percentage, yet the frame is complete:
  // erase, glyph, two spaces, an empty painted label and the closing space.
  EXPECT_EQ(progress.frameText(0),
            "\r\x1b[2K\x1b[38;2;173;180;156m+\x1b[0m  \x1b[38;2;87;96;106m\x1b[0m ");
  progress.update(std::nullopt, "loading dorvik");
  EXPECT_EQ(progress.frameText(0.3), "\r\x1b[2K\x1b[38;2;173;180;156m\u271A\x1b[0m  "
                                     "\x1b[38;2;87;96;106mloading dorvik\x1b[0m ");
  struct Case {
    double fraction;
    const char *percent;
  };
  // The fraction is held between 0 and 1 and rounded to a whole percentage, with halves going up:
  // 0.125 is 12.5 and shows 13%, 0.995 is 99.5 and shows 100%.
  const Case cases[] = {{0.004, "0%"}, {0.125, "13%"}, {0.995, "100%"}, {1.5, "100%"}, {-1, "0%"}};
  Progress plain(Palette{false, Theme::dark}, false, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fraction);
    plain.update(c.fraction, "x");
    EXPECT_EQ(plain.frameText(0), std::string("\r\x1b[2K+  x  ") + c.percent + " ");
  }
}

TEST(ProgressTests, ShortensALabelThatWouldWrapOnANarrowTerminal) {
  struct Case {
    const char *name;
    std::optional<double> fraction;
    const char *label;
    int columns;
    std::string frame;
  };
  // The table below keeps pointers into this string, so it has to be declared first and stay
  // unchanged.
  const std::string slow = "loading sayla, slower the first time on this Mac";
  // Only the label gives way; glyph and percentage stay. "+  downloading sayla  50% " is 26
  // columns wide, so it fits in 27 but not in 26, where the label is cut at a word. In 10 columns
  // the fixed parts already take 9 and the label disappears. A width of 0 means unknown and
  // shortens nothing.
  const Case cases[] = {
      {"unknown width", std::nullopt, slow.c_str(), 0, "+  " + slow + " "},
      {"fits", 0.5, "downloading sayla", 80, "+  downloading sayla  50% "},
      {"fits exactly before the last column", 0.5, "downloading sayla", 27,
       "+  downloading sayla  50% "},
      {"one column short", 0.5, "downloading sayla", 26, "+  downloading\u2026  50% "},
      {"cut at a word", std::nullopt, slow.c_str(), 20, "+  loading\u2026 "},
      {"no room for the label", 0.5, "downloading sayla", 10, "+    50% "},
  };
  Progress plain(Palette{false, Theme::dark}, false, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    plain.update(c.fraction, c.label);
    EXPECT_EQ(plain.frameText(0, c.columns), "\r\x1b[2K" + c.frame);
    if (c.columns > 0) {
      // The last column has to stay free: a frame that wraps onto a second row could not be
      // removed, because the erase sequence clears only the row the cursor is on.
      EXPECT_LT(displayWidth(c.frame), c.columns);
    }
  }
}

} // namespace
} // namespace vkl::test

namespace vkl::test {
namespace {

TEST(FirstLoadTests, NotesTheFirstLoadUntilTheMarkerIsWritten) {
  char folder[] = "/tmp/vkl-firstload-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // Markers live under the user's cache folder, so it points to a new empty one; otherwise an
  // earlier load on this machine would decide the labels.
  ScopedEnvironment caches("XDG_CACHE_HOME", std::string(folder));
  // The revision is read from the manifest so that the test survives a change of weights. As it is
  // part of the marker's name, new weights count as a first load again.
  const std::string revision = catalog::Manifest::shared().model("sayla")->weights.revision.value();
  EXPECT_EQ(FirstLoad::marker("sayla"), std::string(folder) + "/velkor/loaded/sayla-" + revision);
  EXPECT_EQ(FirstLoad::marker("nosuchmodel"),
            std::string(folder) + "/velkor/loaded/nosuchmodel-unknown");
  EXPECT_EQ(FirstLoad::label("sayla"), "loading sayla, slower the first time on this machine");
  FirstLoad::remember("sayla");
  EXPECT_EQ(FirstLoad::label("sayla"), "loading sayla");
  // Remembering one model leaves the others alone: dorvik has no marker of its own and keeps the
  // note.
  EXPECT_EQ(FirstLoad::label("dorvik"), "loading dorvik, slower the first time on this machine");
  std::filesystem::remove_all(folder);

  struct Case {
    const char *name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string folder;
  };
  // XDG_CACHE_HOME counts only as an absolute path. The relative "cache" would depend on the
  // working directory, so it is passed over for .cache under HOME, just as when the variable is
  // unset.
  const Case cases[] = {{"absolute XDG", "/x/cache", "/home/u", "/x/cache"},
                        {"relative XDG ignored", "cache", "/home/u", "/home/u/.cache"},
                        {"no XDG", std::nullopt, "/home/u", "/home/u/.cache"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnvironment home("HOME", c.home);
    EXPECT_EQ(userCachesFolder(CachesFallback::temporaryFolder), c.folder);
  }
}

} // namespace
} // namespace vkl::test
