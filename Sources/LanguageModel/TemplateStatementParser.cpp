// Reading a chat template's statements: its tags, their bodies and the limits on how deeply
// they nest.

#include "LanguageModel/Internal/TemplateParser.hpp"

namespace vkl::lm::detail {

Body Parser::parseAll() {
  // With no closing tags to wait for, parseBody comes back only at the end token. A stray {% endif
  // %} at the top level is rejected by parseBlock.
  Body body = parseBody({});
  if (peek().kind != Token::Kind::end)
    syntaxError(peek().line, "unexpected '" + blockName() + "'");
  return body;
}

// ---- Tokens
const Token &Parser::peek(std::size_t ahead) const {
  // Looking past the end gives the last token again, so callers can look ahead without a bounds
  // check. The token list must not be empty.
  return tokens_[std::min(index_ + ahead, tokens_.size() - 1)];
}

// Returns the token being left behind, and stays put on the last one, so repeated calls at the end
// are harmless. The reference points into tokens_ and does not change as the index moves on.
const Token &Parser::next() {
  const Token &token = peek();
  if (index_ < tokens_.size() - 1)
    ++index_;
  return token;
}

bool Parser::isOp(const char *op, std::size_t ahead) const {
  return peek(ahead).kind == Token::Kind::op && peek(ahead).text == op;
}

bool Parser::isName(const char *name, std::size_t ahead) const {
  return peek(ahead).kind == Token::Kind::name && peek(ahead).text == name;
}

void Parser::expectOp(const char *op) {
  if (!isOp(op))
    syntaxError(peek().line, std::string("expected '") + op + "', found " + describe(peek()));
  next();
}

void Parser::expectName(const char *name) {
  if (!isName(name))
    syntaxError(peek().line, std::string("expected '") + name + "', found " + describe(peek()));
  next();
}

std::string Parser::identifier() {
  // Only the token's kind is checked. Words such as `in` and `if` are name tokens too and would be
  // accepted here.
  if (peek().kind != Token::Kind::name)
    syntaxError(peek().line, "expected a name, found " + describe(peek()));
  return next().text;
}

std::string Parser::describe(const Token &token) {
  switch (token.kind) {
  case Token::Kind::end:
    return "the end of the template";
  case Token::Kind::blockEnd:
    return "the end of the tag";
  case Token::Kind::variableEnd:
    return "the end of the expression";
  case Token::Kind::text:
    return "text";
  default:
    return "'" + token.text + "'";
  }
}

// The tag name after a `{%` at the current position.
std::string Parser::blockName() const {
  // Looks two tokens ahead and consumes neither, so callers skip the `{%` and the name with two
  // calls of next(). When there is no tag, the description returned serves error messages.
  return peek().kind == Token::Kind::blockBegin && peek(1).kind == Token::Kind::name
             ? peek(1).text
             : describe(peek());
}

void Parser::tooDeep(int line) const {
  syntaxError(line,
              "the template nests too deep (more than " + std::to_string(maxDepth_) + " levels)");
}

// Reads statements until a `{% name %}` tag with one of `ends` (left unread).
Body Parser::parseBody(const std::set<std::string> &ends) {
  Body body;
  // Leaves the loop in two ways: at the end of the template, or at a closing tag, which the caller
  // then reads to learn which one it was.
  for (;;) {
    const Token &token = peek();
    if (token.kind == Token::Kind::end) {
      // Only names that start with "end" are reported as missing: for an open `if`, waiting for
      // elif, else or endif, the message names 'endif'. At the top level the set is empty and the
      // end is expected.
      for (const auto &end : ends)
        if (end.rfind("end", 0) == 0)
          syntaxError(token.line, "missing '" + end + "'");
      return body;
    }
    if (token.kind == Token::Kind::text) {
      auto statement = std::make_unique<Statement>();
      statement->kind = Statement::Kind::text;
      statement->line = token.line;
      statement->text = next().text;
      body.push_back(std::move(statement));
      continue;
    }
    if (token.kind == Token::Kind::variableBegin) {
      const int line = next().line;
      auto statement = std::make_unique<Statement>();
      statement->kind = Statement::Kind::output;
      statement->line = line;
      statement->expression = parseExpression();
      // The expression parser stops where it cannot go on, so leftovers as in {{ a b }} are caught
      // here.
      if (peek().kind != Token::Kind::variableEnd)
        syntaxError(peek().line, "expected the end of the expression, found " + describe(peek()));
      next();
      body.push_back(std::move(statement));
      continue;
    }
    if (token.kind != Token::Kind::blockBegin)
      syntaxError(token.line, "unexpected " + describe(token));
    const std::string name = blockName();
    // Has to come before parseBlock, which rejects elif, else and every name that starts with
    // "end".
    if (ends.count(name))
      return body;
    body.push_back(parseBlock());
  }
}

void Parser::endTag() {
  if (peek().kind != Token::Kind::blockEnd)
    syntaxError(peek().line, "expected the end of the tag, found " + describe(peek()));
  next();
}

// Reads `{% name %}`.
void Parser::closingTag(const char *name) {
  // parseBody has already stopped at a block tag, so the opening needs no check of its own.
  next(); // {%
  expectName(name);
  endTag();
}

std::unique_ptr<Statement> Parser::parseBlock() {
  const int line = next().line; // {%
  // Held until the statement is complete, body included, so blocks nested in that body are parsed
  // while this guard still lives.
  BlockGuard guard(*this, line);
  const std::string name = identifier();
  auto statement = std::make_unique<Statement>();
  statement->line = line;
  // Continuation and closing tags get into this chain only when no enclosing parseBody was waiting
  // for them, hence "unexpected" for those and "unsupported" for unknown names.
  if (name == "if")
    parseIf(*statement);
  else if (name == "for")
    parseFor(*statement);
  else if (name == "set")
    parseSet(*statement);
  else if (name == "macro")
    parseMacro(*statement);
  else if (name == "call")
    parseCall(*statement);
  else if (name == "filter")
    parseFilterBlock(*statement);
  else if (name == "break" || name == "continue")
    parseLoopControl(*statement, name);
  else if (name == "elif" || name == "else" || name.rfind("end", 0) == 0)
    syntaxError(line, "unexpected '" + name + "'");
  else
    syntaxError(line, "unsupported tag '" + name + "'");
  return statement;
}

// Each turn of the loop reads one body and pairs it with the condition read before it; an `elif`
// supplies the condition for the next turn.
void Parser::parseIf(Statement &statement) {
  statement.kind = Statement::Kind::ifBlock;
  ExpressionPtr condition = parseExpression();
  endTag();
  for (;;) {
    Body body = parseBody({"elif", "else", "endif"});
    statement.branches.emplace_back(std::move(condition), std::move(body));
    const std::string tag = blockName();
    next();
    next();
    if (tag == "elif") {
      condition = parseExpression();
      endTag();
      continue;
    }
    // For `endif` this ends the whole statement; for `else` it ends only that tag, and the body
    // follows.
    endTag();
    if (tag == "else") {
      // Only `endif` is awaited from here on, so a second `else` or a late `elif` is reported by
      // parseBlock.
      statement.otherwise = parseBody({"endif"});
      closingTag("endif");
    }
    return;
  }
}

void Parser::parseFor(Statement &statement) {
  statement.kind = Statement::Kind::forBlock;
  statement.targets.push_back(identifier());
  while (isOp(",")) {
    next();
    statement.targets.push_back(identifier());
  }
  // runLoop keeps its own `loop` value in the same scope as the targets, and a target of that name
  // would overwrite it.
  for (const auto &target : statement.targets)
    if (target == "loop")
      syntaxError(statement.line, "a loop cannot assign to its own 'loop'");
  expectName("in");
  // Reads no conditional expression, so an `if` after the iterable is left for the loop's filter
  // below.
  statement.expression = parseConditionalFree();
  if (isName("if")) {
    next();
    statement.condition = parseConditionalFree();
  }
  if (isName("recursive"))
    syntaxError(peek().line, "unsupported loop option 'recursive'");
  endTag();
  // Raised for the main body only. A `break` in the else part belongs to an enclosing loop, or is
  // an error if there is none.
  ++loopDepth_;
  statement.body = parseBody({"else", "endfor"});
  --loopDepth_;
  if (blockName() == "else") {
    next();
    next();
    endTag();
    statement.otherwise = parseBody({"endfor"});
  }
  closingTag("endfor");
}

// Handles three forms: `x = value`, `ns.attribute = value`, and a block without `=` whose rendered
// body becomes the value, optionally passed through filters.
void Parser::parseSet(Statement &statement) {
  statement.targets.push_back(identifier());
  if (isOp(".")) {
    next();
    statement.attribute = identifier();
  }
  if (isOp(","))
    syntaxError(peek().line, "unsupported assignment to several names");
  // A tag that ends or goes on with `|` right after the name is the block form, as in {% set x |
  // upper %}.
  if (peek().kind == Token::Kind::blockEnd || isOp("|")) {
    if (!statement.attribute.empty())
      syntaxError(statement.line, "a block assignment needs a plain name");
    statement.kind = Statement::Kind::setBlock;
    if (isOp("|")) {
      next();
      statement.filters = parseFilterChain();
    }
    endTag();
    statement.body = parseBody({"endset"});
    closingTag("endset");
    return;
  }
  statement.kind = Statement::Kind::set;
  expectOp("=");
  statement.expression = parseExpression();
  endTag();
}

void Parser::parseParameters(MacroDefinition &macro) {
  expectOp("(");
  // A trailing comma is allowed: after `(a, b=1,` the test sees the closing parenthesis and stops.
  // If the comma between two names is missing, the loop breaks and expectOp reports it.
  while (!isOp(")")) {
    std::string parameter = identifier();
    ExpressionPtr fallback;
    if (isOp("=")) {
      next();
      fallback = parseExpression();
    }
    // A parameter without a default stores a null expression; callMacro then binds it to an
    // undefined value.
    macro.parameters.emplace_back(std::move(parameter), std::move(fallback));
    if (!isOp(","))
      break;
    next();
  }
  expectOp(")");
}

// The body of a macro or call block, up to `{% end %}`.
void Parser::parseFunctionBody(MacroDefinition &macro, const char *end) {
  const FunctionBody function(*this);
  // The flag of the enclosing body is set aside and cleared, so that usesCaller tells only about
  // the body read here.
  const bool callerSeen = callerSeen_;
  callerSeen_ = false;
  macro.body = parseBody({end});
  macro.usesCaller = callerSeen_;
  // A use found in this body also counts for the macro around it, so an outer macro that names
  // `caller` only inside a nested call block is still marked.
  callerSeen_ = callerSeen || callerSeen_;
  closingTag(end);
}

void Parser::parseMacro(Statement &statement) {
  statement.kind = Statement::Kind::macro;
  statement.macro = std::make_unique<MacroDefinition>();
  statement.macro->name = identifier();
  parseParameters(*statement.macro);
  endTag();
  parseFunctionBody(*statement.macro, "endmacro");
}

// {% call(parameters) macro(arguments) %}: the body is the macro's `caller`.
void Parser::parseCall(Statement &statement) {
  statement.kind = Statement::Kind::callBlock;
  statement.macro = std::make_unique<MacroDefinition>();
  // The block is stored as a macro of this name, so callMacro can run it like any other.
  statement.macro->name = "caller";
  // A parenthesis straight after the tag name is always taken as the body's parameter list, never
  // as the start of the call expression.
  if (isOp("("))
    parseParameters(*statement.macro);
  statement.expression = parseExpression();
  // Tests the outermost node, so a call with a filter behind it is refused. callBlock relies on
  // this when it takes the first operand as the callee.
  if (statement.expression->kind != Expression::Kind::call)
    syntaxError(statement.line, "a call block needs a call, such as {% call name() %}");
  endTag();
  parseFunctionBody(*statement.macro, "endcall");
}

void Parser::parseFilterBlock(Statement &statement) {
  statement.kind = Statement::Kind::filterBlock;
  statement.filters = parseFilterChain();
  endTag();
  statement.body = parseBody({"endfilter"});
  closingTag("endfilter");
}

void Parser::parseLoopControl(Statement &statement, const std::string &name) {
  if (loopDepth_ == 0)
    syntaxError(statement.line, "'" + name + "' outside a loop");
  statement.kind = name == "break" ? Statement::Kind::breakLoop : Statement::Kind::continueLoop;
  endTag();
}

// name(arguments) | name ...: filters with no input operand yet.
std::vector<ExpressionPtr> Parser::parseFilterChain() {
  std::vector<ExpressionPtr> filters;
  for (;;) {
    auto filter = node(Expression::Kind::filter, peek().line);
    filter->name = identifier();
    // The empty first operand holds the place of the input, so arguments start at index 1, where
    // Renderer::filterChain reads them.
    filter->operands.push_back(nullptr);
    if (isOp("("))
      parseCallArguments(*filter);
    filters.push_back(seal(std::move(filter)));
    if (!isOp("|"))
      return filters;
    next();
  }
}

Body parseTemplate(const std::string &source, int maxDepth) {
  return Parser(lexTemplate(source), maxDepth).parseAll();
}

} // namespace vkl::lm::detail
