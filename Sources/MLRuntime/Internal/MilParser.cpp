/*
 * Turns model.mil text into a Program in two passes, and answers questions about data types, types
 * and operations. Lexer first splits the whole text into tokens that own their text and carry a
 * line number, closing the list with an end token. Parser then walks that list by recursive
 * descent, one method per grammar rule, choosing each branch from the current token and at most
 * one after it. Its shared state is the token index and a nesting counter, and what it cannot
 * accept leaves as a ModelError. One table of data types serves both the parser and the public
 * lookups.
 */
#include "MLRuntime/Internal/Mil.hpp"

#include "MLRuntime/ModelError.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace vkl::mlrt::mil {

namespace {

// Opsets are written "ios15"... by the compiler and "CoreML5"... by the converter's protobuf names
// (CoreML5 = ios15, CoreML6 = ios16, CoreML7 = ios17, CoreML8 = ios18, CoreML9 = ios26).
std::string canonicalOpset(std::string name) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"CoreML5", "ios15"}, {"CoreML6", "ios16"}, {"CoreML7", "ios17"},
      {"CoreML8", "ios18"}, {"CoreML9", "ios26"},
  };
  for (const auto &[written, opset] : kNames)
    if (name == written)
      return std::string(opset);
  // A name outside the table passes through unchanged, so this function refuses no opset.
  return name;
}

// One data type with its spelling in the text and its width; dtypeNamed, dtypeName and dtypeBits
// all read from these rows.
struct DTypeRow {
  DType type;
  std::string_view name;
  int bits;
};

// Rows stand in the order of the DType enumerators, because dtypeName and dtypeBits use the enum
// value as an index. A new type must go in at the same position in both places.
constexpr std::array<DTypeRow, 20> kDTypes = {{
    {DType::fp16, "fp16", 16},     {DType::fp32, "fp32", 32},     {DType::fp64, "fp64", 64},
    {DType::bf16, "bf16", 16},     {DType::int4, "int4", 4},      {DType::int8, "int8", 8},
    {DType::int16, "int16", 16},   {DType::int32, "int32", 32},   {DType::int64, "int64", 64},
    {DType::uint1, "uint1", 1},    {DType::uint2, "uint2", 2},    {DType::uint3, "uint3", 3},
    {DType::uint4, "uint4", 4},    {DType::uint6, "uint6", 6},    {DType::uint8, "uint8", 8},
    {DType::uint16, "uint16", 16}, {DType::uint32, "uint32", 32}, {DType::uint64, "uint64", 64},
    {DType::boolean, "bool", 8},   {DType::string, "string", 0},
}};
// Compares the row count with the enum's size, which relies on `string` staying the last
// enumerator. It does not compare the order of the rows.
static_assert(kDTypes.size() == static_cast<size_t>(DType::string) + 1);

// Nesting of types and values deeper than this is refused (real files nest a few levels).
constexpr int kMaxDepth = 48;
// Elements of one inline literal.
constexpr int64_t kMaxLiteralElements = int64_t(1) << 28;

// The kind keeps a quoted "(" apart from a real bracket: both have the same text, but Parser::is()
// accepts only punct.
enum class Tok { identifier, number, string, punct, end };

struct Token {
  Tok kind = Tok::end;
  std::string text; // identifier / number text / string contents / punctuation
  int line = 1;
};

// Works on a view, so the text must outlive the lexer. The tokens copy what they need and can
// outlive both.
class Lexer {
public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Produces at least one token, since the end token is appended even for empty text. Parser
  // relies on that to read the current token without a bounds check.
  std::vector<Token> run() {
    std::vector<Token> tokens;
    for (;;) {
      skipSpace();
      Token t;
      // Taken before the token is read, so a string that spans several lines is reported at the
      // line where it opens.
      t.line = line_;
      if (pos_ >= text_.size()) {
        tokens.push_back(t);
        return tokens;
      }
      const char c = text_[pos_];
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        t.kind = Tok::identifier;
        size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
          ++pos_;
        t.text = std::string(text_.substr(start, pos_ - start));
      } else if (c == '"') {
        t.kind = Tok::string;
        t.text = readString();
      } else if (c == '-' && peek(1) == '>') {
        t.kind = Tok::punct;
        t.text = "->";
        pos_ += 2;
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 ((c == '-' || c == '+' || c == '.') && startsNumber(pos_ + 1, c))) {
        t.kind = Tok::number;
        t.text = readNumber();
      } else if (std::string_view("()[]{}<>,;=:?").find(c) != std::string_view::npos) {
        t.kind = Tok::punct;
        t.text = std::string(1, c);
        ++pos_;
      } else {
        throw ModelError(ModelError::Kind::invalidModel, "model.mil line " + std::to_string(line_) +
                                                             ": unexpected character " +
                                                             describe(c));
      }
      tokens.push_back(std::move(t));
    }
  }

