// Reading a chat template: the lexer (with the whitespace control chat templates rely on) and
// a recursive-descent parser with the template language's operator precedence.

#include "LanguageModel/ChatTemplate.hpp"
#include "LanguageModel/Internal/StackRoom.hpp"
#include "LanguageModel/Internal/TemplateSyntax.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <cstdlib>
#include <set>

namespace vkl::lm::detail {

namespace {

[[noreturn]] void syntaxError(int line, const std::string &message) {
  throw ChatTemplateError("chat template line " + std::to_string(line) + ": " + message);
}

// One piece of the template. Text outside tags is a single `text` token, while the inside of a tag
// is split into names, literals and operators between a begin and an end token. Whitespace control
// is settled before tokens are stored, so the parser never has to think about it.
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
  // Holds the decoded value for a string, the normalized text for `text`, and the digits without
  // underscores for a number. It is empty for the begin and end markers.
  std::string text;
  int line;
  std::int64_t integer = 0;
  double number = 0;
};

// The cast matters for UTF-8 bytes above 0x7F: where `char` is signed they are negative, which
// `std::isalpha` and its relatives do not accept.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// Leaves out the newline, which `leftStripLine` depends on to stay within one line; `isWhite` adds
// it for the `-` sign, which strips across lines.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool isWhite(char c) { return isBlank(c) || c == '\n'; }

// Splits the source into tokens in one pass. `run` alternates between plain text and tags: it cuts
// the text up to the next opening, trims it according to that opening and the previous closing,
// then hands over to `skipComment` or `lexTag`, which move `pos_` past the tag. `line_` has to be
// advanced wherever a newline is passed, since error messages use it.
class Lexer {
public:
  explicit Lexer(const std::string &source) : source_(source) {}

  std::vector<Token> run() {
    // One trailing newline of the template is not part of its output.
    std::size_t size = source_.size();
    // A final "\r\n" goes as a whole, and just one line break is dropped: "a\n\n" still ends in
    // one newline. The source itself is not changed; `end_` marks where reading stops, so scans
    // compare with it and not with the source's size.
    if (size && source_[size - 1] == '\n') {
      --size;
      if (size && source_[size - 1] == '\r')
        --size;
    }
    end_ = size;
    while (pos_ < end_) {
      const std::size_t open = findOpening(pos_);
      std::string text = source_.substr(pos_, open - pos_);
      // The line is noted before `countLines` moves past the text, so the token carries the line
      // on which its text begins.
      const int textLine = line_;
      countLines(pos_, open);
      pos_ = open;
      if (open >= end_) {
        pushText(std::move(text), textLine);
        break;
      }
      const char type = source_[open + 1];
      const char sign = open + 2 < end_ ? source_[open + 2] : '\0';
      // `{%-`, `{{-` and `{#-` remove all whitespace before them, line breaks included. Without a
      // sign, block tags and comments lose just the indentation on their own line, and `{{` keeps
      // it because its value is printed there. `+` keeps it for the others too.
      if (sign == '-') {
        while (!text.empty() && isWhite(text.back()))
          text.pop_back();
      } else if (sign != '+' && type != '{') {
        leftStripLine(text);
      }
      pushText(std::move(text), textLine);
      // The sign belongs to the opening and is skipped with it. So `{{-1}}` strips the whitespace
      // before it and prints 1, while `{{ -1 }}` prints -1.
      pos_ = open + 2 + (sign == '-' || sign == '+' ? 1 : 0);
      if (type == '#')
        skipComment();
      else
        lexTag(type == '{');
    }
    // The parser relies on this last token: its cursor stops there, and its lookahead never runs
    // past it.
    tokens_.push_back({Token::Kind::end, "", line_});
    // Moves the tokens out, so `run` is meant to be called once per Lexer.
    return std::move(tokens_);
  }

private:
  std::size_t findOpening(std::size_t from) const {
    // Needs two characters before `end_`, so a lone `{` at the end stays text, and `run` may read
    // the character after an opening without a check.
    for (std::size_t i = from; i + 1 < end_; ++i)
      if (source_[i] == '{' &&
          (source_[i + 1] == '{' || source_[i + 1] == '%' || source_[i + 1] == '#'))
        return i;
    return end_;
  }

  void countLines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      line_ += source_[i] == '\n';
  }

  // Blanks between the start of a line and a block tag are not output.
  void leftStripLine(std::string &text) const {
    const std::size_t newline = text.rfind('\n');
    const std::size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
    // With no newline in the text, its start is a line start only if the previous tag left it so.
    // In `{{ x }} {% if y %}` the space follows output on the same line and is kept.
    if (newline == std::string::npos && !lineStarting_)
      return;
    for (std::size_t i = lineStart; i < text.size(); ++i)
      if (!isBlank(text[i]))
        return;
    // Reached when the last line is blank: "a\n  " before `{%` becomes "a\n". The newline itself
    // stays.
    text.resize(lineStart);
  }

