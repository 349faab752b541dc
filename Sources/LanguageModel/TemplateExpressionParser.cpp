// Reading a chat template's expressions with the template language's operator precedence, each
// node's height held within the depth limit.

#include "LanguageModel/Internal/TemplateParser.hpp"

namespace vkl::lm::detail {

// ---- Expressions
ExpressionPtr Parser::node(Expression::Kind kind, int line) {
  // Sets only the kind and the line. The height is filled in by seal(), which must run after the
  // last operand is attached; leaves such as literals, variables and the empty tuple are returned
  // without it.
  auto expression = std::make_unique<Expression>();
  expression->kind = kind;
  expression->line = line;
  return expression;
}

// Completes a node with its operands: its height, held within the depth limit so that
// evaluating (and freeing) the tree stays shallow. A chain such as `a + b + c` is built in a
// loop, so only the heights bound it.
ExpressionPtr Parser::seal(ExpressionPtr expression) {
  int below = 0;
  // An operand may be null: a conditional without `else` and a slice with omitted parts both store
  // empty pointers to keep the positions of the others fixed. Keyword values come straight from
  // parseExpression(), so they are read without that check.
  for (const auto &operand : expression->operands)
    if (operand)
      below = std::max(below, operand->height);
  for (const auto &keyword : expression->keywords)
    below = std::max(below, keyword.second->height);
  expression->height = below + 1;
  // The enclosing blocks and the expression share one limit. With maxDepth_ 10 and blockDepth_ 3,
  // a height of 7 passes and a height of 8 goes to tooDeep().
  if (blockDepth_ + expression->height > maxDepth_)
    tooDeep(expression->line);
  return expression;
}

// The lowest precedence level. After `else` the recursion takes in any further conditional, so `a
// if b else c if d else e` groups to the right. The loop only repeats when `else` was left out: `a
// if b if c` wraps the first conditional as the value of the second.
ExpressionPtr Parser::parseExpression() {
  DepthGuard guard(*this, peek().line);
  ExpressionPtr value = parseOr();
  while (isName("if")) {
    const int line = next().line;
    auto conditional = node(Expression::Kind::conditional, line);
    ExpressionPtr condition = parseOr();
    ExpressionPtr otherwise;
    if (isName("else")) {
      next();
      otherwise = parseExpression();
    }
    // The order is value, condition, alternative, as Renderer::evaluate() reads them by position.
    // The third slot is pushed even when null, so it can be tested without checking the count.
    conditional->operands.push_back(std::move(value));
    conditional->operands.push_back(std::move(condition));
    conditional->operands.push_back(std::move(otherwise));
    value = seal(std::move(conditional));
  }
  return value;
}

// A loop's iterable and filter: `if` there belongs to the loop.
ExpressionPtr Parser::parseConditionalFree() {
  // Starting at parseOr() leaves a following `if` unread for the loop. It also skips the guard in
  // parseExpression(), so this method takes its own.
  DepthGuard guard(*this, peek().line);
  return parseOr();
}

// Shared by the left-associative levels: each passes the tree built so far as `left`, so `a - b -
// c` becomes `(a - b) - c`. Sealing at every step makes a long chain hit the height limit while it
// is being built.
ExpressionPtr Parser::binary(const std::string &op, ExpressionPtr left, ExpressionPtr right,
                             int line) {
  auto expression = node(Expression::Kind::binary, line);
  expression->name = op;
  expression->operands.push_back(std::move(left));
  expression->operands.push_back(std::move(right));
  return seal(std::move(expression));
}

// Each level parses its operands with the next tighter one, which is what gives the precedence: `a
// or b and c` becomes `a or (b and c)`.
ExpressionPtr Parser::parseOr() {
  ExpressionPtr left = parseAnd();
  while (isName("or")) {
    const int line = next().line;
    left = binary("or", std::move(left), parseAnd(), line);
  }
  return left;
}

ExpressionPtr Parser::parseAnd() {
  ExpressionPtr left = parseNot();
  while (isName("and")) {
    const int line = next().line;
    left = binary("and", std::move(left), parseNot(), line);
  }
  return left;
}

// `not` sits above comparisons, so `not a == b` negates the whole comparison. A run such as `not
// not a` recurses here without passing through parseExpression(), hence the separate guard; seal()
// alone would act only once the recursion had unwound.
ExpressionPtr Parser::parseNot() {
  if (isName("not")) {
    const int line = next().line;
    DepthGuard guard(*this, line);
    auto expression = node(Expression::Kind::logicalNot, line);
    expression->operands.push_back(parseNot());
    return seal(std::move(expression));
  }
  return parseComparison();
}

// Builds one node for a whole chain, so that the middle operands are evaluated once. `a < b <= c`
// holds the operands a, b, c and the ops `<`, `<=`: there is one operand more than there are ops.
ExpressionPtr Parser::parseComparison() {
  ExpressionPtr first = parseSum();
  ExpressionPtr chain;
  for (;;) {
    std::string op;
    if (peek().kind == Token::Kind::op &&
        (isOp("==") || isOp("!=") || isOp("<") || isOp(">") || isOp("<=") || isOp(">="))) {
      op = next().text;
    } else if (isName("in")) {
      next();
      // The second token is checked before either is taken, so a `not` without `in` after it ends
      // the comparison unread. The two words are stored as the single op "notin", the spelling
      // Renderer::comparison() tests for.
      op = "in";
    } else if (isName("not") && isName("in", 1)) {
      next();
      next();
      op = "notin";
    } else {
      break;
    }
    if (!chain) {
      // The line is read from `first` before it is moved into the chain. From then on `first` is
      // null, and the return below must pick the chain.
      chain = node(Expression::Kind::comparison, first->line);
      chain->operands.push_back(std::move(first));
    }
    chain->ops.push_back(op);
    chain->operands.push_back(parseSum());
  }
  return chain ? seal(std::move(chain)) : std::move(first);
}

// `~` binds tighter than `+` and `-` here, so `a + b ~ c` is `a + (b ~ c)`.
ExpressionPtr Parser::parseSum() {
  ExpressionPtr left = parseConcat();
  while (isOp("+") || isOp("-")) {
    const Token &op = next();
    left = binary(op.text, std::move(left), parseConcat(), op.line);
  }
  return left;
}

ExpressionPtr Parser::parseConcat() {
  ExpressionPtr left = parseProduct();
  while (isOp("~")) {
    const int line = next().line;
    left = binary("~", std::move(left), parseProduct(), line);
  }
  return left;
}

ExpressionPtr Parser::parseProduct() {
  ExpressionPtr left = parsePower();
  while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
    const Token &op = next();
    left = binary(op.text, std::move(left), parsePower(), op.line);
  }
  return left;
}