private:
  // Bytes outside printable ASCII are shown in hex, so byte 7 reads 0x07 in the message. The
  // unsigned cast keeps both table indices within 0 to 15 where char is signed.
  static std::string describe(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f)
      return std::string("'") + c + "'";
    static const char *hex = "0123456789abcdef";
    return std::string("0x") + hex[u >> 4] + hex[u & 15];
  }

  // Gives '\0' past the end, so callers can compare against a character without a length test of
  // their own.
  char peek(size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  // Decides whether a sign or dot, passed as `first`, opens a number; `at` is the position just
  // after it. It accepts -5, .5, -.5 and +inf, but not a lone '-' or "-.".
  bool startsNumber(size_t at, char first) const {
    if (at >= text_.size())
      return false;
    const char n = text_[at];
    if (std::isdigit(static_cast<unsigned char>(n)))
      return true;
    if (first != '.' && n == '.')
      return at + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at + 1]));
    // -inf, -nan
    if (first != '.') {
      std::string word;
      // Collects up to four letters, one more than needed, so that "-info" gives "info" and does
      // not pass for "-inf".
      for (size_t i = at;
           i < text_.size() && i < at + 4 && std::isalpha(static_cast<unsigned char>(text_[i]));
           ++i)
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(text_[i])));
      return word == "inf" || word == "nan";
    }
    return false;
  }

  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && peek(1) == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n')
          ++pos_;
      } else {
        return;
      }
    }
  }

  std::string readString() {
    ++pos_;
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c == '\n')
        ++line_;
      if (c == '\\' && pos_ < text_.size()) {
        c = text_[pos_++];
        if (c == 'n')
          c = '\n';
        else if (c == 't')
          c = '\t';
      }
      out += c;
    }
    if (pos_ >= text_.size())
      throw ModelError(ModelError::Kind::invalidModel,
                       "model.mil line " + std::to_string(line_) + ": unterminated string");
    ++pos_;
    return out;
  }

  // Takes the longest stretch that could be a number and leaves the check to number() or
  // integer(). So 1.0.1 becomes one token here and is refused by whoever converts or inspects it.
  std::string readNumber() {
    const size_t start = pos_;
    if (text_[pos_] == '-' || text_[pos_] == '+')
      ++pos_;
    const bool hex = peek(0) == '0' && (peek(1) == 'x' || peek(1) == 'X');
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_') {
        ++pos_;
      } else if ((c == '+' || c == '-') && pos_ > start) {
        const char prev = text_[pos_ - 1];
        // A sign continues the number only straight after an exponent letter. In hex that letter
        // is p, because e is a digit there: 1e-5 and 0x1p-3 are single tokens, while 0x1e-5 stops
        // after 0x1e.
        const bool exponent = hex ? (prev == 'p' || prev == 'P') : (prev == 'e' || prev == 'E');
        if (!exponent)
          break;
        ++pos_;
      } else {
        break;
      }
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

