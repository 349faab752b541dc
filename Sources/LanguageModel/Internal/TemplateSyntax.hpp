#pragma once

// The parsed form of a chat template: statements and expressions.

#include "LanguageModel/Internal/TemplateValue.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vkl::lm::detail {

struct Expression;
using ExpressionPtr = std::unique_ptr<Expression>;
using KeywordArguments = std::vector<std::pair<std::string, ExpressionPtr>>;

struct Expression {
  enum class Kind {
    literal,     // value
    variable,    // name
    attribute,   // operands[0].name
    subscript,   // operands[0][operands[1]]
    slice,       // operands[0][operands[1]:operands[2]:operands[3]], absent parts null
    call,        // operands[0](operands[1...], keywords)
    filter,      // operands[0] | name(operands[1...], keywords)
    test,        // operands[0] is [not] name(operands[1...])
    logicalNot,  // not operands[0]
    negate,      // -operands[0]
    binary,      // operands[0] name operands[1]: + - * / // % ** ~ and or
    comparison,  // operands[0] ops[0] operands[1] ops[1] ...: == != < > <= >= in notin
    conditional, // operands[0] if operands[1] else operands[2] (null: undefined)
    list,        // [operands...]
    tuple,       // (operands...)
    dict,        // {operands[0]: operands[1], ...}
  };
  Kind kind;
  int line = 1;
  // Of the tree below and including this node: how deep evaluating it recurses.
  int height = 1;
  Value value;
  std::string name;
  bool negated = false;
  std::vector<ExpressionPtr> operands;
  std::vector<std::string> ops;
  KeywordArguments keywords;
};

struct Statement;
using Body = std::vector<std::unique_ptr<Statement>>;

struct MacroDefinition {
  std::string name;
  std::vector<std::pair<std::string, ExpressionPtr>> parameters; // default null when none
  Body body;
  // Whether the body names `caller`: only such a macro may be called by a call block.
  bool usesCaller = false;
};

struct Statement {
  enum class Kind {
    text,        // text
    output,      // {{ expression }}
    ifBlock,     // branches, otherwise
    forBlock,    // targets in expression [if condition]: body, otherwise
    set,         // targets[0] (. attribute) = expression
    setBlock,    // targets[0] = rendered body passed through filters
    macro,       // macro
    callBlock,   // expression (a call) with macro (the body, as `caller`)
    filterBlock, // rendered body passed through filters
    breakLoop,
    continueLoop,
  };
  Kind kind;
  int line = 1;
  std::string text;
  ExpressionPtr expression;
  ExpressionPtr condition;
  std::vector<std::pair<ExpressionPtr, Body>> branches;
  Body body;
  Body otherwise;
  std::vector<std::string> targets;
  std::string attribute;
  std::unique_ptr<MacroDefinition> macro;
  // Filter expressions applied in order; each has no input operand (operands[0] is null).
  std::vector<ExpressionPtr> filters;
};

// Parses a whole template (blocks trimmed and left-stripped, one trailing newline dropped).
// Throws ChatTemplateError naming the line and the construct at fault.
Body parseTemplate(const std::string &source, int maxDepth);

} // namespace vkl::lm::detail
