/*
 * Reads text lines from raw pixels with a Tesseract library opened at run time. readLines checks
 * the pixel size, finds the English data, and only then asks functions() for the library's entry
 * points, which are looked up once and shared by later calls. Each call creates its own engine,
 * configures it, recognises the image and walks the result line by line, so no engine state passes
 * between calls. Failures surface as TesseractError, while an image without a result gives an
 * empty list.
 */
#include "TesseractLoader/TextRecognition.hpp"

#include "PlatformSupport/SharedLibrary.hpp"

// Declarations only: every function is looked up in the library when it is first needed.
#include <tesseract/capi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace vkl::tesseract {

namespace {

// The pointer types are taken from the header's declarations, so a call is checked against the
// real signature without linking to the library.
struct Functions {
  decltype(&TessBaseAPICreate) create = nullptr;
  decltype(&TessBaseAPIDelete) destroy = nullptr;
  decltype(&TessBaseAPIInit4) init = nullptr;
  decltype(&TessBaseAPISetPageSegMode) setPageSegMode = nullptr;
  decltype(&TessBaseAPISetImage) setImage = nullptr;
  decltype(&TessBaseAPIRecognize) recognize = nullptr;
  decltype(&TessBaseAPIGetIterator) iterator = nullptr;
  decltype(&TessResultIteratorGetUTF8Text) text = nullptr;
  decltype(&TessResultIteratorNext) next = nullptr;
  decltype(&TessResultIteratorDelete) deleteIterator = nullptr;
  decltype(&TessDeleteText) deleteText = nullptr;
  decltype(&TessBaseAPIEnd) end = nullptr;
};

// Opened once for the life of the process; a failure is reported to every caller.
const Functions &functions() {
  static const SharedLibrary library({VKL_TESSERACT_SONAME}, "Tesseract (" VKL_TESSERACT_SONAME ")",
                                     SharedLibrary::named("Tesseract", VKL_TESSERACT_SONAME));
  // A throw leaves this static uninitialised, so the next call runs the lambda again; after a
  // success it never runs again.
  static const Functions found = [] {
    try {
      // Opening the library on its own first keeps a failed load apart from a missing function,
      // whose message is finished differently below.
      library.handle();
    } catch (const SharedLibraryError &error) {
      throw TesseractError(error.what());
    }
    Functions bound;
    try {
      library.bind("TessBaseAPICreate", bound.create);
      library.bind("TessBaseAPIDelete", bound.destroy);
      library.bind("TessBaseAPIInit4", bound.init);
      library.bind("TessBaseAPISetPageSegMode", bound.setPageSegMode);
      library.bind("TessBaseAPISetImage", bound.setImage);
      library.bind("TessBaseAPIRecognize", bound.recognize);
      library.bind("TessBaseAPIGetIterator", bound.iterator);
      library.bind("TessResultIteratorGetUTF8Text", bound.text);
      library.bind("TessResultIteratorNext", bound.next);
      library.bind("TessResultIteratorDelete", bound.deleteIterator);
      library.bind("TessDeleteText", bound.deleteText);
      library.bind("TessBaseAPIEnd", bound.end);
    } catch (const SharedLibraryError &error) {
      // A sentence of ours, like the other errors here; dlopen's reason above is not.
      throw TesseractError(std::string(error.what()) + ".");
    }
    return bound;
  }();
  return found;
}

// The error_code overload makes a missing or unreadable folder count as "no" instead of throwing.
bool hasEnglish(const std::filesystem::path &folder) {
  std::error_code error;
  return std::filesystem::is_regular_file(folder / "eng.traineddata", error);
}

// Strips only the end: "  Total \n" becomes "  Total".
std::string withoutTrailingSpace(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\f'))
    text.pop_back();
  return text;
}

} // namespace