// `**` groups from the left and binds tighter than a sign: `-2 ** 2` is 4.
ExpressionPtr Parser::parsePower() {
  // Passing true lets each side take its own filters, so in `a ** b|f` the filter applies to b
  // alone.
  ExpressionPtr left = parseUnary(true);
  while (isOp("**")) {
    const int line = next().line;
    left = binary("**", std::move(left), parseUnary(true), line);
  }
  return left;
}

// `withFilters` is false for the operand of a sign, so that filters apply to the signed value:
// `-x|abs` is `(-x)|abs`. Attributes, subscripts and calls still belong to the operand, so `-x.y`
// negates `x.y`.
ExpressionPtr Parser::parseUnary(bool withFilters) {
  ExpressionPtr value;
  if (isOp("-") || isOp("+")) {
    const Token &op = next();
    DepthGuard guard(*this, op.line);
    ExpressionPtr operand = parseUnary(false);
    if (op.text == "-") {
      value = node(Expression::Kind::negate, op.line);
      value->operands.push_back(std::move(operand));
      value = seal(std::move(value));
    } else {
      // A plus sign leaves no node behind; its operand is passed on as it is.
      value = std::move(operand);
    }
  } else {
    value = parsePrimary();
  }
  value = parsePostfix(std::move(value));
  if (withFilters)
    value = parseFiltersAndTests(std::move(value));
  return value;
}

