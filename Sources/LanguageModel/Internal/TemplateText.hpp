#pragma once

// Text as the Python that chat templates are written for sees it: code points, white space,
// case and line boundaries. All of it takes well-formed UTF-8 (the render checks what it is
// given) and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::lm::detail {

// ---- Code points
std::vector<char32_t> scalars(std::string_view text);
std::string fromScalars(const std::vector<char32_t> &codes, std::size_t begin, std::size_t end);
bool isContinuation(char c);
bool isWellFormedUTF8(std::string_view text);
std::size_t scalarCount(std::string_view text);
std::vector<std::size_t> scalarOffsets(std::string_view text);
std::optional<std::string> scalarAt(const std::string &text, std::int64_t index);
std::size_t findBytes(std::string_view text, std::string_view pattern, std::size_t from = 0);

// ---- White space and lines
bool isPythonSpace(char32_t c);
bool isLineBoundary(char32_t c);
enum class StripSide { both, left, right };
std::string stripText(std::string_view text, const std::optional<std::string> &chars,
                      StripSide side);
std::vector<std::string> splitLines(std::string_view text);

// ---- Case
std::string changeCase(std::string_view text, bool upper);
std::string pythonTitle(std::string_view text);
std::string pythonCapitalize(std::string_view text);
std::string filterTitle(std::string_view text);
bool hasOnlyCase(std::string_view text, bool upper);

} // namespace vkl::lm::detail