// Recursive descent over the tokens. Each rule method starts on its first token and leaves i_ just
// after its last, so the methods can be chained without handing positions around.
class Parser {
public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Program program() {
    Program p;
    expectIdentifier("program");
    expect("(");
    if (cur().kind != Tok::number)
      fail("expected the program version");
    p.version = take().text;
    // Accepts "1." followed by digits only: 1.0 and 1.12 pass, while 2.0, 1.0.1 and 1.0f are
    // refused. The error kind is unsupported rather than invalidModel, which keeps a different
    // version apart from broken text.
    if (p.version.rfind("1.", 0) != 0 || p.version.size() < 3 ||
        p.version.find_first_not_of("0123456789", 2) != std::string::npos)
      throw ModelError(ModelError::Kind::unsupported,
                       "model.mil: program version " + p.version + " is not supported");
    expect(")");
    // The result is dropped, but the block must still follow the attribute grammar; unlike in
    // function(), an error here ends the parse.
    if (is("["))
      attributes(); // buildInfo and the like carry nothing the runtime needs
    expect("{");
    while (!is("}")) {
      if (cur().kind == Tok::end)
        fail("missing '}' at the end of the program");
      p.functions.push_back(function());
    }
    take();
    if (cur().kind != Tok::end)
      fail("unexpected text after the program");
    return p;
  }

private:
  const Token &cur() const { return t_[i_]; }
  // Clamped to the end token, so looking ahead near the end of the text yields that token rather
  // than reading past the list.
  const Token &ahead(size_t n) const { return t_[std::min(i_ + n, t_.size() - 1)]; }
  // Returns a copy and does not step beyond the end token, so cur() stays valid however often this
  // is called.
  Token take() {
    Token t = t_[i_];
    if (i_ + 1 < t_.size())
      ++i_;
    return t;
  }
  bool is(std::string_view punct) const { return cur().kind == Tok::punct && cur().text == punct; }
  bool isIdentifier(std::string_view word) const {
    return cur().kind == Tok::identifier && cur().text == word;
  }

  // Reports the current token's line and text, so callers should fail before taking the offending
  // token. The quoted text is cut at 40 characters to keep a long string out of the message.
  [[noreturn]] void fail(const std::string &what) const {
    std::string found =
        cur().kind == Tok::end ? "the end of the text" : "'" + cur().text.substr(0, 40) + "'";
    throw ModelError(ModelError::Kind::invalidModel, "model.mil line " +
                                                         std::to_string(cur().line) + ": " + what +
                                                         ", found " + found);
  }
  void expect(std::string_view punct) {
    if (!is(punct))
      fail("expected '" + std::string(punct) + "'");
    take();
  }
  void expectIdentifier(std::string_view word) {
    if (!isIdentifier(word))
      fail("expected '" + std::string(word) + "'");
    take();
  }
  std::string identifier(const char *what) {
    if (cur().kind != Tok::identifier)
      fail(std::string("expected ") + what);
    return take().text;
  }

  // Counts the open calls of argument(), type(), value() and elements() in one shared counter, so
  // mixed nesting is bounded as well and hostile depth cannot exhaust the stack. An argument
  // tensor<fp32, [2, 2]>([[1, 2], [3, 4]]) reaches depth 4: argument, value, outer elements, inner
  // elements. The type's own level is given back before its contents are read.
  struct DepthGuard {
    explicit DepthGuard(Parser &p) : p(p) {
      if (++p.depth_ > kMaxDepth)
        p.fail("nesting is too deep");
    }
    ~DepthGuard() { --p.depth_; }
    Parser &p;
  };

  Function function() {
    Function f;
    f.line = cur().line;
    expectIdentifier("func");
    f.name = identifier("a function name");
    expect("<");
    f.opset = canonicalOpset(identifier("an opset"));
    expect(">");
    expect("(");
    if (!is(")")) {
      for (;;) {
        NamedType param;
        // Inputs come in two spellings, `x: tensor<…>` and `tensor<…> x`. The ':' after the first
        // identifier tells them apart, since a type is not followed by one.
        if (cur().kind == Tok::identifier && ahead(1).kind == Tok::punct && ahead(1).text == ":") {
          param.name = take().text;
          take();
          param.type = type();
        } else {
          param.type = type();
          param.name = identifier("an input name");
        }
        f.inputs.push_back(std::move(param));
        if (!is(","))
          break;
        take();
      }
    }
    expect(")");
    if (is("[")) {
      // Function attributes are parsed when they follow the grammar and skipped otherwise: the
      // runtime reads the flexible-shape entry when it can and relies on actual shapes anyway.
      const size_t start = i_;
      try {
        f.attributes = attributes();
      } catch (const ModelError &) {
        // Goes back to the opening '[', because attributes() may have stopped anywhere inside the
        // block and skipBalanced() has to count from the first bracket.
        i_ = start;
        f.attributes.clear();
        skipBalanced();
      }
    }
    expect("{");
    while (!is("}")) {
      if (cur().kind == Tok::end)
        fail("missing '}' at the end of function '" + f.name + "'");
      f.operations.push_back(statement());
    }
    take();
    expect("->");
    expect("(");
    if (!is(")")) {
      for (;;) {
        f.outputs.push_back(identifier("an output name"));
        if (!is(","))
          break;
        take();
      }
    }
    expect(")");
    if (is(";"))
      take();
    return f;
  }

