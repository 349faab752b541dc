// Reading a chat template's characters: its text and tags, and the names, numbers, strings and
// operators inside them.

#include "LanguageModel/Internal/TemplateLexer.hpp"

#include "LanguageModel/ChatTemplate.hpp"
#include "LanguageModel/Internal/TemplateText.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace vkl::lm::detail {

// Turns a template's source into a flat list of tokens that closes with an end token. Lexer::run
// alternates between plain text, which pushText stores, and tags, which lexTag splits into names,
// numbers, strings and operators; comments leave no token. The methods share pos_ and line_, and
// whoever moves pos_ past a line break must also count it. stripNext_ and lineStarting_ carry the
// whitespace choice of one closing mark to the text after it. Malformed input ends in syntaxError,
// which throws with the template line.
[[noreturn]] void syntaxError(int line, const std::string &message) {
  throw ChatTemplateError("chat template line " + std::to_string(line) + ": " + message);
}

namespace {

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool isWhite(char c) { return isBlank(c) || c == '\n'; }

// Good for a single run, since run() moves the tokens out and leaves pos_ at the end. It holds
// only a reference to the source, which must outlive it.
class Lexer {
public:
  explicit Lexer(const std::string &source) : source_(source) {}

  std::vector<Token> run() {
    // One trailing newline of the template is not part of its output.
    std::size_t size = source_.size();
    // Only end_ moves, so scans have to stop there and not at the size of the source. "a\n\n"
    // still outputs one newline, and a final "\r\n" is dropped as a pair.
    if (size && source_[size - 1] == '\n') {
      --size;
      if (size && source_[size - 1] == '\r')
        --size;
    }
    end_ = size;
    while (pos_ < end_) {
      const std::size_t open = findOpening(pos_);
      std::string text = source_.substr(pos_, open - pos_);
      // Remembered before counting, so that the text token carries the line it starts on and the
      // tag after it the line of its own opening.
      const int textLine = line_;
      countLines(pos_, open);
      pos_ = open;
      if (open >= end_) {
        pushText(std::move(text), textLine);
        break;
      }
      const char type = source_[open + 1];
      const char sign = open + 2 < end_ ? source_[open + 2] : '\0';
      // A `-` strips all whitespace before the tag, and `+` keeps it. Without a sign, blocks and
      // comments lose only the blanks before them on their line, and {{ loses nothing. The sign
      // belongs to the tag, so {{-5}} strips and then yields 5, not -5.
      if (sign == '-') {
        while (!text.empty() && isWhite(text.back()))
          text.pop_back();
      } else if (sign != '+' && type != '{') {
        leftStripLine(text);
      }
      pushText(std::move(text), textLine);
      pos_ = open + 2 + (sign == '-' || sign == '+' ? 1 : 0);
      if (type == '#')
        skipComment();
      else
        lexTag(type == '{');
    }
    tokens_.push_back({Token::Kind::end, "", line_});
    return std::move(tokens_);
  }

private:
  std::size_t findOpening(std::size_t from) const {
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
    // Without a line break in the text, its start is the start of a line only if lineStarting_
    // says so. In "{{ a }}  {% if b %}" it is false, and the two blanks are kept.
    if (newline == std::string::npos && !lineStarting_)
      return;
    for (std::size_t i = lineStart; i < text.size(); ++i)
      if (!isBlank(text[i]))
        return;
    text.resize(lineStart);
  }

  void pushText(std::string text, int line) {
    // The flag is cleared even if no text remains, since stripping reaches only as far as the next
    // tag. run() therefore calls this for empty text too.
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
      // A lone "\r" and a "\r\n" pair each become one "\n"; skipping the pair's second half keeps
      // it from giving two.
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
      // The whitespace is only looked at here. pushText removes it later, and run() counts its
      // line breaks on the way to the next tag, which would be lost if pos_ moved now.
      stripNext_ = true;
      std::size_t i = pos_;
      while (i < end_ && isWhite(source_[i]))
        ++i;
      lineStarting_ = i > pos_ && source_[i - 1] == '\n';
      return;
    }
    lineStarting_ = false;
    if (sign == '+')
      return;
    // This line break is consumed at once, so run() will not meet it again and line_ has to be
    // raised here.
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
    // In {#-#} the sign was already used by run() and `close` equals pos_; the comparison keeps it
    // from counting as a closing sign too.
    const char sign = close > pos_ && (source_[close - 1] == '-' || source_[close - 1] == '+')
                          ? source_[close - 1]
                          : '\0';
    countLines(pos_, close);
    pos_ = close + 2;
    afterBlockEnd(sign);
  }