ExpressionPtr Parser::parsePrimary() {
  // The reference is still read after next() has moved on, so advancing must not invalidate the
  // token.
  const Token &token = peek();
  switch (token.kind) {
  case Token::Kind::name: {
    next();
    auto expression = node(Expression::Kind::literal, token.line);
    if (token.text == "true" || token.text == "True")
      expression->value = Value::of(true);
    else if (token.text == "false" || token.text == "False")
      expression->value = Value::of(false);
    else if (token.text == "none" || token.text == "None")
      expression->value = Value::none();
    else {
      expression->kind = Expression::Kind::variable;
      expression->name = token.text;
      // Once set, the flag stays set through later names; this method never clears it.
      callerSeen_ = callerSeen_ || token.text == "caller";
    }
    return expression;
  }
  case Token::Kind::string: {
    std::string text;
    const int line = token.line;
    // Adjacent strings are one string.
    while (peek().kind == Token::Kind::string)
      text += next().text;
    auto expression = node(Expression::Kind::literal, line);
    expression->value = Value::of(std::move(text));
    return expression;
  }
  case Token::Kind::integer: {
    next();
    auto expression = node(Expression::Kind::literal, token.line);
    expression->value = Value::of(token.integer);
    return expression;
  }
  case Token::Kind::number: {
    next();
    auto expression = node(Expression::Kind::literal, token.line);
    expression->value = Value::of(token.number);
    return expression;
  }
  case Token::Kind::op:
    if (token.text == "(")
      return parseParenthesised();
    if (token.text == "[")
      return parseList();
    if (token.text == "{")
      return parseDict();
    break;
  default:
    break;
  }
  syntaxError(token.line, "unexpected " + describe(token));
}

// `()` is an empty tuple, `(a)` is just a with no node of its own, and `(a,)` is a tuple of one:
// the comma makes the tuple, not the parentheses.
ExpressionPtr Parser::parseParenthesised() {
  const int line = next().line;
  DepthGuard guard(*this, line);
  if (isOp(")")) {
    next();
    return node(Expression::Kind::tuple, line);
  }
  ExpressionPtr first = parseExpression();
  if (!isOp(",")) {
    expectOp(")");
    return first;
  }
  auto tuple = node(Expression::Kind::tuple, line);
  tuple->operands.push_back(std::move(first));
  while (isOp(",")) {
    next();
    // Allows a trailing comma, as in `(a, b,)`.
    if (isOp(")"))
      break;
    tuple->operands.push_back(parseExpression());
  }
  expectOp(")");
  return seal(std::move(tuple));
}

ExpressionPtr Parser::parseList() {
  const int line = next().line;
  DepthGuard guard(*this, line);
  auto list = node(Expression::Kind::list, line);
  // The test for `]` runs again after each comma, which admits both `[]` and a trailing comma. A
  // lone comma, as in `[,]`, reaches parsePrimary() and is a syntax error.
  while (!isOp("]")) {
    list->operands.push_back(parseExpression());
    if (!isOp(","))
      break;
    next();
  }
  expectOp("]");
  return seal(std::move(list));
}

ExpressionPtr Parser::parseDict() {
  const int line = next().line;
  DepthGuard guard(*this, line);
  auto dict = node(Expression::Kind::dict, line);
  while (!isOp("}")) {
    // Keys and values alternate in the operands, so pair i is at 2i and 2i + 1. A key may be any
    // expression here; that it is a string is checked on evaluation.
    dict->operands.push_back(parseExpression());
    expectOp(":");
    dict->operands.push_back(parseExpression());
    if (!isOp(","))
      break;
    next();
  }
  expectOp("}");
  return seal(std::move(dict));
}

// Appends to a node whose operand 0 is already the callee, or the input of a filter or test.
// Positional arguments therefore start at 1, where Renderer::arguments() is told to begin.
void Parser::parseCallArguments(Expression &call) {
  expectOp("(");
  while (!isOp(")")) {
    // A name is a keyword only if `=` follows it; otherwise nothing has been consumed and it is
    // parsed as an ordinary expression.
    if (peek().kind == Token::Kind::name && isOp("=", 1)) {
      std::string key = next().text;
      next();
      call.keywords.emplace_back(std::move(key), parseExpression());
    } else {
      if (!call.keywords.empty())
        syntaxError(peek().line, "a positional argument follows a keyword argument");
      call.operands.push_back(parseExpression());
    }
    if (!isOp(","))
      break;
    next();
  }
  expectOp(")");
}