  // Must start on an opening bracket and ends just past the one that brings the level back to 0.
  // The three bracket kinds share one level, so their pairing is not checked. Brackets within
  // strings do not count, as those are string tokens.
  void skipBalanced() {
    int level = 0;
    do {
      if (cur().kind == Tok::end)
        fail("unbalanced brackets");
      if (is("[") || is("(") || is("{"))
        ++level;
      else if (is("]") || is(")") || is("}"))
        --level;
      take();
    } while (level > 0);
  }

  Operation statement() {
    Operation op;
    op.line = cur().line;
    // An op without outputs starts with its own name and '(', as in `foo(`. An output starts with
    // a type, which is followed by '<' or by the output's name.
    const bool noOutputs =
        cur().kind == Tok::identifier && ahead(1).kind == Tok::punct && ahead(1).text == "(";
    if (!noOutputs) {
      for (;;) {
        NamedType out;
        out.type = type();
        out.name = identifier("an output name");
        op.outputs.push_back(std::move(out));
        if (!is(","))
          break;
        take();
      }
      expect("=");
    }
    op.type = identifier("an op type");
    expect("(");
    if (!is(")")) {
      for (;;) {
        std::string name = identifier("an argument name");
        expect("=");
        for (const auto &[existing, unused] : op.arguments)
          if (existing == name)
            fail("argument '" + name + "' given twice");
        op.arguments.emplace_back(std::move(name), argument());
        if (!is(","))
          break;
        take();
      }
    }
    expect(")");
    if (is("["))
      op.attributes = attributes();
    // Recognised only to give a clear answer: the text may be well formed, so the kind is
    // unsupported and the message names the op.
    if (is("{"))
      throw ModelError(ModelError::Kind::unsupported,
                       "model.mil line " + std::to_string(op.line) + ": op '" + op.type +
                           "' carries nested blocks (control flow is not supported)");
    expect(";");
    return op;
  }

  // Tells references from literals by lookahead. In `x = y`, y is a reference, while an identifier
  // followed by '(' or '<' starts a typed literal. A leading '(' is read here as a tuple of
  // arguments, so its items may themselves be references.
  Argument argument() {
    DepthGuard guard(*this);
    Argument a;
    if (is("(")) {
      a.kind = Argument::Kind::tuple;
      take();
      if (!is(")")) {
        for (;;) {
          a.items.push_back(argument());
          if (!is(","))
            break;
          take();
        }
      }
      expect(")");
      return a;
    }
    if (cur().kind == Tok::identifier &&
        !(ahead(1).kind == Tok::punct && (ahead(1).text == "(" || ahead(1).text == "<"))) {
      // Data type names and true/false are not taken as references; they go on to value().
      if (!dtypeNamed(cur().text) && cur().text != "true" && cur().text != "false") {
        a.kind = Argument::Kind::reference;
        a.name = take().text;
        return a;
      }
    }
    a.kind = Argument::Kind::literal;
    a.literal = value();
    return a;
  }

  // Keeps the entries in written order and lets a key repeat; Operation::attribute() then finds
  // the first one.
  std::vector<std::pair<std::string, Value>> attributes() {
    std::vector<std::pair<std::string, Value>> out;
    expect("[");
    if (!is("]")) {
      for (;;) {
        std::string key = identifier("an attribute name");
        expect("=");
        out.emplace_back(std::move(key), value());
        if (!is(","))
          break;
        take();
      }
    }
    expect("]");
    return out;
  }