  void lexTag(bool variable) {
    tokens_.push_back({variable ? Token::Kind::variableBegin : Token::Kind::blockBegin, "", line_});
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
        // Closing marks are tried before operators, or %} would be read as % and }. A - or + is a
        // sign only directly before the mark; elsewhere it becomes an operator.
        const std::size_t at = pos_ + (sign ? 1 : 0);
        if (sign && c != sign)
          continue;
        // Inside a mapping literal a brace must close the mapping first. In {{ {'a': 1}}} the
        // first } brings `braces` back to 0, and only then do the last two end the expression.
        if (variable && braces == 0 && source_.compare(at, 2, "}}") == 0 && at + 2 <= end_) {
          pos_ = at + 2;
          tokens_.push_back({Token::Kind::variableEnd, "", line_});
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
        // The first match wins, so two-character operators have to stand before their own first
        // character: with "/" ahead, "//" would become two divisions.
        static const char *const operators[] = {"//", "==", "!=", "<=", ">=", "**", "+", "-", "*",
                                                "/",  "%",  "~",  "<",  ">",  "=",  "(", ")", "[",
                                                "]",  "{",  "}",  ",",  ".",  ":",  "|"};
        const char *found = nullptr;
        for (const char *op : operators)
          if (source_.compare(pos_, std::char_traits<char>::length(op), op) == 0) {
            found = op;
            break;
          }
        if (!found) {
          // The whole character, so that the message stays UTF-8.
          std::size_t after = pos_ + 1;
          while (after < end_ && isContinuation(source_[after]))
            ++after;
          syntaxError(line_, "unexpected character '" + source_.substr(pos_, after - pos_) + "'");
        }
        const std::string op = found;
        braces += op == "{" ? 1 : op == "}" ? -1 : 0;
        tokens_.push_back({Token::Kind::op, op, line_});
        pos_ += op.size();
      }
    }
  }

  void lexNumber() {
    std::size_t i = pos_;
    while (i < end_ && (std::isdigit(static_cast<unsigned char>(source_[i])) || source_[i] == '_'))
      ++i;
    bool fraction = false;
    // The point belongs to the number only if a digit follows; otherwise it is left to become an
    // operator, as in 1.x.
    if (i + 1 < end_ && source_[i] == '.' &&
        std::isdigit(static_cast<unsigned char>(source_[i + 1]))) {
      fraction = true;
      ++i;
      while (i < end_ && std::isdigit(static_cast<unsigned char>(source_[i])))
        ++i;
    }
    // An exponent needs digits, or the letter starts a name: 2em gives the integer 2 and the name
    // em. 1e3 counts as a floating number even without a point.
    if (i < end_ && (source_[i] == 'e' || source_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < end_ && (source_[j] == '+' || source_[j] == '-'))
        ++j;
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
      // strtoll reports overflow through errno and does not reset it on success, so an old value
      // has to be cleared first.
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
    // The token and its errors carry the line where the string opens, even if it runs over several
    // lines.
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
      // A backslash before a line break joins the two lines: nothing is added to the value, but
      // the line still counts.
      case '\n':
        ++line_;
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + digits > end_)
          syntaxError(startLine, "a string has a short escape");
        const std::string hex = source_.substr(i, digits);
        char *stop = nullptr;
        const unsigned long code = std::strtoul(hex.c_str(), &stop, 16);
        // `stop` falls short if a digit is not hexadecimal, as in \x4g. Surrogates and codes past
        // 0x10FFFF have no valid UTF-8 form. Each escape names a character, not a byte: \xe9 is
        // U+00E9 and takes two bytes.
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

  const std::string &source_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  int line_ = 1;
  // Set by a closing `-` and used up by the next pushText.
  bool stripNext_ = false;
  // Whether the coming text begins at the start of a line; true at first, because the template
  // itself does.
  bool lineStarting_ = true;
  std::vector<Token> tokens_;
};

} // namespace

std::vector<Token> lexTemplate(const std::string &source) { return Lexer(source).run(); }

} // namespace vkl::lm::detail