// Each turn wraps the value so far, so `a.b[0](c)` becomes a call of a subscript of an attribute
// of a.
ExpressionPtr Parser::parsePostfix(ExpressionPtr value) {
  for (;;) {
    if (isOp(".")) {
      const int line = next().line;
      auto attribute = node(Expression::Kind::attribute, line);
      if (peek().kind == Token::Kind::integer) {
        // `items.0` is an index.
        attribute->kind = Expression::Kind::subscript;
        auto index = node(Expression::Kind::literal, line);
        index->value = Value::of(next().integer);
        attribute->operands.push_back(std::move(value));
        attribute->operands.push_back(std::move(index));
      } else {
        attribute->name = identifier();
        attribute->operands.push_back(std::move(value));
      }
      value = seal(std::move(attribute));
    } else if (isOp("[")) {
      value = parseSubscript(std::move(value));
    } else if (isOp("(")) {
      auto call = node(Expression::Kind::call, peek().line);
      call->operands.push_back(std::move(value));
      parseCallArguments(*call);
      value = seal(std::move(call));
    } else {
      return value;
    }
  }
}

// `part` counts the colons seen: `[1:2]` fills slots 0 and 1, and `[::2]` fills only slot 2. A
// second expression with no colon between is refused, so no slot is overwritten.
ExpressionPtr Parser::parseSubscript(ExpressionPtr value) {
  const int line = next().line;
  DepthGuard guard(*this, line);
  ExpressionPtr parts[3];
  int part = 0;
  bool isSlice = false;
  while (!isOp("]")) {
    if (isOp(":")) {
      isSlice = true;
      if (++part > 2)
        syntaxError(line, "a slice has more than three parts");
      next();
      continue;
    }
    if (parts[part])
      syntaxError(peek().line, "expected ']' or ':', found " + describe(peek()));
    parts[part] = parseExpression();
  }
  next();
  auto expression = node(isSlice ? Expression::Kind::slice : Expression::Kind::subscript, line);
  expression->operands.push_back(std::move(value));
  if (isSlice) {
    // A slice has four operands whatever was written, with null for an omitted bound, because
    // Renderer::slice() reads start, stop and step at 1, 2 and 3.
    for (auto &p : parts)
      expression->operands.push_back(std::move(p));
  } else {
    if (!parts[0])
      syntaxError(line, "an empty subscript");
    expression->operands.push_back(std::move(parts[0]));
  }
  return seal(std::move(expression));
}

// Filters and tests apply from left to right: `a|f|g` gives g the result of f. A filter after a
// test takes the test's result.
ExpressionPtr Parser::parseFiltersAndTests(ExpressionPtr value) {
  for (;;) {
    if (isOp("|")) {
      const int line = next().line;
      auto filter = node(Expression::Kind::filter, line);
      // Filter and test names are checked when they are used: a branch that never runs
      // (tool calls, say) may name others.
      filter->name = identifier();
      filter->operands.push_back(std::move(value));
      if (isOp("("))
        parseCallArguments(*filter);
      value = seal(std::move(filter));
    } else if (isName("is")) {
      const int line = next().line;
      auto test = node(Expression::Kind::test, line);
      if (isName("not")) {
        next();
        test->negated = true;
      }
      test->name = identifier();
      test->operands.push_back(std::move(value));
      const Token &after = peek();
      // A test may take one argument without parentheses, as in `x is divisibleby 3`. `else`, `or`
      // and `and` are excluded so that `x is defined and y` leaves `and` to the level above.
      if (isOp("(")) {
        parseCallArguments(*test);
      } else if ((after.kind == Token::Kind::name || after.kind == Token::Kind::string ||
                  after.kind == Token::Kind::integer || after.kind == Token::Kind::number ||
                  isOp("[") || isOp("{")) &&
                 !isName("else") && !isName("or") && !isName("and")) {
        // The argument takes postfixes but no filters, so `x is eq y.z|f` compares with `y.z` and
        // then filters the outcome.
        test->operands.push_back(parsePostfix(parsePrimary()));
      }
      value = seal(std::move(test));
    } else {
      return value;
    }
  }
}

} // namespace vkl::lm::detail
