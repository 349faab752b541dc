#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vkl::tesseract {

// Tesseract could not be loaded, initialised or could not recognise; the message says which.
class TesseractError : public std::runtime_error {
public:
  explicit TesseractError(const std::string &message) : std::runtime_error(message) {}
};

// The folder holding Tesseract's English data ("eng.traineddata"): TESSDATA_PREFIX when set,
// else the folders Debian installs it in; none when no such file is found. Loads nothing.
std::optional<std::string> englishData();

// The text lines Tesseract reads in upright pixels (width × height × channels bytes; channels
// 1 for grey, 4 for RGBA), in reading order, one best string each without its line break;
// blank lines are left out. One recognition with the LSTM engine on English; `fast` turns the
// dictionaries off. Opens Tesseract on the first call. Throws TesseractError. Thread-safe.
std::vector<std::string> readLines(std::span<const std::uint8_t> pixels, int width, int height,
                                   int channels, bool fast);

} // namespace vkl::tesseract
