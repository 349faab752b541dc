#include "VelkorFlows/YAMLNodes.hpp"

#include <yaml.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace vkl::flows::yaml {

namespace {

// The fewest bytes of text a node takes on average, as `Document::reserveFor` sizes its arena.
constexpr std::size_t kBytesPerNode = 4;

} // namespace

ParseError::ParseError(const std::string &problem, Mark mark)
    : MessageError(problem + ", at line " + std::to_string(mark.line) + ", column " +
                   std::to_string(mark.column)),
      problem_(problem), mark_(mark) {}

// ---- Document ----

const Document::Node &Document::at(NodeId id) const {
  if (id >= nodes_.size())
    throw std::out_of_range("no YAML node " + std::to_string(id));
  return nodes_[id];
}

void Document::setRoot(NodeId id) {
  at(id);
  root_ = id;
  hasRoot_ = true;
}

NodeId Document::resolved(NodeId id) const {
  const Node &node = at(id);
  return node.kind == NodeKind::alias ? node.begin : id;
}

std::string_view Document::text(NodeId id) const {
  const Node &node = at(id);
  if (node.kind != NodeKind::scalar)
    return {};
  return std::string_view(texts_).substr(node.begin, node.size);
}

ScalarStyle Document::style(NodeId id) const {
  const Node &node = at(id);
  return node.kind == NodeKind::scalar ? node.style : ScalarStyle::plain;
}

std::span<const NodeId> Document::items(NodeId id) const {
  const Node &node = at(id);
  if (node.kind != NodeKind::sequence)
    return {};
  return std::span<const NodeId>(items_).subspan(node.begin, node.size);
}

std::span<const Pair> Document::pairs(NodeId id) const {
  const Node &node = at(id);
  if (node.kind != NodeKind::mapping)
    return {};
  return std::span<const Pair>(pairs_).subspan(node.begin, node.size);
}

std::size_t Document::countNodes(NodeId from, std::size_t limit) const {
  std::vector<NodeId> work{from};
  std::size_t count = 0;
  while (!work.empty() && count <= limit) {
    const NodeId id = resolved(work.back());
    work.pop_back();
    ++count;
    for (const NodeId item : items(id))
      work.push_back(item);
    for (const Pair &pair : pairs(id)) {
      work.push_back(pair.key);
      work.push_back(pair.value);
    }
  }
  return count;
}