std::optional<std::string> englishData() {
  // An empty variable counts as unset. A non-empty one decides alone: if neither folder holds the
  // data, the system folders are not tried.
  if (const char *prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != 0) {
    // Tesseract takes the folder itself or its parent.
    for (const std::filesystem::path &folder :
         {std::filesystem::path(prefix), std::filesystem::path(prefix) / "tessdata"})
      if (hasEnglish(folder))
        return folder.string();
    return std::nullopt;
  }
  for (const char *folder : {"/usr/share/tesseract-ocr/5/tessdata",
                             "/usr/share/tesseract-ocr/4.00/tessdata", "/usr/share/tessdata"})
    if (hasEnglish(folder))
      return std::string(folder);
  return std::nullopt;
}

std::vector<std::string> readLines(std::span<const std::uint8_t> pixels, int width, int height,
                                   int channels, bool fast) {
  // The sign checks come first, so the casts never see a negative number. An RGBA image of 640 ×
  // 480 must have exactly 1,228,800 bytes.
  if (width <= 0 || height <= 0 || (channels != 1 && channels != 4) ||
      pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                           static_cast<std::size_t>(channels))
    throw TesseractError("the pixels do not match their size.");
  // Looked up before the library is opened, so missing data is reported without loading Tesseract.
  const std::optional<std::string> data = englishData();
  if (!data)
    throw TesseractError("Tesseract's English data (eng.traineddata) was not found.");
  const Functions &tess = functions();

  // Ends the session before deleting the engine. The unique_ptr runs this on every way out, throws
  // included, but not for a null engine.
  const auto deleter = [&tess](TessBaseAPI *api) {
    tess.end(api);
    tess.destroy(api);
  };
  std::unique_ptr<TessBaseAPI, decltype(deleter)> api(tess.create(), deleter);
  if (!api)
    throw TesseractError("Tesseract could not be started.");

  // Tesseract's own messages would go to stderr; a step never prints.
  std::vector<std::string> names{"debug_file"};
  std::vector<std::string> values{"/dev/null"};
  if (fast)
    for (const char *dictionary : {"load_system_dawg", "load_freq_dawg"}) {
      names.emplace_back(dictionary);
      values.emplace_back("0");
    }
  // These arrays point into the strings above, so they are filled only once `names` and `values`
  // have stopped growing; a later reallocation would leave the pointers dangling.
  std::vector<char *> nameArgs;
  std::vector<char *> valueArgs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    nameArgs.push_back(names[i].data());
    valueArgs.push_back(values[i].data());
  }
  // A non-zero result means failure. The final 0 lets parameters with "debug" in their name be set
  // as well, which debug_file needs.
  if (tess.init(api.get(), data->c_str(), "eng", ::tesseract::OEM_LSTM_ONLY, nullptr, 0,
                nameArgs.data(), valueArgs.data(), nameArgs.size(), 0) != 0)
    throw TesseractError("Tesseract could not load its English data from " + *data + ".");
  tess.setPageSegMode(api.get(), ::tesseract::PSM_AUTO);
  // The last argument is the bytes per row: rows are packed without padding, as the size check at
  // the top requires.
  tess.setImage(api.get(), pixels.data(), width, height, channels, width * channels);
  if (tess.recognize(api.get(), nullptr) != 0)
    throw TesseractError("Tesseract could not recognise the text.");

  std::vector<std::string> lines;
  TessResultIterator *iterator = tess.iterator(api.get());
  if (iterator == nullptr)
    return lines;
  // The iterator starts on the first line, so the text is read before moving on.
  do {
    if (char *text = tess.text(iterator, ::tesseract::RIL_TEXTLINE)) {
      std::string line = withoutTrailingSpace(text);
      // `line` holds its own copy by now. The buffer belongs to Tesseract and must go back through
      // its own release function.
      tess.deleteText(text);
      if (!line.empty())
        lines.push_back(std::move(line));
    }
  } while (tess.next(iterator, ::tesseract::RIL_TEXTLINE));
  // Must happen before the return destroys the engine, whose results the iterator refers to.
  tess.deleteIterator(iterator);
  return lines;
}

} // namespace vkl::tesseract