  void pushText(std::string text, int line) {
    // Strips on behalf of the closing tag before this text. The flag is cleared even when the text
    // is empty, so in `{% a -%}{{ b }} c` the space after `b` survives.
    if (stripNext_) {
      std::size_t i = 0;
      while (i < text.size() && isWhite(text[i]))
        ++i;
      text.erase(0, i);
      stripNext_ = false;
    }
    if (text.empty())
      return;
    // Line breaks of the template's own text are written as "\n".
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // "\r\n" and a lone "\r" both become one "\n". This comes after the stripping, which still
      // sees the source's own line breaks.
      if (text[i] == '\r') {
        normalized.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n')
          ++i;
      } else {
        normalized.push_back(text[i]);
      }
    }
    tokens_.push_back({Token::Kind::text, std::move(normalized), line});
  }

  // After a block or comment: `-` strips all following whitespace, `+` keeps it, otherwise one
  // line break is dropped.
  void afterBlockEnd(char sign) {
    if (sign == '-') {
      stripNext_ = true;
      // Looks ahead without moving `pos_`. The whitespace stays in the next text, where
      // `countLines` counts its newlines and `pushText` then erases it; moving past it here would
      // lose those lines from the count.
      std::size_t i = pos_;
      while (i < end_ && isWhite(source_[i]))
        ++i;
      lineStarting_ = i > pos_ && source_[i - 1] == '\n';
      return;
    }
    lineStarting_ = false;
    if (sign == '+')
      return;
    // This line break never reaches a text token, so its line is counted here. The text that
    // follows then begins a line, which lets a tag indented on that next line have its blanks
    // stripped.
    if (pos_ < end_ && source_[pos_] == '\n') {
      ++pos_;
      ++line_;
      lineStarting_ = true;
    } else if (pos_ + 1 < end_ && source_[pos_] == '\r' && source_[pos_ + 1] == '\n') {
      pos_ += 2;
      ++line_;
      lineStarting_ = true;
    }
  }

  void skipComment() {
    const std::size_t close = source_.find("#}", pos_);
    if (close == std::string::npos || close + 2 > end_)
      syntaxError(line_, "a comment is not closed");
    // The test against `pos_` keeps a sign from serving twice: in `{#-#}` the `-` was taken by the
    // opening, `close` equals `pos_`, and the closing has no sign.
    const char sign = close > pos_ && (source_[close - 1] == '-' || source_[close - 1] == '+')
                          ? source_[close - 1]
                          : '\0';
    countLines(pos_, close);
    pos_ = close + 2;
    afterBlockEnd(sign);
  }

  void lexTag(bool variable) {
    tokens_.push_back({variable ? Token::Kind::variableBegin : Token::Kind::blockBegin, "", line_});
    // Counts dict braces still open in the expression. In `{{ {'a': 1}}}` the first `}` closes the
    // dict because the count is 1; the count is then 0 and the remaining `}}` ends the expression.
    int braces = 0;
    for (;;) {
      while (pos_ < end_ && isWhite(source_[pos_])) {
        line_ += source_[pos_] == '\n';
        ++pos_;
      }
      if (pos_ >= end_)
        syntaxError(line_, variable ? "an expression is not closed" : "a tag is not closed");
      const char c = source_[pos_];
      // Closing, with its whitespace-control sign.
      for (const char sign : {'\0', '-', '+'}) {
        const std::size_t at = pos_ + (sign ? 1 : 0);
        if (sign && c != sign)
          continue;
        if (variable && braces == 0 && source_.compare(at, 2, "}}") == 0 && at + 2 <= end_) {
          pos_ = at + 2;
          tokens_.push_back({Token::Kind::variableEnd, "", line_});
          // Unlike a block tag, an expression without `-` leaves the following line break in the
          // output, and the text after it does not begin a line.
          if (sign == '-')
            afterBlockEnd('-');
          else
            lineStarting_ = false;
          return;
        }
        if (!variable && source_.compare(at, 2, "%}") == 0 && at + 2 <= end_) {
          pos_ = at + 2;
          tokens_.push_back({Token::Kind::blockEnd, "", line_});
          afterBlockEnd(sign);
          return;
        }
      }
      if (isNameStart(c)) {
        std::size_t i = pos_;
        while (i < end_ && isNameChar(source_[i]))
          ++i;
        tokens_.push_back({Token::Kind::name, source_.substr(pos_, i - pos_), line_});
        pos_ = i;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        lexNumber();
      } else if (c == '"' || c == '\'') {
        lexString(c);
      } else {
        // The first match wins, so two-character operators come before their one-character
        // beginnings: with `/` ahead of `//`, a floor division would be read as two divisions.
        static const char *const operators[] = {"//", "==", "!=", "<=", ">=", "**", "+", "-", "*",
                                                "/",  "%",  "~",  "<",  ">",  "=",  "(", ")", "[",
                                                "]",  "{",  "}",  ",",  ".",  ":",  "|"};
        const char *found = nullptr;
        for (const char *op : operators)
          if (source_.compare(pos_, std::char_traits<char>::length(op), op) == 0) {
            found = op;
            break;
          }
        if (!found)
          syntaxError(line_, std::string("unexpected character '") + c + "'");
        const std::string op = found;
        braces += op == "{" ? 1 : op == "}" ? -1 : 0;
        tokens_.push_back({Token::Kind::op, op, line_});
        pos_ += op.size();
      }
    }
  }

  void lexNumber() {
    std::size_t i = pos_;
    // Underscores may group the digits of the integer part: `1_000` is 1000. A minus sign is never
    // part of the number; it arrives as an operator.
    while (i < end_ && (std::isdigit(static_cast<unsigned char>(source_[i])) || source_[i] == '_'))
      ++i;
    bool fraction = false;
    // A point counts as a fraction only with a digit after it. Otherwise it is left for the parser
    // as attribute access.
    if (i + 1 < end_ && source_[i] == '.' &&
        std::isdigit(static_cast<unsigned char>(source_[i + 1]))) {
      fraction = true;
      ++i;
      while (i < end_ && std::isdigit(static_cast<unsigned char>(source_[i])))
        ++i;
    }
    if (i < end_ && (source_[i] == 'e' || source_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < end_ && (source_[j] == '+' || source_[j] == '-'))
        ++j;
      // The exponent is taken only if a digit follows, tried with `j` so that `i` stays put when
      // it does not. An exponent makes the literal a floating-point number: `1e3` is 1000.0, not
      // the integer 1000.
      if (j < end_ && std::isdigit(static_cast<unsigned char>(source_[j]))) {
        fraction = true;
        i = j;
        while (i < end_ && std::isdigit(static_cast<unsigned char>(source_[i])))
          ++i;
      }
    }
    std::string digits;
    for (std::size_t k = pos_; k < i; ++k)
      if (source_[k] != '_')
        digits.push_back(source_[k]);
    Token token{fraction ? Token::Kind::number : Token::Kind::integer, digits, line_};
    if (fraction) {
      token.number = std::strtod(digits.c_str(), nullptr);
    } else {
      // `strtoll` sets `errno` on overflow but does not clear it on success, so a value left by an
      // earlier call would be taken for an overflow. 9223372036854775807 passes; one more is
      // refused.
      errno = 0;
      char *stop = nullptr;
      token.integer = std::strtoll(digits.c_str(), &stop, 10);
      if (errno == ERANGE)
        syntaxError(line_, "the number " + digits + " is too large");
    }
    tokens_.push_back(std::move(token));
    pos_ = i;
  }

  void lexString(char quote) {
    std::string value;
    std::size_t i = pos_ + 1;
    // Errors name the line where the string opens, since an unclosed one runs to the end of the
    // template. `line_` itself moves on with each newline inside.
    const int startLine = line_;
    for (;;) {
      if (i >= end_)
        syntaxError(startLine, "a string is not closed");
      const char c = source_[i];
      if (c == quote)
        break;
      if (c == '\n')
        ++line_;
      if (c != '\\') {
        value.push_back(c);
        ++i;
        continue;
      }
      if (i + 1 >= end_)
        syntaxError(startLine, "a string is not closed");
      const char e = source_[i + 1];
      i += 2;
      switch (e) {
      case 'n':
        value.push_back('\n');
        break;
      case 't':
        value.push_back('\t');
        break;
      case 'r':
        value.push_back('\r');
        break;
      case 'b':
        value.push_back('\b');
        break;
      case 'f':
        value.push_back('\f');
        break;
      case 'v':
        value.push_back('\v');
        break;
      case '0':
        value.push_back('\0');
        break;
      case '\\':
        value.push_back('\\');
        break;
      case '\'':
        value.push_back('\'');
        break;
      case '"':
        value.push_back('"');
        break;
      // A backslash before a newline joins the lines: neither character enters the string, but the
      // line is counted.
      case '\n':
        ++line_;
        break;
      case 'x':
      case 'u':
      case 'U': {
        // The value is a code point, not a byte: `\xe9` appends U+00E9, which takes two bytes in
        // UTF-8.
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + digits > end_)
          syntaxError(startLine, "a string has a short escape");
        const std::string hex = source_.substr(i, digits);
        char *stop = nullptr;
        const unsigned long code = std::strtoul(hex.c_str(), &stop, 16);
        if (stop != hex.c_str() + digits || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
          syntaxError(startLine, "a string has a bad escape '\\" + std::string(1, e) + hex + "'");
        appendUTF8(value, static_cast<char32_t>(code));
        i += digits;
        break;
      }
      default:
        // Unknown escapes stay as written.
        value.push_back('\\');
        value.push_back(e);
      }
    }
    tokens_.push_back({Token::Kind::string, std::move(value), startLine});
    pos_ = i + 1;
  }

  // A reference, so the source must outlive the Lexer. Tokens own copies of their text and do not
  // depend on it.
  const std::string &source_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  int line_ = 1;
  // Set by a closing `-` and used up by the next `pushText`.
  bool stripNext_ = false;
  // Whether the text at `pos_` begins a line. It starts out true, so blanks before a block tag on
  // the very first line are stripped as well.
  bool lineStarting_ = true;
  std::vector<Token> tokens_;
};