  // Reads tensor<…>, a container type or a bare scalar name. A scalar such as int32 keeps the
  // default kind and an empty shape, so it equals a rank-0 tensor.
  Type type() {
    DepthGuard guard(*this);
    Type t;
    const std::string word = identifier("a type");
    if (word == "tensor") {
      expect("<");
      const std::string dt = identifier("a data type");
      auto d = dtypeNamed(dt);
      if (!d)
        fail("unknown data type '" + dt + "'");
      t.dtype = *d;
      expect(",");
      expect("[");
      if (!is("]")) {
        for (;;) {
          Dim dim;
          if (cur().kind == Tok::number) {
            // integer() answers -2 for text it cannot convert, so the one test for a negative size
            // also catches 4.5 and values beyond 64 bits.
            dim.size = integer(take().text);
            if (dim.size < 0)
              fail("negative dimension");
          } else if (is("?")) {
            take();
            dim.symbol = "?";
          } else {
            dim.symbol = identifier("a dimension");
          }
          t.shape.push_back(std::move(dim));
          if (!is(","))
            break;
          take();
        }
      }
      expect("]");
      expect(">");
      return t;
    }
    if (word == "state" || word == "list" || word == "tuple" || word == "dict") {
      t.kind = word == "state"   ? Type::Kind::state
               : word == "list"  ? Type::Kind::list
               : word == "tuple" ? Type::Kind::tuple
                                 : Type::Kind::dict;
      expect("<");
      for (;;) {
        // In a list the first entry is the element type and what follows is a length, which is
        // checked for form but not stored.
        if (t.kind == Type::Kind::list && !t.parameters.empty()) {
          // the length: a number or '?'
          if (cur().kind == Tok::number || is("?"))
            take();
          else
            fail("expected a list length");
        } else {
          t.parameters.push_back(type());
        }
        if (!is(","))
          break;
        take();
      }
      expect(">");
      return t;
    }
    auto d = dtypeNamed(word);
    if (!d) {
      // Steps back onto the word already taken, so that fail() reports its line and text instead
      // of the next token's.
      --i_;
      fail("unknown type '" + word + "'");
    }
    t.dtype = *d;
    return t;
  }

