/*
 * Checks that the text of an image is read line by line, whatever its orientation, colour or
 * number of channels. Most tests draw their own page with the caption renderer, save it as a PNG
 * and run the readtext step on it. Others look at the prepared pixels or call the recognition
 * directly, to pin down what is handed to Tesseract. The fixture skips its tests when the English
 * data or the font is missing.
 */
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/ReadText.hpp"
#include "VelkorFlows/Steps.hpp"

#include "ImageCodec/Orientation.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "TesseractLoader/TextRecognition.hpp"
#include "TestFolder.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorClipping/CaptionRenderer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace vkl::flows;
using vkl::flows::testing::TestFolder;

namespace {

// The drawn pages need this exact file, so SetUp skips the fixture's tests on a machine without
// it.
const char *const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Dark text on white from the caption renderer's white glyphs (their dark outline is left out,
// so letters stay apart): upright RGB samples.
vkl::image::Pixels drawn(const std::string &text) {
  vkl::CaptionStyle style;
  style.color = {1, 1, 1, 1};
  style.look = vkl::CaptionStyle::Look::outline;
  style.weight = 400;
  const vkl::CaptionFont font = vkl::CaptionFont::read(kFont, 0);
  const vkl::CaptionRenderer renderer(font, vkl::CaptionFrame(1200, 600, style), style);
  const auto image = renderer.image(text);
  if (!image)
    throw std::runtime_error("the caption could not be drawn");
  const vkl::CaptionBitmap &bitmap = image->bitmap;
  constexpr int kPad = 100;
  vkl::image::Pixels out{bitmap.width + 2 * kPad, bitmap.height + 2 * kPad, 3, {}};
  // The page starts out white, with a margin of 100 pixels on each side, so the loops below only
  // touch the area of the caption.
  out.bytes.assign(static_cast<std::size_t>(out.width) * out.height * 3, 255);
  for (int y = 0; y < bitmap.height; ++y)
    for (int x = 0; x < bitmap.width; ++x) {
      const std::uint8_t *p = bitmap.at(x, y);
      // Inverting turns a white glyph sample, 255, into 0 and an empty one, 0, into 255. The first
      // caption pixel lands at row 100, column 100 of the page.
      for (int c = 0; c < 3; ++c)
        out.bytes[(static_cast<std::size_t>(y + kPad) * out.width + x + kPad) * 3 + c] =
            static_cast<std::uint8_t>(255 - p[c]);
    }
  return out;
}

std::string savePNG(const TestFolder &folder, const std::string &name,
                    const vkl::image::Pixels &pixels, int orientation = 1) {
  vkl::testsupport::PNGImage png;
  png.width = pixels.width;
  png.height = pixels.height;
  // In PNG, colour type 0 is grey and 2 is RGB. Anything but one channel is stored as RGB, so the
  // pixels passed in must have one or three channels.
  png.colour = pixels.channels == 1 ? 0 : 2;
  png.samples = pixels.bytes;
  // Orientation 1 means upright, and then the file gets no Exif data at all.
  if (orientation != 1)
    png.exif = vkl::testsupport::exifWithOrientation(orientation);
  const auto bytes = vkl::testsupport::png(png);
  return folder.write(name, std::string(bytes.begin(), bytes.end()));
}

// The same picture on cyan paper in red ink, red 200 everywhere: only green and blue show the
// text.
vkl::image::Pixels tinted(const vkl::image::Pixels &grey) {
  // Black ink (0, 0, 0) becomes (200, 0, 0) and white paper becomes (200, 255, 255), so a reader
  // of the red channel alone would see a blank page.
  vkl::image::Pixels out = grey;
  for (std::size_t i = 0; i < out.bytes.size(); i += 3)
    out.bytes[i] = 200;
  return out;
}

// Three equal channels as one, or RGBA with a fourth byte of 255.
vkl::image::Pixels withChannels(const vkl::image::Pixels &rgb, int channels) {
  // The input must have three channels. For one channel only the first byte of each triple is
  // kept, which loses nothing only when the three are equal.
  vkl::image::Pixels out{rgb.width, rgb.height, channels, {}};
  for (std::size_t i = 0; i < rgb.bytes.size(); i += 3) {
    if (channels == 1)
      out.bytes.push_back(rgb.bytes[i]);
    else
      out.bytes.insert(out.bytes.end(), {rgb.bytes[i], rgb.bytes[i + 1], rgb.bytes[i + 2], 255});
  }
  return out;
}

class ReadTextTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (ReadText::unavailable())
      GTEST_SKIP() << *ReadText::unavailable();
    if (!std::filesystem::exists(kFont))
      GTEST_SKIP() << "no DejaVu Sans";
  }

  // The step gets a plain pointer to the context, so the run and the context are held by the
  // fixture and outlive the call. The context is declared after the run and is therefore destroyed
  // first.
  StepOutputs run(const std::string &path, std::map<std::string, Param> params = {}) {
    run_ = std::make_shared<FlowRun>(
        FlowFile::read("flow: 1\nsteps:\n  - type: image\n  - type: readtext\n"), std::nullopt,
        FlowOptions{}, std::make_shared<FlowModels>(),
        std::make_unique<vkl::Progress>(vkl::Palette{}, true));
    context_ = std::make_unique<StepContext>(*run_, run_->flow().steps.back(), 2);
    return Steps::find("readtext")
        ->run(StepRun{{{"image", Value::image(path)}}, std::move(params), context_.get()});
  }

  static std::vector<std::string> lines(const StepOutputs &outputs) {
    std::vector<std::string> out;
    for (const Value &line : outputs.at("lines").present())
      out.push_back(*line.ifText());
    return out;
  }

  TestFolder folder;
  std::shared_ptr<FlowRun> run_;
  std::unique_ptr<StepContext> context_;
};

} // namespace

