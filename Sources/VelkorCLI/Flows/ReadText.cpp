/*
 * Reads the text in a photo: the file is decoded, turned upright, and passed to Tesseract, whose
 * lines come back both as one joined text and as a list. A failed decode and a failed recognition
 * surface as different error types.
 */
#include "VelkorCLI/Flows/ReadText.hpp"

#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Orientation.hpp"
#include "TesseractLoader/TextRecognition.hpp"
#include "VelkorCLI/Flows/PhotoSteps.hpp"
#include "VelkorCLI/RunError.hpp"

namespace vkl::flows {

StepOutputs ReadText::run(const StepRun &run) {
  const std::string path = PhotoSteps::photo(run);
  image::DecodedImage decoded;
  try {
    decoded = image::decodeFile(path);
  } catch (const image::ImageCodecError &) {
    throw RunError("could not read " + path + " as an image.");
  }
  // A missing or non-boolean "fast" counts as false.
  bool fast = false;
  if (const auto found = run.params.find("fast"); found != run.params.end())
    fast = found->second.boolean().value_or(false);
  // The decoder hands out the pixels as stored; they are turned here and nowhere else.
  const image::Pixels upright =
      image::oriented(image::Pixels{decoded.width, decoded.height, 4, std::move(decoded.rgba)},
                      decoded.orientation);
  std::vector<std::string> lines;
  try {
    lines = tesseract::readLines(upright.bytes, upright.width, upright.height, fast);
  } catch (const tesseract::TesseractError &error) {
    throw StepError(error.what());
  }
  std::string text;
  std::vector<Value::Item> items;
  for (const std::string &line : lines) {
    // Tests the items, not the text, so an empty first line still gets its line feed: "" and "a"
    // join to "\na".
    if (!items.empty())
      text += '\n';
    text += line;
    items.emplace_back(Value::text(line));
  }
  return {{"text", Value::text(std::move(text))}, {"lines", Value::list(std::move(items))}};
}

std::optional<std::string> ReadText::unavailable() {
  // Checks only that the English data is present, so the step can be ruled out before a photo is
  // decoded.
  if (tesseract::englishData())
    return std::nullopt;
  return std::string("readtext needs Tesseract's English data (tesseract-ocr-eng)");
}

} // namespace vkl::flows