  // Base 0 follows C's prefixes: 0x10 is 16 and 010 is 8. The whole text must convert; otherwise
  // the result is -2, which the caller refuses as a negative size.
  static int64_t integer(const std::string &text) {
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE)
      return -2;
    return static_cast<int64_t>(v);
  }

  // Infinity and NaN are matched in lower case first, and a sign on NaN is dropped. For the rest
  // strtod must consume the whole token, which is where leftovers of the lexer's greedy read, such
  // as 1.0.1, are refused.
  double number(const Token &token) {
    std::string s = token.text;
    std::string lower;
    for (char c : s)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "inf" || lower == "+inf")
      return HUGE_VAL;
    if (lower == "-inf")
      return -HUGE_VAL;
    if (lower == "nan" || lower == "-nan" || lower == "+nan")
      return std::nan("");
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0')
      fail("malformed number '" + s + "'");
    return v;
  }

  // inf or nan in any case (the signed forms lex as numbers).
  bool isSpecialNumber() const {
    if (cur().kind != Tok::identifier || cur().text.size() != 3)
      return false;
    std::string lower;
    for (char c : cur().text)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "inf" || lower == "nan";
  }

  // One scalar element of a literal of `dtype`, appended to `v`.
  void scalar(DType dtype, Value &v) {
    if (dtype == DType::string) {
      if (cur().kind != Tok::string)
        fail("expected a string");
      v.strings.push_back(take().text);
      return;
    }
    if (dtype == DType::boolean) {
      if (isIdentifier("true") || isIdentifier("false")) {
        v.numbers.push_back(take().text == "true" ? 1 : 0);
        return;
      }
      if (cur().kind == Tok::number) {
        // A number given for a bool is reduced to 0 or 1, so the stored elements have the same
        // form as those written true or false.
        v.numbers.push_back(number(take()) != 0 ? 1 : 0);
        return;
      }
      fail("expected true or false");
    }
    if (cur().kind == Tok::number || isSpecialNumber()) {
      v.numbers.push_back(number(take()));
      return;
    }
    if (isIdentifier("true") || isIdentifier("false")) {
      v.numbers.push_back(take().text == "true" ? 1 : 0);
      return;
    }
    fail("expected a number");
  }

  // Flattens nested brackets into `v` in reading order, which is row-major. Only the total is
  // compared with the shape, later in value(), so [[1, 2], [3, 4]] and [1, 2, 3, 4] both fill a
  // [2, 2] tensor. An empty [] adds nothing.
  void elements(DType dtype, Value &v) {
    DepthGuard guard(*this);
    expect("[");
    if (!is("]")) {
      for (;;) {
        if (is("["))
          elements(dtype, v);
        else
          scalar(dtype, v);
        // Checked after each element, so an oversized literal stops here instead of growing until
        // the shape check in value().
        if (static_cast<int64_t>(v.numbers.size() + v.strings.size()) > kMaxLiteralElements)
          fail("literal is too large");
        if (!is(","))
          break;
        take();
      }
    }
    expect("]");
  }

  // Reads BLOBFILE(path = …, offset = …) including its own ')'; the bracket that closes the
  // surrounding type is left to value(). The data itself is not opened, only its place recorded.
  Value blobfile(const Type &type) {
    Value v;
    v.kind = Value::Kind::blob;
    v.type = type;
    expectIdentifier("BLOBFILE");
    expect("(");
    expectIdentifier("path");
    expect("=");
    Value path = value();
    // value() returns this same form for a bare "…" and for string("…"), so both spellings of the
    // path are accepted.
    if (path.kind != Value::Kind::tensor || path.type.dtype != DType::string ||
        path.strings.size() != 1)
      fail("BLOBFILE path must be a string");
    v.blobPath = path.strings[0];
    expect(",");
    expectIdentifier("offset");
    expect("=");
    Value offset = value();
    // The limit lies just below 2^53 (about 9.007e15), up to which a double holds each integer
    // exactly, so the cast loses nothing. NaN passes both range tests but is refused by the floor
    // comparison, as it is unequal to itself.
    if (!offset.isScalarNumber() || offset.numbers[0] < 0 || offset.numbers[0] > 9.0e15 ||
        offset.numbers[0] != std::floor(offset.numbers[0]))
      fail("BLOBFILE offset must be a non-negative integer");
    v.blobOffset = static_cast<uint64_t>(offset.numbers[0]);
    expect(")");
    return v;
  }

  // Tries the untyped forms first and treats what remains as a type followed by its contents in
  // parentheses. The order matters for inf, nan, true and false: they are identifiers too, and
  // type() would refuse them as unknown types.
  Value value() {
    DepthGuard guard(*this);
    Value v;
    // Untyped forms appear inside attributes (flexible shapes, dictionaries).
    if (cur().kind == Tok::string) {
      v.type.dtype = DType::string;
      v.strings.push_back(take().text);
      return v;
    }
    if (cur().kind == Tok::number || isSpecialNumber()) {
      // An untyped number has no declared type, so it is labelled fp64, matching the double that
      // holds it.
      v.type.dtype = DType::fp64;
      v.numbers.push_back(number(take()));
      return v;
    }
    if (isIdentifier("true") || isIdentifier("false")) {
      v.type.dtype = DType::boolean;
      v.numbers.push_back(take().text == "true" ? 1 : 0);
      return v;
    }
    if (is("[") || is("(") || is("{")) {
      const std::string open = cur().text;
      const std::string close = open == "[" ? "]" : open == "(" ? ")" : "}";
      v.kind = open == "["   ? Value::Kind::list
               : open == "(" ? Value::Kind::tuple
                             : Value::Kind::dict;
      take();
      if (!is(close)) {
        for (;;) {
          if (v.kind == Value::Kind::dict) {
            // {key, value}
            expect("{");
            v.items.push_back(value());
            expect(",");
            v.items.push_back(value());
            expect("}");
          } else {
            v.items.push_back(value());
          }
          if (!is(","))
            break;
          take();
        }
      }
      expect(close);
      return v;
    }
    Type t = type();
    expect("(");
    if (t.kind == Type::Kind::tensor) {
      if (isIdentifier("BLOBFILE")) {
        // A blob replaces `v` whole and skips the shape checks below, as there are no inline
        // elements to count.
        v = blobfile(t);
      } else {
        v.type = t;
        if (is("["))
          elements(t.dtype, v);
        else
          scalar(t.dtype, v);
        // Starting at 1 makes an empty shape need exactly one element, which is the scalar case.
        int64_t expected = 1;
        for (const Dim &d : t.shape) {
          if (d.isOpen())
            fail("literal of type " + t.text() + " has an open dimension");
          // Divides before multiplying so the product cannot overflow. For [65536, 8192] the limit
          // 2^28 / 8192 is 32768, and 65536 exceeds it, so the literal is refused. A zero size
          // skips the division and makes the product 0.
          if (d.size != 0 && expected > kMaxLiteralElements / d.size)
            fail("literal of type " + t.text() + " is too large");
          expected *= d.size;
        }
        const int64_t got = static_cast<int64_t>(v.numbers.size() + v.strings.size());
        if (got != expected)
          fail("literal of type " + t.text() + " has " + std::to_string(got) +
               " elements, its shape needs " + std::to_string(expected));
      }
    } else {
      // dict<…>({…}), tuple<…>((…)), list<…>([…]): the typed container around untyped items.
      Value inner = value();
      // The inner value supplies the kind and items; only the type is replaced by the declared
      // one.
      v = std::move(inner);
      v.type = t;
    }
    expect(")");
    return v;
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  int depth_ = 0;
};

} // namespace

