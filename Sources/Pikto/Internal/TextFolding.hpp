#pragma once

#include <unicode/unistr.h>

#include <string>
#include <string_view>

// The case and compatibility folds of the two text views. They apply the same two steps in
// opposite orders, which give different texts for a few characters ("ℌ": NFKC first gives "h",
// lower-casing first leaves "H").
namespace vkl::pikto {

// Whether every byte of `text` is ASCII.
bool isASCII(std::string_view text);

// NFKC, then the full Unicode lower-case mapping (root locale: "İ" becomes "i̇"), as UTF-8. Invalid
// UTF-8 becomes U+FFFD first. Throws std::length_error for a text of 2 GiB or more. Thread-safe.
std::string nfkcThenLowered(std::string_view text);

// The full lower-case mapping, then NFKC, as UTF-16. Invalid UTF-8 becomes U+FFFD first. Throws
// as nfkcThenLowered. Thread-safe.
icu::UnicodeString loweredThenNFKC(std::string_view text);

// `text` (valid UTF-8) without the White_Space scalars at either end.
std::string_view trimWhiteSpace(std::string_view text);

} // namespace vkl::pikto
