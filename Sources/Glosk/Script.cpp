/*
 * Holds the fixed data behind script routing: the script names, the scalar ranges that assign a
 * character to a script, and the languages each script leaves possible. A scalar is meant to go
 * through the ranges to a script, and that script then to one language or a short list. The name
 * conversions and the list of all scripts read one shared row table, so they cannot disagree.
 * Nothing here changes after it is built.
 */
#include "Glosk/Script.hpp"

#include <iterator>

namespace vkl::glosk {
namespace {

// Pairs a script with its raw text. The view points at a string literal, so what textValue returns
// stays valid for the whole run.
struct ScriptRow {
  Script script;
  std::string_view text;
};

// Rows must stand in the enum's declaration order, because textValue uses the enum value as an
// index: Script::bengali is 2 and has to find the third row.
constexpr ScriptRow kScriptRows[] = {
    {Script::arabic, "Arabic"},       {Script::armenian, "Armenian"},
    {Script::bengali, "Bengali"},     {Script::cherokee, "Cherokee"},
    {Script::cyrillic, "Cyrillic"},   {Script::devanagari, "Devanagari"},
    {Script::ethiopic, "Ethiopic"},   {Script::georgian, "Georgian"},
    {Script::greek, "Greek"},         {Script::gujarati, "Gujarati"},
    {Script::gurmukhi, "Gurmukhi"},   {Script::han, "Han"},
    {Script::hangul, "Hangul"},       {Script::hebrew, "Hebrew"},
    {Script::hiragana, "Hiragana"},   {Script::japanese, "Japanese"},
    {Script::kannada, "Kannada"},     {Script::katakana, "Katakana"},
    {Script::khmer, "Khmer"},         {Script::lao, "Lao"},
    {Script::latin, "Latin"},         {Script::malayalam, "Malayalam"},
    {Script::mongolian, "Mongolian"}, {Script::myanmar, "Myanmar"},
    {Script::oriya, "Oriya"},         {Script::sinhala, "Sinhala"},
    {Script::syriac, "Syriac"},       {Script::tamil, "Tamil"},
    {Script::telugu, "Telugu"},       {Script::thaana, "Thaana"},
    {Script::thai, "Thai"},           {Script::tibetan, "Tibetan"},
};
// Compares the number of rows only; their order has to be kept by hand when a script is added.
static_assert(std::size(kScriptRows) == kScriptCount, "every script needs its text");

} // namespace

const std::array<Script, kScriptCount> kAllScripts = [] {
  std::array<Script, kScriptCount> all{};
  for (std::size_t i = 0; i < kScriptCount; ++i) {
    all[i] = kScriptRows[i].script;
  }
  return all;
}();

// Direct index without a bounds check, so the argument must be a declared enumerator.
std::string_view textValue(Script script) { return kScriptRows[static_cast<int>(script)].text; }

// A linear scan with exact, case-sensitive comparison: "Greek" gives Script::greek, while "greek"
// and an empty text give none.
std::optional<Script> scriptFromText(std::string_view text) {
  for (const auto &row : kScriptRows) {
    if (row.text == text) {
      return row.script;
    }
  }
  return std::nullopt;
}

const std::vector<ScriptRange> &ScriptTables::ranges() {
  // Built on the first call; C++ makes this initialisation thread-safe. Scripts with scattered
  // blocks have several rows, as Arabic does on both sides of Syriac. Scalars in the gaps, such as
  // digits and U+005B, belong to no script.
  static const std::vector<ScriptRange> table{
      {0x0041, 0x005A, Script::latin},      {0x0061, 0x007A, Script::latin},
      {0x00C0, 0x024F, Script::latin},      {0x0370, 0x03FF, Script::greek},
      {0x0400, 0x052F, Script::cyrillic},   {0x0530, 0x058F, Script::armenian},
      {0x0590, 0x05FF, Script::hebrew},     {0x0600, 0x06FF, Script::arabic},
      {0x0700, 0x074F, Script::syriac},     {0x0750, 0x077F, Script::arabic},
      {0x0780, 0x07BF, Script::thaana},     {0x08A0, 0x08FF, Script::arabic},
      {0x0900, 0x097F, Script::devanagari}, {0x0980, 0x09FF, Script::bengali},
      {0x0A00, 0x0A7F, Script::gurmukhi},   {0x0A80, 0x0AFF, Script::gujarati},
      {0x0B00, 0x0B7F, Script::oriya},      {0x0B80, 0x0BFF, Script::tamil},
      {0x0C00, 0x0C7F, Script::telugu},     {0x0C80, 0x0CFF, Script::kannada},
      {0x0D00, 0x0D7F, Script::malayalam},  {0x0D80, 0x0DFF, Script::sinhala},
      {0x0E00, 0x0E7F, Script::thai},       {0x0E80, 0x0EFF, Script::lao},
      {0x0F00, 0x0FFF, Script::tibetan},    {0x1000, 0x109F, Script::myanmar},
      {0x10A0, 0x10FF, Script::georgian},   {0x1100, 0x11FF, Script::hangul},
      {0x1200, 0x137F, Script::ethiopic},   {0x13A0, 0x13FF, Script::cherokee},
      {0x1780, 0x17FF, Script::khmer},      {0x1800, 0x18AF, Script::mongolian},
      {0x1F00, 0x1FFF, Script::greek},      {0x2D00, 0x2D2F, Script::georgian},
      {0x2DE0, 0x2DFF, Script::cyrillic},   {0x3040, 0x309F, Script::hiragana},
      {0x30A0, 0x30FF, Script::katakana},   {0x3130, 0x318F, Script::hangul},
      {0x31F0, 0x31FF, Script::katakana},   {0x3400, 0x4DBF, Script::han},
      {0x4E00, 0x9FFF, Script::han},        {0xA640, 0xA69F, Script::cyrillic},
      {0xAB70, 0xABBF, Script::cherokee},   {0xAC00, 0xD7AF, Script::hangul},
      {0xF900, 0xFAFF, Script::han},        {0xFB50, 0xFDFF, Script::arabic},
      {0xFE70, 0xFEFF, Script::arabic},
  };
  return table;
}

// Hiragana and katakana both give "ja". Han gives "zh" although Japanese is written with it too,
// so this entry alone cannot settle a text that also holds kana.
const std::map<Script, std::string> &ScriptTables::decisive() {
  static const std::map<Script, std::string> table{
      {Script::armenian, "hy"},  {Script::cherokee, "chr"}, {Script::ethiopic, "am"},
      {Script::georgian, "ka"},  {Script::greek, "el"},     {Script::gujarati, "gu"},
      {Script::gurmukhi, "pa"},  {Script::han, "zh"},       {Script::hangul, "ko"},
      {Script::hebrew, "he"},    {Script::hiragana, "ja"},  {Script::kannada, "kn"},
      {Script::katakana, "ja"},  {Script::khmer, "km"},     {Script::lao, "lo"},
      {Script::malayalam, "ml"}, {Script::mongolian, "mn"}, {Script::myanmar, "my"},
      {Script::oriya, "or"},     {Script::sinhala, "si"},   {Script::syriac, "syr"},
      {Script::tamil, "ta"},     {Script::telugu, "te"},    {Script::thaana, "dv"},
      {Script::thai, "th"},      {Script::tibetan, "bo"},
  };
  return table;
}

// Shares no key with decisive(). Latin and japanese are in neither table, so a lookup must allow
// for a missing entry.
const std::map<Script, std::vector<std::string>> &ScriptTables::narrowing() {
  static const std::map<Script, std::vector<std::string>> table{
      {Script::arabic, {"ar", "fa", "ur", "ug"}},
      {Script::bengali, {"bn", "as"}},
      {Script::cyrillic, {"ru", "uk", "bg", "sr", "mk", "be", "kk", "ky"}},
      {Script::devanagari, {"hi", "mr", "ne"}},
  };
  return table;
}

} // namespace vkl::glosk
