/*
 * Picks the device to meter from one inventory snapshot, trying UID, then label, then the system
 * default. Labels and device names go through the same normalisation, so differences in case,
 * spacing and punctuation don't prevent a match. A known UID or a given label settles the outcome
 * even when it finds nothing; only an unknown UID falls through to the next criterion.
 */
#include "Ampliko/DeviceMatching.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace vkl::ampliko {
namespace {

const char *const kLeadingPrefixPattern = R"(^(default|communications)\s*-\s*)";
const char *const kTrailingHexPairPattern = R"(\s*\([0-9a-f]{4}:[0-9a-f]{4}\)\s*$)";

// Removes each match of the pattern, ignoring case. An ICU failure hands the text back unchanged,
// so matching goes on with a less reduced label.
icu::UnicodeString replaceAll(const icu::UnicodeString &text, const char *pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, parseError, status));
  if (U_FAILURE(status))
    return text;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
  if (U_FAILURE(status))
    return text;
  icu::UnicodeString result = matcher->replaceAll(icu::UnicodeString(), status);
  return U_FAILURE(status) ? text : result;
}

} // namespace

// The order matters: both patterns need the hyphen, parentheses and colon that the later loop
// drops. "Default - USB Mic (12ab:34cd)" becomes "USB Mic (12ab:34cd)", then "USB Mic", then
// "usbmic".
std::string normalize(const std::string &text) {
  icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
  value = replaceAll(value, kLeadingPrefixPattern);
  value = replaceAll(value, kTrailingHexPairPattern);
  value.toLower(icu::Locale::getRoot());
  icu::UnicodeString kept;
  for (std::int32_t i = 0; i < value.length();) {
    const UChar32 c = value.char32At(i);
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0)
      kept.append(c);
    // Advances by two UTF-16 units for a character outside the basic plane, so a surrogate pair is
    // never split.
    i += U16_LENGTH(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::optional<DeviceInfo> deviceMatching(AudioBackend &backend,
                                         const std::optional<std::string> &uid,
                                         const std::optional<std::string> &label) {
  const std::vector<DeviceInfo> devices = backend.listInputDevices();
  // Returns a copy of the earliest fitting device, so system order decides between equals.
  const auto first = [&](auto &&fits) -> std::optional<DeviceInfo> {
    for (const auto &device : devices)
      if (fits(device))
        return device;
    return std::nullopt;
  };

  if (uid && !uid->empty()) {
    // The lookup also knows devices without input, which the inventory lacks. Returning here even
    // on no match keeps a different device from being metered in place of the one asked for.
    if (const auto id = backend.deviceIDForUID(*uid))
      return first([&](const DeviceInfo &d) { return d.id == *id || d.uid == *uid; });
  }
  if (label && !label->empty()) {
    const std::string wanted = normalize(*label);
    // The exact pass covers the whole list first, so a later exact match beats an earlier partial
    // one.
    if (auto exact = first([&](const DeviceInfo &d) { return normalize(d.name) == wanted; }))
      return exact;
    return first([&](const DeviceInfo &d) {
      const std::string name = normalize(d.name);
      // An empty string is found in every label, so a nameless device would otherwise fit any
      // request.
      if (name.empty())
        return false;
      const bool nameHoldsLabel = !wanted.empty() && name.find(wanted) != std::string::npos;
      const bool labelHoldsName = wanted.find(name) != std::string::npos;
      return nameHoldsLabel || labelHoldsName;
    });
  }
  const auto defaultID = backend.defaultInputDeviceID();
  if (!defaultID)
    return std::nullopt;
  return first([&](const DeviceInfo &d) { return d.id == *defaultID; });
}

} // namespace vkl::ampliko
