#pragma once

#include <optional>
#include <string>
#include <string_view>

// Number texts shared by the flow values, the settings and the YAML types.
namespace vkl::flows::internal {

// `text` without the tabs and Unicode space separators (U+0020, U+00A0, U+1680, U+2000 to
// U+200A, U+202F, U+205F, U+3000) at both ends; line breaks stay.
std::string_view trimBlanks(std::string_view text);

// The number that C's strtod reads in the C locale (decimal and hexadecimal forms, inf,
// infinity and nan in any letter case), when it reads the whole text; none for the empty text,
// for a text that starts with white space (a line break included) and for any text left over.
// Independent of the process's locale. Thread-safe.
std::optional<double> readCNumber(std::string_view text);

// The shortest decimal text that reads back as the same double ("0.5", "1e+15"); "inf",
// "-inf" and "nan" for the non-finite numbers.
std::string shortestText(double value);

} // namespace vkl::flows::internal
