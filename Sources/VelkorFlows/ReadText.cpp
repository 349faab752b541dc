#include "VelkorFlows/ReadText.hpp"

#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Orientation.hpp"
#include "TesseractLoader/TextRecognition.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorFlows/PhotoSteps.hpp"

namespace vkl::flows {

namespace {

// RGBA whose every pixel has red = green = blue, as one grey byte a pixel, packed in place (the
// fourth byte is always 255). Tesseract reads such a page the same either way, but it then
// neither copies four bytes a pixel nor thresholds and converts three equal channels, and the
// turn moves a quarter of the bytes. Colour stays RGBA. (Grey files come grey from the decoder.)
image::Pixels greyWhenColourless(image::Pixels rgba) {
  if (rgba.channels != 4)
    return rgba;
  std::vector<std::uint8_t> &bytes = rgba.bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 4)
    if (bytes[i] != bytes[i + 1] || bytes[i] != bytes[i + 2])
      return rgba;
  const std::size_t count = bytes.size() / 4;
  for (std::size_t i = 0; i < count; ++i)
    bytes[i] = bytes[i * 4];
  bytes.resize(count);
  rgba.channels = 1;
  return rgba;
}

} // namespace

image::Pixels ReadText::upright(const std::string &path) {
  image::DecodedImage decoded;
  try {
    decoded = image::decodeFile(path, {.keepGrey = true});
  } catch (const image::ImageCodecError &) {
    throw RunError("could not read " + path + " as an image.");
  }
  // The decoder hands out the pixels as stored; they are turned here and nowhere else.
  return image::oriented(
      greyWhenColourless(
          image::Pixels{decoded.width, decoded.height, decoded.channels, std::move(decoded.rgba)}),
      decoded.orientation);
}

StepOutputs ReadText::run(const StepRun &run) {
  const image::Pixels upright = ReadText::upright(PhotoSteps::photo(run));
  bool fast = false;
  if (const auto found = run.params.find("fast"); found != run.params.end())
    fast = found->second.boolean().value_or(false);
  std::vector<std::string> lines;
  try {
    lines =
        tesseract::readLines(upright.bytes, upright.width, upright.height, upright.channels, fast);
  } catch (const tesseract::TesseractError &error) {
    throw StepError(error.what());
  }
  std::string text;
  std::vector<Value::Item> items;
  for (const std::string &line : lines) {
    if (!items.empty())
      text += '\n';
    text += line;
    items.emplace_back(Value::text(line));
  }
  return {{"text", Value::text(std::move(text))}, {"lines", Value::list(std::move(items))}};
}

std::optional<std::string> ReadText::unavailable() {
  if (tesseract::englishData())
    return std::nullopt;
  return std::string("readtext needs Tesseract's English data (tesseract-ocr-eng)");
}

} // namespace vkl::flows
