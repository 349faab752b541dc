#pragma once

// The recursive-descent parser of a chat template, with the template language's operator
// precedence. Its statements and its expressions are read in files of their own.

#include "LanguageModel/Internal/StackRoom.hpp"
#include "LanguageModel/Internal/TemplateLexer.hpp"
#include "LanguageModel/Internal/TemplateSyntax.hpp"

#include <set>
#include <string>
#include <vector>

namespace vkl::lm::detail {

class Parser {
public:
  Parser(std::vector<Token> tokens, int maxDepth)
      : tokens_(std::move(tokens)), maxDepth_(maxDepth) {}

  // The whole template. Throws ChatTemplateError naming the line and the construct at fault.
  Body parseAll();

private:
  // ---- Tokens
  const Token &peek(std::size_t ahead = 0) const;
  const Token &next();
  bool isOp(const char *op, std::size_t ahead = 0) const;
  bool isName(const char *name, std::size_t ahead = 0) const;
  void expectOp(const char *op);
  void expectName(const char *name);
  std::string identifier();
  static std::string describe(const Token &token);
  std::string blockName() const;
  [[noreturn]] void tooDeep(int line) const;

  struct DepthGuard {
    DepthGuard(Parser &parser, int line) : parser(parser) {
      if (++parser.depth_ > parser.maxDepth_ || stackRunsLow()) {
        --parser.depth_;
        parser.tooDeep(line);
      }
    }
    ~DepthGuard() { --parser.depth_; }
    Parser &parser;
  };

  // Blocks count towards the height of every expression inside them.
  struct BlockGuard {
    BlockGuard(Parser &parser, int line) : depth(parser, line), parser(parser) {
      ++parser.blockDepth_;
    }
    ~BlockGuard() { --parser.blockDepth_; }
    DepthGuard depth;
    Parser &parser;
  };

  // A body of its own (a macro's, a call block's): a loop outside it is not its loop.
  struct FunctionBody {
    explicit FunctionBody(Parser &parser) : parser(parser), loops(parser.loopDepth_) {
      parser.loopDepth_ = 0;
    }
    ~FunctionBody() { parser.loopDepth_ = loops; }
    Parser &parser;
    int loops;
  };

  // ---- Statements
  Body parseBody(const std::set<std::string> &ends);
  void endTag();
  void closingTag(const char *name);
  std::unique_ptr<Statement> parseBlock();
  void parseIf(Statement &statement);
  void parseFor(Statement &statement);
  void parseSet(Statement &statement);
  void parseParameters(MacroDefinition &macro);
  void parseFunctionBody(MacroDefinition &macro, const char *end);
  void parseMacro(Statement &statement);
  void parseCall(Statement &statement);
  void parseFilterBlock(Statement &statement);
  void parseLoopControl(Statement &statement, const std::string &name);
  std::vector<ExpressionPtr> parseFilterChain();

  // ---- Expressions
  ExpressionPtr node(Expression::Kind kind, int line);
  ExpressionPtr seal(ExpressionPtr expression);
  ExpressionPtr parseExpression();
  ExpressionPtr parseConditionalFree();
  ExpressionPtr binary(const std::string &op, ExpressionPtr left, ExpressionPtr right, int line);
  ExpressionPtr parseOr();
  ExpressionPtr parseAnd();
  ExpressionPtr parseNot();
  ExpressionPtr parseComparison();
  ExpressionPtr parseSum();
  ExpressionPtr parseConcat();
  ExpressionPtr parseProduct();
  ExpressionPtr parsePower();
  ExpressionPtr parseUnary(bool withFilters);
  ExpressionPtr parsePrimary();
  ExpressionPtr parseParenthesised();
  ExpressionPtr parseList();
  ExpressionPtr parseDict();
  void parseCallArguments(Expression &call);
  ExpressionPtr parsePostfix(ExpressionPtr value);
  ExpressionPtr parseSubscript(ExpressionPtr value);
  ExpressionPtr parseFiltersAndTests(ExpressionPtr value);

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  int depth_ = 0;
  int blockDepth_ = 0;
  int loopDepth_ = 0;
  bool callerSeen_ = false;
  int maxDepth_;
};

} // namespace vkl::lm::detail
