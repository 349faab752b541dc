#pragma once

// Cutting a chat template into tokens: its text, and inside its tags the names, literals and
// operators, with the whitespace control chat templates rely on.

#include <cstdint>
#include <string>
#include <vector>

namespace vkl::lm::detail {

// Throws ChatTemplateError naming the template's line.
[[noreturn]] void syntaxError(int line, const std::string &message);

struct Token {
  enum class Kind {
    text,
    variableBegin,
    variableEnd,
    blockBegin,
    blockEnd,
    name,
    string,
    integer,
    number,
    op,
    end
  };
  Kind kind;
  std::string text;
  int line;
  std::int64_t integer = 0;
  double number = 0;
};

// The tokens of a whole template (blocks trimmed and left-stripped, one trailing newline
// dropped), the last of kind end. Throws ChatTemplateError naming the line at fault.
std::vector<Token> lexTemplate(const std::string &source);

} // namespace vkl::lm::detail