std::uint32_t Document::internTag(std::string_view tag) {
  if (tag.empty())
    return 0;
  // Few distinct tags occur in one document; a linear search beats a map here.
  for (std::size_t i = 1; i < tags_.size(); ++i)
    if (tags_[i] == tag)
      return static_cast<std::uint32_t>(i);
  if (tags_.size() >= std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("too many distinct YAML tags");
  tags_.emplace_back(tag);
  return static_cast<std::uint32_t>(tags_.size() - 1);
}

namespace {

std::uint32_t narrowed(std::size_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("the YAML document is too large");
  return static_cast<std::uint32_t>(value);
}

std::uint32_t saturated(std::size_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

NodeId Document::push(NodeKind kind, ScalarStyle style, std::string_view tag, Mark start,
                      std::size_t begin, std::size_t size) {
  narrowed(nodes_.size());
  nodes_.push_back(Node{narrowed(begin), narrowed(size), internTag(tag), saturated(start.line),
                        saturated(start.column), kind, style});
  return nodes_.size() - 1;
}

NodeId Document::addScalar(std::string_view text, ScalarStyle style, std::string_view tag,
                           Mark start) {
  const std::size_t begin = texts_.size();
  texts_.append(text);
  return push(NodeKind::scalar, style, tag, start, begin, text.size());
}

NodeId Document::addSequence(std::span<const NodeId> items, std::string_view tag, Mark start) {
  for (const NodeId item : items)
    at(item);
  const std::size_t begin = items_.size();
  items_.insert(items_.end(), items.begin(), items.end());
  return push(NodeKind::sequence, ScalarStyle::plain, tag, start, begin, items.size());
}

NodeId Document::addMapping(std::span<const Pair> pairs, std::string_view tag, Mark start) {
  for (const Pair &pair : pairs) {
    at(pair.key);
    at(pair.value);
  }
  const std::size_t begin = pairs_.size();
  pairs_.insert(pairs_.end(), pairs.begin(), pairs.end());
  return push(NodeKind::mapping, ScalarStyle::plain, tag, start, begin, pairs.size());
}

NodeId Document::addAlias(NodeId target, Mark start) {
  return push(NodeKind::alias, ScalarStyle::plain, {}, start, resolved(target), 0);
}

void Document::reserveFor(std::size_t textBytes) {
  // A value takes four bytes of text or more in the texts people write (its text, a separator,
  // a key's colon); a denser text grows the arena as usual. Every node but the root is one item
  // or half a pair. Scalars' texts are never longer than the UTF-8 they are written in.
  const std::size_t nodes = textBytes / kBytesPerNode + 1;
  nodes_.reserve(nodes);
  items_.reserve(nodes / 4);
  pairs_.reserve(nodes / 2);
  texts_.reserve(textBytes);
}

// ---- Parsing ----

namespace {

Mark markOf(const yaml_mark_t &mark) { return Mark{mark.line + 1, mark.column + 1}; }

std::string_view textOf(const yaml_char_t *text) {
  return text ? std::string_view(reinterpret_cast<const char *>(text)) : std::string_view();
}

ScalarStyle styleOf(yaml_scalar_style_t style) {
  switch (style) {
  case YAML_SINGLE_QUOTED_SCALAR_STYLE:
    return ScalarStyle::singleQuoted;
  case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
    return ScalarStyle::doubleQuoted;
  case YAML_LITERAL_SCALAR_STYLE:
    return ScalarStyle::literal;
  case YAML_FOLDED_SCALAR_STYLE:
    return ScalarStyle::folded;
  default:
    return ScalarStyle::plain;
  }
}

// libyaml's reader errors carry a byte offset instead of a mark.
Mark markAtOffset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Mark mark{1, 1};
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++mark.line;
      mark.column = 1;
    } else {
      ++mark.column;
    }
  }
  return mark;
}

class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {
    if (!yaml_parser_initialize(&parser_))
      throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser &) = delete;
  Parser &operator=(const Parser &) = delete;

  Stream run() {
    Stream stream;
    for (;;) {
      Event event(*this);
      switch (event.value.type) {
      case YAML_DOCUMENT_START_EVENT:
        startDocument();
        break;
      case YAML_DOCUMENT_END_EVENT:
        stream.documents.push_back(std::move(document_));
        break;
      case YAML_SCALAR_EVENT:
        scalar(event.value);
        break;
      case YAML_ALIAS_EVENT:
        alias(event.value);
        break;
      case YAML_SEQUENCE_START_EVENT:
        open(NodeKind::sequence, event.value.data.sequence_start.anchor,
             event.value.data.sequence_start.tag, event.value.start_mark);
        break;
      case YAML_MAPPING_START_EVENT:
        open(NodeKind::mapping, event.value.data.mapping_start.anchor,
             event.value.data.mapping_start.tag, event.value.start_mark);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        close();
        break;
      case YAML_STREAM_END_EVENT:
        return stream;
      default:
        break;
      }
    }
  }

private:
  struct Event {
    yaml_event_t value;
    explicit Event(Parser &parser) {
      if (!yaml_parser_parse(&parser.parser_, &value))
        parser.fail();
    }
    ~Event() { yaml_event_delete(&value); }
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
  };

  // A sequence or mapping whose end has not come yet. Its children so far are the end of
  // `children_` from `firstChild` on: one stack for all, so a collection allocates nothing.
  struct Open {
    NodeKind kind;
    std::string anchor;
    std::string tag;
    Mark start;
    std::size_t firstChild;
    std::size_t height = 0; // the longest path below it so far
  };

  // An anchored node and the longest path from it, which an alias to it stands for.
  struct Anchored {
    NodeId id;
    std::size_t height;
  };

  [[noreturn]] void fail() {
    std::string problem = parser_.problem ? parser_.problem : "the text is not valid YAML";
    if (parser_.context) {
      problem += ' ';
      problem += parser_.context;
    }
    if (parser_.error == YAML_READER_ERROR)
      throw ParseError(problem, markAtOffset(text_, parser_.problem_offset));
    throw ParseError(problem, markOf(parser_.problem_mark));
  }

  void startDocument() {
    document_ = Document();
    // Only the first: each of many documents sized from the whole text would add up to many
    // times its size.
    if (documents_++ == 0) {
      document_.reserveFor(text_.size());
      children_.reserve(text_.size() / (4 * kBytesPerNode));
    }
    anchors_.clear();
    openAnchors_.clear();
  }

  // The nesting depth a new child of the innermost open collection would stand at.
  std::size_t childDepth() const { return open_.size() + 1; }

  void checkDepth(std::size_t deepest, Mark at) const {
    if (deepest > kMaxDepth)
      throw ParseError("the document nests deeper than " + std::to_string(kMaxDepth) + " levels",
                       at);
  }

  void scalar(const yaml_event_t &event) {
    const Mark start = markOf(event.start_mark);
    checkDepth(childDepth(), start);
    const auto &data = event.data.scalar;
    const NodeId id = document_.addScalar(
        std::string_view(reinterpret_cast<const char *>(data.value), data.length),
        styleOf(data.style), textOf(data.tag), start);
    finish(id, 1, textOf(data.anchor));
  }

  void alias(const yaml_event_t &event) {
    const Mark start = markOf(event.start_mark);
    const std::string name(textOf(event.data.alias.anchor));
    if (openAnchors_.contains(name))
      throw ParseError("the alias *" + name + " refers to a node that holds it", start);
    const auto found = anchors_.find(name);
    if (found == anchors_.end())
      throw ParseError("the alias *" + name + " has no anchor before it", start);
    const Anchored anchored = found->second;
    // The alias stands for its whole anchored node at this depth.
    checkDepth(open_.size() + anchored.height, start);
    finish(document_.addAlias(anchored.id, start), anchored.height, {});
  }

  void open(NodeKind kind, const yaml_char_t *anchor, const yaml_char_t *tag,
            const yaml_mark_t &mark) {
    const Mark start = markOf(mark);
    checkDepth(childDepth(), start);
    open_.push_back(
        Open{kind, std::string(textOf(anchor)), std::string(textOf(tag)), start, children_.size()});
    if (!open_.back().anchor.empty())
      ++openAnchors_[open_.back().anchor];
  }

  void close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    if (!done.anchor.empty() && --openAnchors_[done.anchor] == 0)
      openAnchors_.erase(done.anchor);
    const std::span<const NodeId> children =
        std::span<const NodeId>(children_).subspan(done.firstChild);
    NodeId id;
    if (done.kind == NodeKind::sequence) {
      id = document_.addSequence(children, done.tag, done.start);
    } else {
      pairs_.clear();
      for (std::size_t i = 0; i + 1 < children.size(); i += 2)
        pairs_.push_back(Pair{children[i], children[i + 1]});
      id = document_.addMapping(pairs_, done.tag, done.start);
    }
    children_.resize(done.firstChild);
    finish(id, done.height + 1, done.anchor);
  }

  // Records a complete node: as the root or as its parent's child, and under its anchor.
  void finish(NodeId id, std::size_t height, std::string_view anchor) {
    if (!anchor.empty())
      anchors_.insert_or_assign(std::string(anchor), Anchored{id, height});
    if (open_.empty()) {
      document_.setRoot(id);
      return;
    }
    children_.push_back(id);
    Open &parent = open_.back();
    parent.height = std::max(parent.height, height);
  }

  std::string_view text_;
  yaml_parser_t parser_;
  std::size_t documents_ = 0;
  Document document_;
  std::vector<Open> open_;
  std::vector<NodeId> children_;
  std::vector<Pair> pairs_;
  std::unordered_map<std::string, Anchored> anchors_;
  // The anchors of the collections still open, with how many carry each name.
  std::unordered_map<std::string, std::size_t> openAnchors_;
};

} // namespace

Stream parse(std::string_view text) { return Parser(text).run(); }

} // namespace vkl::flows::yaml