// Turns the tokens into a tree with one cursor that moves forward only. `parseBody` collects
// statements and `parseBlock` handles one tag, calling `parseBody` again for what the tag
// encloses. For expressions each precedence level has a method that calls the next tighter one,
// from `parseExpression` (`if`/`else`) down through `parseOr` and `parseSum` to `parsePrimary`.
// Depth is bounded twice: guards limit the recursion of the parser, and `seal` limits the height
// of the finished tree.
class Parser {
public:
  Parser(std::vector<Token> tokens, int maxDepth)
      : tokens_(std::move(tokens)), maxDepth_(maxDepth) {}

  Body parseAll() {
    Body body = parseBody({});
    if (peek().kind != Token::Kind::end)
      syntaxError(peek().line, "unexpected '" + blockName() + "'");
    return body;
  }

private:
  // ---- Tokens
  const Token &peek(std::size_t ahead = 0) const {
    // Clamped to the last token, so looking ahead near the end yields the end token. This needs a
    // non-empty list, which `Lexer::run` provides.
    return tokens_[std::min(index_ + ahead, tokens_.size() - 1)];
  }
  const Token &next() {
    const Token &token = peek();
    // Stays on the end token once there. The returned reference remains valid after the cursor
    // moves, because `tokens_` is not changed while parsing; several methods keep such a reference
    // across further calls.
    if (index_ < tokens_.size() - 1)
      ++index_;
    return token;
  }
  bool isOp(const char *op, std::size_t ahead = 0) const {
    return peek(ahead).kind == Token::Kind::op && peek(ahead).text == op;
  }
  bool isName(const char *name, std::size_t ahead = 0) const {
    return peek(ahead).kind == Token::Kind::name && peek(ahead).text == name;
  }
  void expectOp(const char *op) {
    if (!isOp(op))
      syntaxError(peek().line, std::string("expected '") + op + "', found " + describe(peek()));
    next();
  }
  void expectName(const char *name) {
    if (!isName(name))
      syntaxError(peek().line, std::string("expected '") + name + "', found " + describe(peek()));
    next();
  }
  std::string identifier() {
    if (peek().kind != Token::Kind::name)
      syntaxError(peek().line, "expected a name, found " + describe(peek()));
    return next().text;
  }
  static std::string describe(const Token &token) {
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
  std::string blockName() const {
    // For anything but a tag with a name it falls back to a description for messages, which
    // matches none of the names that callers compare it with.
    return peek().kind == Token::Kind::blockBegin && peek(1).kind == Token::Kind::name
               ? peek(1).text
               : describe(peek());
  }

  [[noreturn]] void tooDeep(int line) const {
    syntaxError(line,
                "the template nests too deep (more than " + std::to_string(maxDepth_) + " levels)");
  }

  // Held by each method through which the grammar can nest, for as long as its part is being read.
  // It also stops when the thread's stack runs low, whatever the count, and reports both cases
  // with the same error.
  struct DepthGuard {
    DepthGuard(Parser &parser, int line) : parser(parser) {
      if (++parser.depth_ > parser.maxDepth_ || stackRunsLow()) {
        // A constructor that throws gets no destructor call, so the count is taken back here.
        --parser.depth_;
        parser.tooDeep(line);
      }
    }
    ~DepthGuard() { --parser.depth_; }
    Parser &parser;
  };

  // Blocks count towards the height of every expression inside them.
  struct BlockGuard {
    // The depth check runs first, as `depth` is the first member. If it throws, `blockDepth_` has
    // not been raised yet and needs no undoing.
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
      // Zero makes `break` an error directly inside a macro, even when the macro is defined within
      // a loop. The destructor brings the outer count back, also when an error unwinds.
      parser.loopDepth_ = 0;
    }
    ~FunctionBody() { parser.loopDepth_ = loops; }
    Parser &parser;
    int loops;
  };

