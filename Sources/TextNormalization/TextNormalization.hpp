#pragma once

#include <string>
#include <string_view>

namespace vkl {

// `text` in Unicode Normalization Form C (canonical decomposition, then canonical composition).
// Invalid UTF-8 sequences become U+FFFD first. Throws std::length_error for a text of 2 GiB or
// more (ICU cannot index it), else only std::bad_alloc. Thread-safe.
std::string nfc(std::string_view text);

// `text` in Unicode Normalization Form KC (compatibility decomposition, then canonical
// composition). Invalid UTF-8 as in `nfc`. Thread-safe.
std::string nfkc(std::string_view text);
// The same into `out`, whose contents are replaced and whose capacity is kept, so a caller that
// normalises many texts allocates once. `text` may be a view of `out`.
void nfkc(std::string_view text, std::string &out);

// The text in lower case by the full Unicode mapping, whatever the locale: "Pikto" gives
// "pikto", "SPEA\u212AERS" (a Kelvin sign) gives "speakers". Ids, option names and level names
// are matched this way. Never throws except std::bad_alloc. Thread-safe.
std::string lowercased(std::string_view text);

} // namespace vkl