// The fast setting must not change the result on a clear page. The text output is the lines joined
// by line breaks.
TEST_F(ReadTextTest, ReadsTheLinesOfAnUprightImage) {
  const std::string path = savePNG(folder, "upright.png", drawn("HELLO WORLD\nPLAIN TEXT"));
  for (const char *fast : {"no", "yes"}) {
    SCOPED_TRACE(fast);
    const StepOutputs outputs = run(path, {{"fast", Param(fast)}});
    EXPECT_EQ(lines(outputs), (std::vector<std::string>{"HELLO WORLD", "PLAIN TEXT"}));
    EXPECT_EQ(*outputs.at("text").ifText(), "HELLO WORLD\nPLAIN TEXT");
  }
}

// The two quarter turns cancel out. Without the turn, or with it applied twice, the words would
// not stand upright.
TEST_F(ReadTextTest, TurnsTheImageByItsOrientationOnce) {
  // Stored turned a quarter to the left; orientation 6 says to turn it a quarter right.
  const vkl::image::Pixels stored = vkl::image::oriented(drawn("HELLO WORLD"), 8);
  const std::string path = savePNG(folder, "turned.png", stored, 6);
  EXPECT_EQ(lines(run(path)), std::vector<std::string>{"HELLO WORLD"});
}

// An empty page is a result, not an error: the text is empty and the list has no items, not one
// empty line.
TEST_F(ReadTextTest, ABlankImageHasNoText) {
  vkl::image::Pixels blank{300, 200, 3, {}};
  blank.bytes.assign(300 * 200 * 3, 255);
  const StepOutputs outputs = run(savePNG(folder, "blank.png", blank));
  EXPECT_EQ(*outputs.at("text").ifText(), "");
  EXPECT_TRUE(outputs.at("lines").ifItems()->empty());
}

TEST_F(ReadTextTest, ReadsColouredTextThroughItsColour) {
  const std::string path = savePNG(folder, "tinted.png", tinted(drawn("HELLO WORLD")));
  // A page with colour keeps all its channels as RGBA instead of being cut down to one.
  EXPECT_EQ(ReadText::upright(path).channels, 4);
  EXPECT_EQ(lines(run(path)), std::vector<std::string>{"HELLO WORLD"});
}

// Calls the recognition without the step, once for each of the two layouts that upright produces.
TEST_F(ReadTextTest, GreyAndRGBAOfOnePageReadAlike) {
  const vkl::image::Pixels page = drawn("HELLO WORLD\nPLAIN TEXT");
  for (int channels : {1, 4}) {
    SCOPED_TRACE(channels);
    const vkl::image::Pixels pixels = withChannels(page, channels);
    EXPECT_EQ(vkl::tesseract::readLines(pixels.bytes, pixels.width, pixels.height, channels, false),
              (std::vector<std::string>{"HELLO WORLD", "PLAIN TEXT"}));
  }
}