  // ---- Statements

  // Reads statements until a `{% name %}` tag with one of `ends` (left unread).
  Body parseBody(const std::set<std::string> &ends) {
    Body body;
    for (;;) {
      const Token &token = peek();
      if (token.kind == Token::Kind::end) {
        // Running out of tokens is fine for the outermost body, whose `ends` is empty. Any other
        // body has a tag starting with "end" in its set, and that one is reported: for `elif`,
        // `else` and `endif` the message is "missing 'endif'".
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
        if (peek().kind != Token::Kind::variableEnd)
          syntaxError(peek().line, "expected the end of the expression, found " + describe(peek()));
        next();
        body.push_back(std::move(statement));
        continue;
      }
      if (token.kind != Token::Kind::blockBegin)
        syntaxError(token.line, "unexpected " + describe(token));
      const std::string name = blockName();
      // The tag stays unread so that the caller can see which one ended the body and act on it.
      if (ends.count(name))
        return body;
      body.push_back(parseBlock());
    }
  }

  void endTag() {
    if (peek().kind != Token::Kind::blockEnd)
      syntaxError(peek().line, "expected the end of the tag, found " + describe(peek()));
    next();
  }

  // Reads `{% name %}`.
  void closingTag(const char *name) {
    // Skips the token unchecked. That holds because `parseBody` has just returned, which it does
    // inside a block only in front of a `{%`.
    next(); // {%
    expectName(name);
    endTag();
  }

