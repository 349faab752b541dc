/*
 * Fills named blanks in a text and provides the pieces that go into them: date and time stamps,
 * language names and numbered tags. `fill` scans the matches from left to right, copying the text
 * between them, and uses `stamp` and `languageName` for the replacements. Only Numbering carries
 * state from one call to the next.
 */
#include "VelkorFlows/Placeholders.hpp"

#include "Regex/Regex.hpp"
#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace vkl::flows {
namespace {

// The second group takes part only when "|lang" directly follows the name: {{b|lang}} matches, {{b
// |lang}} does not and stays as written.
const Pattern &grammar() {
  static const Pattern pattern(R"(\{\{\s*(\w+)(\|lang)?\s*\}\})");
  return pattern;
}

} // namespace

std::string Placeholders::fill(std::string_view text, const Clock &at, const Lookup &lookup) {
  std::string out;
  std::size_t copied = 0;
  std::optional<std::chrono::system_clock::time_point> instant;
  for (const Match &match : grammar().matches(text)) {
    const OffsetRange whole = match.range();
    const std::string name = *match[1].substring;
    const bool lang = match[2].range.has_value();
    std::optional<std::string> replacement;
    if (name == "date" || name == "time") {
      // The clock is read once and reused, so a date and a time in one text cannot fall on either
      // side of midnight.
      if (!instant)
        instant = at();
      replacement = stamp(name, *instant);
    } else if (auto found = lookup(name)) {
      replacement = lang ? languageName(*found) : std::move(*found);
    }
    // `copied` is left where it was, so the next append carries the unknown placeholder along
    // verbatim.
    if (!replacement)
      continue;
    out.append(text.substr(copied, whole.start - copied));
    out += *replacement;
    copied = whole.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string Placeholders::fill(std::string_view text, const Lookup &lookup) {
  return fill(
      text, [] { return std::chrono::system_clock::now(); }, lookup);
}

std::string Placeholders::stamp(std::string_view name, std::chrono::system_clock::time_point date) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString pattern(name == "time" ? "HH.mm.ss" : "yyyy-MM-dd");
  icu::SimpleDateFormat format(pattern, icu::Locale("en_US_POSIX"), status);
  // ICU caches the default zone from its first use; read the machine's zone (TZ) every time.
  format.adoptTimeZone(icu::TimeZone::detectHostTimeZone());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch());
  icu::UnicodeString formatted;
  format.format(static_cast<UDate>(ms.count()), formatted);
  std::string result;
  // If ICU reported an error, the stamp is an empty string.
  if (U_SUCCESS(status))
    formatted.toUTF8String(result);
  return result;
}

std::string Placeholders::languageName(std::string_view code) {
  if (code.empty())
    return "Unknown";
  const std::string text(code);
  const icu::Locale locale(text.c_str());
  icu::UnicodeString name;
  if (!locale.isBogus())
    locale.getDisplayLanguage(icu::Locale::getEnglish(), name);
  std::string result;
  name.toUTF8String(result);
  // ICU gives the code back (possibly normalised) when it has no name for it.
  if (result.empty() || result == locale.getLanguage())
    return text;
  return result;
}

std::string Placeholders::Numbering::tag(const std::string &label, std::string_view text) {
  // Only the text is lowercased, so labels differ by case. For label NAME, "Ana" gives [NAME_1],
  // "ANA" gives [NAME_1] again and "Bo" gives [NAME_2].
  const std::string key = label + ":" + lowercased(text);
  if (auto found = tags.find(key); found != tags.end())
    return found->second;
  // A label seen for the first time starts at zero in the map, so its first number is 1.
  const long long number = ++counts[label];
  std::string placeholder = "[" + label + "_" + std::to_string(number) + "]";
  tags.emplace(key, placeholder);
  return placeholder;
}

} // namespace vkl::flows