// Three and two channels are refused even though 2 × 2 × 3 = 12 and 2 × 2 × 2 = 8 bytes fit their
// size. RGBA would need 16 bytes and gets 4, grey would need 4 and gets 16. A width of 0 is
// refused although 0 bytes would match it.
TEST(ReadTextPixels, RecognitionRefusesPixelsThatDoNotMatchTheirSize) {
  struct Case {
    const char *name;
    int width, height, channels;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"three channels", 2, 2, 3, 12}, {"two channels", 2, 2, 2, 8}, {"RGBA too short", 2, 2, 4, 4},
      {"grey too long", 2, 2, 1, 16},  {"no width", 0, 2, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes(c.bytes, 255);
    try {
      vkl::tesseract::readLines(bytes, c.width, c.height, c.channels, false);
      ADD_FAILURE() << "accepted";
    } catch (const vkl::tesseract::TesseractError &error) {
      EXPECT_STREQ(error.what(), "the pixels do not match their size.");
    }
  }
}

TEST(ReadTextPixels, GreyPagesTurnAsOneChannelAndColourAsRGBA) {
  // 3 × 2 with distinct values, so a byte out of place shows.
  vkl::image::Pixels grey{3, 2, 3, {}};
  for (std::uint8_t v : {10, 20, 30, 40, 50, 60})
    grey.bytes.insert(grey.bytes.end(), {v, v, v});
  // One sample that differs by a single level already makes a page coloured. Here it is the very
  // last byte, 61 instead of 60, so a check that stops early would miss it. The other copy changes
  // the green of the first pixel from 10 to 11.
  vkl::image::Pixels lastTinted = grey;
  lastTinted.bytes.back() = 61;
  vkl::image::Pixels firstTinted = grey;
  firstTinted.bytes[1] = 11;
  struct Case {
    const char *name;
    vkl::image::Pixels rgb;
    bool greyPNG; // stored with one channel
    int orientation;
    int channels; // handed to Tesseract
  };
  const Case cases[] = {
      {"grey PNG", grey, true, 1, 1},
      {"grey PNG turned", grey, true, 6, 1},
      {"RGB of equal channels", grey, false, 1, 1},
      {"RGB of equal channels turned", grey, false, 6, 1},
      {"RGB of equal channels mirrored", grey, false, 2, 1},
      {"colour in the last pixel only", lastTinted, false, 1, 4},
      {"colour in the first pixel only, turned", firstTinted, false, 8, 4},
  };
  TestFolder folder;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = savePNG(folder, std::string(c.name) + ".png",
                                     c.greyPNG ? withChannels(c.rgb, 1) : c.rgb, c.orientation);
    // The expected pixels are reduced to the right channels and then turned, so the comparison
    // covers size, channel count and the place of every byte.
    EXPECT_EQ(ReadText::upright(path),
              vkl::image::oriented(withChannels(c.rgb, c.channels), c.orientation));
  }
}

TEST(ReadTextAvailability, StepCarriesTheReasonOnlyWithoutEnglishData) {
  const StepDef *def = Steps::find("readtext");
  ASSERT_NE(def, nullptr);
  // Compared before the environment is changed, so both sides describe the same setup.
  EXPECT_EQ(def->unavailable, ReadText::unavailable());
  const char *old = std::getenv("TESSDATA_PREFIX");
  // Copied because the next setenv may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  // A folder without any data makes the check fail on purpose. The new answer shows that the
  // variable is looked up again on each call. The old setting is restored at the end for the tests
  // that follow.
  TestFolder empty;
  ::setenv("TESSDATA_PREFIX", empty.path().c_str(), 1);
  EXPECT_EQ(ReadText::unavailable(), "readtext needs Tesseract's English data (tesseract-ocr-eng)");
  if (old)
    ::setenv("TESSDATA_PREFIX", saved.c_str(), 1);
  else
    ::unsetenv("TESSDATA_PREFIX");
}