  std::unique_ptr<Statement> parseBlock() {
    const int line = next().line; // {%
    // Lives until the closing tag is read, so expressions in the opening tag count as inside the
    // block too.
    BlockGuard guard(*this, line);
    const std::string name = identifier();
    auto statement = std::make_unique<Statement>();
    statement->line = line;
    // A middle or closing tag that gets here was not expected by the body around it, so it is
    // called unexpected, not unsupported.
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

  void parseIf(Statement &statement) {
    statement.kind = Statement::Kind::ifBlock;
    ExpressionPtr condition = parseExpression();
    endTag();
    for (;;) {
      // Each pass stores one condition with its body. `{% if a %}x{% elif b %}y{% else %}z{% endif
      // %}` gives two branches, (a, x) and (b, y), and z as `otherwise`.
      Body body = parseBody({"elif", "else", "endif"});
      statement.branches.emplace_back(std::move(condition), std::move(body));
      const std::string tag = blockName();
      // Skips the `{%` and the tag name that `parseBody` left unread.
      next();
      next();
      if (tag == "elif") {
        condition = parseExpression();
        endTag();
        continue;
      }
      // Ends either the `else` tag or the `endif` tag. In the second case the block is complete
      // and nothing more is read.
      endTag();
      if (tag == "else") {
        statement.otherwise = parseBody({"endif"});
        closingTag("endif");
      }
      return;
    }
  }

  void parseFor(Statement &statement) {
    statement.kind = Statement::Kind::forBlock;
    statement.targets.push_back(identifier());
    while (isOp(",")) {
      next();
      statement.targets.push_back(identifier());
    }
    // The name `loop` is kept for the loop's own variable, so it is refused as a target, also
    // among several as in `for a, loop in x`.
    for (const auto &target : statement.targets)
      if (target == "loop")
        syntaxError(statement.line, "a loop cannot assign to its own 'loop'");
    expectName("in");
    // Stops before an `if`, which is then read as the loop's filter. A conditional iterable
    // therefore needs parentheses: `for x in (a if b else c)`.
    statement.expression = parseConditionalFree();
    if (isName("if")) {
      next();
      statement.condition = parseConditionalFree();
    }
    if (isName("recursive"))
      syntaxError(peek().line, "unsupported loop option 'recursive'");
    endTag();
    // Raised around the main body alone. A `break` in the loop's `else` part belongs to an
    // enclosing loop, and is an error if there is none.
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

  void parseSet(Statement &statement) {
    statement.targets.push_back(identifier());
    if (isOp(".")) {
      next();
      statement.attribute = identifier();
    }
    if (isOp(","))
      syntaxError(peek().line, "unsupported assignment to several names");
    // What follows the name decides the form: the end of the tag or a `|` starts a block whose
    // body is the value, as in `{% set x | trim %}…{% endset %}`; otherwise `=` and an expression
    // must follow.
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

  // `(a, b=2)` gives `a` with a null fallback, meaning no default, and `b` with the literal 2. A
  // comma before the closing parenthesis is accepted.
  void parseParameters(MacroDefinition &macro) {
    expectOp("(");
    while (!isOp(")")) {
      std::string parameter = identifier();
      ExpressionPtr fallback;
      if (isOp("=")) {
        next();
        fallback = parseExpression();
      }
      macro.parameters.emplace_back(std::move(parameter), std::move(fallback));
      if (!isOp(","))
        break;
      next();
    }
    expectOp(")");
  }

  // The body of a macro or call block, up to `{% end %}`.
  void parseFunctionBody(MacroDefinition &macro, const char *end) {
    const FunctionBody function(*this);
    // Finds out whether this body mentions `caller`. The flag is cleared for the body, read
    // afterwards, then merged with what was seen before, so a mention in an inner macro also marks
    // the macros around it. Parameter defaults are read before this point and count for the
    // enclosing body.
    const bool callerSeen = callerSeen_;
    callerSeen_ = false;
    macro.body = parseBody({end});
    macro.usesCaller = callerSeen_;
    callerSeen_ = callerSeen || callerSeen_;
    closingTag(end);
  }

  void parseMacro(Statement &statement) {
    statement.kind = Statement::Kind::macro;
    statement.macro = std::make_unique<MacroDefinition>();
    statement.macro->name = identifier();
    parseParameters(*statement.macro);
    endTag();
    parseFunctionBody(*statement.macro, "endmacro");
  }

  // {% call(parameters) macro(arguments) %}: the body is the macro's `caller`.
  void parseCall(Statement &statement) {
    statement.kind = Statement::Kind::callBlock;
    statement.macro = std::make_unique<MacroDefinition>();
    statement.macro->name = "caller";
    // Parentheses directly after `call` are the body's parameters, not part of the call: in `{%
    // call(item) show(items) %}` the body takes `item`, and `show(items)` is what is called.
    if (isOp("("))
      parseParameters(*statement.macro);
    statement.expression = parseExpression();
    // Looks at the outermost node, so `{% call show()|upper %}` is refused as well: its outermost
    // node is the filter.
    if (statement.expression->kind != Expression::Kind::call)
      syntaxError(statement.line, "a call block needs a call, such as {% call name() %}");
    endTag();
    parseFunctionBody(*statement.macro, "endcall");
  }

  void parseFilterBlock(Statement &statement) {
    statement.kind = Statement::Kind::filterBlock;
    statement.filters = parseFilterChain();
    endTag();
    statement.body = parseBody({"endfilter"});
    closingTag("endfilter");
  }

  void parseLoopControl(Statement &statement, const std::string &name) {
    if (loopDepth_ == 0)
      syntaxError(statement.line, "'" + name + "' outside a loop");
    statement.kind = name == "break" ? Statement::Kind::breakLoop : Statement::Kind::continueLoop;
    endTag();
  }

  // name(arguments) | name ...: filters with no input operand yet.
  std::vector<ExpressionPtr> parseFilterChain() {
    std::vector<ExpressionPtr> filters;
    for (;;) {
      auto filter = node(Expression::Kind::filter, peek().line);
      filter->name = identifier();
      // Operand 0 is the input in a filter node. It stays null here because the input is the
      // block's text, and arguments start at index 1 as they do in an ordinary filter expression.
      filter->operands.push_back(nullptr);
      if (isOp("("))
        parseCallArguments(*filter);
      filters.push_back(seal(std::move(filter)));
      if (!isOp("|"))
        return filters;
      next();
    }
  }

  // ---- Expressions

  ExpressionPtr node(Expression::Kind kind, int line) {
    auto expression = std::make_unique<Expression>();
    expression->kind = kind;
    expression->line = line;
    return expression;
  }

  // Completes a node with its operands: its height, held within the depth limit so that
  // evaluating (and freeing) the tree stays shallow. A chain such as `a + b + c` is built in a
  // loop, so only the heights bound it.
  ExpressionPtr seal(ExpressionPtr expression) {
    // One more than the tallest operand or keyword value: over heights 1 and 3 the node gets 4.
    // Null operands, such as a missing `else` or a filter block's input, are skipped. Operands
    // must be in place before this call, or the height comes out too small.
    int below = 0;
    for (const auto &operand : expression->operands)
      if (operand)
        below = std::max(below, operand->height);
    for (const auto &keyword : expression->keywords)
      below = std::max(below, keyword.second->height);
    expression->height = below + 1;
    // With a limit of 64, an expression inside two nested blocks may be at most 62 high.
    if (blockDepth_ + expression->height > maxDepth_)
      tooDeep(expression->line);
    return expression;
  }

  ExpressionPtr parseExpression() {
    DepthGuard guard(*this, peek().line);
    ExpressionPtr value = parseOr();
    while (isName("if")) {
      const int line = next().line;
      auto conditional = node(Expression::Kind::conditional, line);
      ExpressionPtr condition = parseOr();
      ExpressionPtr otherwise;
      if (isName("else")) {
        next();
        // Recursing here groups to the right: `a if p else b if q else c` reads as `a if p else (b
        // if q else c)`.
        otherwise = parseExpression();
      }
      // The operands are stored in source order: the value, the condition, then the alternative,
      // which is null when there is no `else`.
      conditional->operands.push_back(std::move(value));
      conditional->operands.push_back(std::move(condition));
      conditional->operands.push_back(std::move(otherwise));
      value = seal(std::move(conditional));
    }
    return value;
  }

  // A loop's iterable and filter: `if` there belongs to the loop.
  ExpressionPtr parseConditionalFree() {
    DepthGuard guard(*this, peek().line);
    return parseOr();
  }

  ExpressionPtr binary(const std::string &op, ExpressionPtr left, ExpressionPtr right, int line) {
    auto expression = node(Expression::Kind::binary, line);
    expression->name = op;
    expression->operands.push_back(std::move(left));
    expression->operands.push_back(std::move(right));
    return seal(std::move(expression));
  }

  // `or` is looser than `and`: `a or b and c` is `a or (b and c)`. The loop groups equal operators
  // from the left, and the levels below work the same way.
  ExpressionPtr parseOr() {
    ExpressionPtr left = parseAnd();
    while (isName("or")) {
      const int line = next().line;
      left = binary("or", std::move(left), parseAnd(), line);
    }
    return left;
  }

  ExpressionPtr parseAnd() {
    ExpressionPtr left = parseNot();
    while (isName("and")) {
      const int line = next().line;
      left = binary("and", std::move(left), parseNot(), line);
    }
    return left;
  }

  ExpressionPtr parseNot() {
    if (isName("not")) {
      const int line = next().line;
      // The method calls itself once for each `not`, so a long row of them has to be counted. As
      // the operand includes a comparison, `not x in y` means `not (x in y)`.
      DepthGuard guard(*this, line);
      auto expression = node(Expression::Kind::logicalNot, line);
      expression->operands.push_back(parseNot());
      return seal(std::move(expression));
    }
    return parseComparison();
  }

  // A chain becomes a single node: `1 < x <= 5` has the operands 1, x, 5 and the operators `<`,
  // `<=`, so there is always one operand more than there are operators. Without an operator the
  // first operand is returned as it is.
  ExpressionPtr parseComparison() {
    ExpressionPtr first = parseSum();
    ExpressionPtr chain;
    for (;;) {
      std::string op;
      if (peek().kind == Token::Kind::op &&
          (isOp("==") || isOp("!=") || isOp("<") || isOp(">") || isOp("<=") || isOp(">="))) {
        op = next().text;
      } else if (isName("in")) {
        next();
        op = "in";
      } else if (isName("not") && isName("in", 1)) {
        // `not in` is two name tokens. The lookahead in the condition above takes `not` only when
        // `in` follows it.
        next();
        next();
        op = "notin";
      } else {
        break;
      }
      if (!chain) {
        chain = node(Expression::Kind::comparison, first->line);
        chain->operands.push_back(std::move(first));
      }
      chain->ops.push_back(op);
      chain->operands.push_back(parseSum());
    }
    return chain ? seal(std::move(chain)) : std::move(first);
  }

  ExpressionPtr parseSum() {
    ExpressionPtr left = parseConcat();
    while (isOp("+") || isOp("-")) {
      const Token &op = next();
      left = binary(op.text, std::move(left), parseConcat(), op.line);
    }
    return left;
  }

  ExpressionPtr parseConcat() {
    // `~` binds tighter than `+` and `-`, so `a ~ b + c` is `(a ~ b) + c`.
    ExpressionPtr left = parseProduct();
    while (isOp("~")) {
      const int line = next().line;
      left = binary("~", std::move(left), parseProduct(), line);
    }
    return left;
  }

  ExpressionPtr parseProduct() {
    ExpressionPtr left = parsePower();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      const Token &op = next();
      left = binary(op.text, std::move(left), parsePower(), op.line);
    }
    return left;
  }

  // `**` groups from the left and binds tighter than a sign: `-2 ** 2` is 4.
  ExpressionPtr parsePower() {
    ExpressionPtr left = parseUnary(true);
    while (isOp("**")) {
      const int line = next().line;
      left = binary("**", std::move(left), parseUnary(true), line);
    }
    return left;
  }

  ExpressionPtr parseUnary(bool withFilters) {
    ExpressionPtr value;
    if (isOp("-") || isOp("+")) {
      const Token &op = next();
      DepthGuard guard(*this, op.line);
      // The operand is read without filters, which then apply to the signed value: `-3|abs` is the
      // filter on -3. Attributes and calls bind tighter than the sign, because the inner call has
      // already read them: `-a.b` negates `a.b`.
      ExpressionPtr operand = parseUnary(false);
      if (op.text == "-") {
        value = node(Expression::Kind::negate, op.line);
        value->operands.push_back(std::move(operand));
        value = seal(std::move(value));
      } else {
        value = std::move(operand);
      }
    } else {
      value = parsePrimary();
    }
    value = parsePostfix(std::move(value));
    // Filters attach to a single operand, below the binary operators: `a + b|length` adds the
    // length of `b` to `a`.
    if (withFilters)
      value = parseFiltersAndTests(std::move(value));
    return value;
  }

  ExpressionPtr parsePrimary() {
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
        // Any name other than the spellings of true, false and none is a variable, looked up at
        // render time. The node was made as a literal and changes its kind here.
        expression->kind = Expression::Kind::variable;
        expression->name = token.text;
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

  ExpressionPtr parseParenthesised() {
    const int line = next().line;
    DepthGuard guard(*this, line);
    if (isOp(")")) {
      next();
      return node(Expression::Kind::tuple, line);
    }
    ExpressionPtr first = parseExpression();
    // The comma makes the tuple: `(a)` is just `a`, while `(a,)` is a tuple of one. The loop below
    // lets the closing parenthesis follow a comma.
    if (!isOp(",")) {
      expectOp(")");
      return first;
    }
    auto tuple = node(Expression::Kind::tuple, line);
    tuple->operands.push_back(std::move(first));
    while (isOp(",")) {
      next();
      if (isOp(")"))
        break;
      tuple->operands.push_back(parseExpression());
    }
    expectOp(")");
    return seal(std::move(tuple));
  }

  ExpressionPtr parseList() {
    const int line = next().line;
    DepthGuard guard(*this, line);
    auto list = node(Expression::Kind::list, line);
    while (!isOp("]")) {
      list->operands.push_back(parseExpression());
      if (!isOp(","))
        break;
      next();
    }
    expectOp("]");
    return seal(std::move(list));
  }

  ExpressionPtr parseDict() {
    const int line = next().line;
    DepthGuard guard(*this, line);
    auto dict = node(Expression::Kind::dict, line);
    while (!isOp("}")) {
      // Keys and values alternate in the operands: `{'a': 1, 'b': 2}` has four, with each key at
      // an even index.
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

  // Appends to operands that already hold the callee or the input at index 0. It does not seal the
  // node; the caller must do so afterwards, so that the arguments count in its height.
  void parseCallArguments(Expression &call) {
    expectOp("(");
    while (!isOp(")")) {
      // A name followed by `=` is a keyword argument. A comparison such as `f(a == b)` is not
      // mistaken for one, as the lexer makes `==` a token of its own.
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

  ExpressionPtr parsePostfix(ExpressionPtr value) {
    // Each turn wraps what was read so far, so `a.b[0](c)` becomes a call of a subscript of an
    // attribute of `a`.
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

  ExpressionPtr parseSubscript(ExpressionPtr value) {
    const int line = next().line;
    DepthGuard guard(*this, line);
    ExpressionPtr parts[3];
    int part = 0;
    bool isSlice = false;
    while (!isOp("]")) {
      if (isOp(":")) {
        isSlice = true;
        // Checked before `part` is used as an index, since `parts` has three places. `a[1:5:2]`
        // fills them with 1, 5 and 2; `a[::-1]` leaves the first two null.
        if (++part > 2)
          syntaxError(line, "a slice has more than three parts");
        next();
        continue;
      }
      // A second expression without a colon between them is an error, which also refuses `a[1, 2]`
      // at its comma.
      if (parts[part])
        syntaxError(peek().line, "expected ']' or ':', found " + describe(peek()));
      parts[part] = parseExpression();
    }
    next();
    auto expression = node(isSlice ? Expression::Kind::slice : Expression::Kind::subscript, line);
    expression->operands.push_back(std::move(value));
    if (isSlice) {
      // A slice always has four operands, the value and three bounds, with null for a bound left
      // out. Its position therefore tells which bound it is.
      for (auto &p : parts)
        expression->operands.push_back(std::move(p));
    } else {
      if (!parts[0])
        syntaxError(line, "an empty subscript");
      expression->operands.push_back(std::move(parts[0]));
    }
    return seal(std::move(expression));
  }

  ExpressionPtr parseFiltersAndTests(ExpressionPtr value) {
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
        if (isOp("(")) {
          parseCallArguments(*test);
        } else if ((after.kind == Token::Kind::name || after.kind == Token::Kind::string ||
                    after.kind == Token::Kind::integer || after.kind == Token::Kind::number ||
                    isOp("[") || isOp("{")) &&
                   !isName("else") && !isName("or") && !isName("and")) {
          // Reads a primary with its attributes, subscripts and calls, but no operators: in `n is
          // divisibleby 3 + 1` the argument is 3.
          test->operands.push_back(parsePostfix(parsePrimary()));
        }
        value = seal(std::move(test));
      } else {
        return value;
      }
    }
  }

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  // Counts nested blocks and expressions being read, whereas `blockDepth_` counts blocks alone.
  // `seal` adds the latter to a node's height, which already covers the nesting of expressions.
  int depth_ = 0;
  int blockDepth_ = 0;
  int loopDepth_ = 0;
  bool callerSeen_ = false;
  int maxDepth_;
};

} // namespace

// The whole source is split into tokens before any of it is parsed, so a bad character near the
// end is reported ahead of a grammar error near the start. The returned tree owns its text and
// does not refer to `source`.
Body parseTemplate(const std::string &source, int maxDepth) {
  return Parser(Lexer(source).run(), maxDepth).parseAll();
}

} // namespace vkl::lm::detail