// Matches the exact, case-sensitive spelling; the parser uses an empty result to tell a data type
// from other identifiers.
std::optional<DType> dtypeNamed(std::string_view name) {
  for (const auto &row : kDTypes)
    if (row.name == name)
      return row.type;
  return std::nullopt;
}

std::string_view dtypeName(DType type) { return kDTypes[static_cast<size_t>(type)].name; }

int dtypeBits(DType type) { return kDTypes[static_cast<size_t>(type)].bits; }

bool isFloat(DType type) {
  return type == DType::fp16 || type == DType::fp32 || type == DType::fp64 || type == DType::bf16;
}

// False for state, list, tuple and dict whatever they contain, and true for a scalar, whose shape
// has no dimensions.
bool Type::isStaticShape() const {
  for (const Dim &d : shape)
    if (d.isOpen())
      return false;
  return kind == Kind::tensor;
}

// Writes a type for messages. Tensors are spelled in full with open dimensions by symbol, as in
// tensor<fp32, [1, ?]>, while list, tuple and dict are abbreviated.
std::string Type::text() const {
  switch (kind) {
  case Kind::tensor: {
    std::string s = "tensor<" + std::string(dtypeName(dtype)) + ", [";
    for (size_t i = 0; i < shape.size(); ++i)
      s += (i ? ", " : "") + (shape[i].isOpen() ? shape[i].symbol : std::to_string(shape[i].size));
    return s + "]>";
  }
  case Kind::state:
    return "state<" + (parameters.empty() ? std::string() : parameters[0].text()) + ">";
  case Kind::list:
    return "list<…>";
  case Kind::tuple:
    return "tuple<…>";
  case Kind::dict:
    return "dict<…>";
  }
  return "";
}

std::string Operation::displayName() const {
  // A `name` attribute that holds no strings, such as a number, is passed over. The op type is the
  // last resort, for an op without outputs.
  if (const Value *v = attribute("name"); v && !v->strings.empty())
    return v->strings[0];
  return outputs.empty() ? type : outputs[0].name;
}

// The pointer leads into this operation's attribute list, so it is valid only while that list is
// unchanged and alive. An absent key gives null.
const Value *Operation::attribute(std::string_view key) const {
  for (const auto &[k, v] : attributes)
    if (k == key)
      return &v;
  return nullptr;
}

// The whole text is tokenised before parsing starts, so a bad character near the end is reported
// ahead of a grammar error near the top.
Program parseProgram(std::string_view text) {
  Lexer lexer(text);
  Parser parser(lexer.run());
  return parser.program();
}

} // namespace vkl::mlrt::mil
