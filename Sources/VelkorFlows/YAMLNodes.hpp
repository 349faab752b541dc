#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The YAML node layer: libyaml parses and emits, but builds no tree and resolves no types, so
// the tree (with each scalar's style and explicit tag) is ours.
namespace vkl::flows::yaml {

enum class NodeKind : std::uint8_t { scalar, sequence, mapping, alias };

// How a scalar was written. `any` exists only for emitting: it leaves the choice to the emitter
// (plain when the text allows it, else quoted); a parsed scalar never has it.
enum class ScalarStyle : std::uint8_t { any, plain, singleQuoted, doubleQuoted, literal, folded };

// A position in the parsed text, both counted from 1 (the column in bytes).
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Mark &) const = default;
};

// A node's place in its document's arena.
using NodeId = std::size_t;

struct Pair {
  NodeId key;
  NodeId value;
};

// Parsing failed: libyaml's problem, or one of ours (an alias without an anchor, a document
// nested too deep). The message ends with ", at line L, column C".
class ParseError : public MessageError {
public:
  ParseError(const std::string &problem, Mark mark);
  const std::string &problem() const noexcept { return problem_; }
  Mark mark() const noexcept { return mark_; }

private:
  std::string problem_;
  Mark mark_;
};

// One YAML document as an arena of nodes. Mappings keep their pairs in order, duplicate keys
// included; an alias stays a node of its own that refers to its anchor's node, so a document
// whose aliases fan out costs no more memory than its text. Children always come before their
// parent in the arena, so no document holds a cycle.
//
// A document is a plain value: copies are independent. Reading it from several threads at once
// is safe; changing it is not. Texts and spans returned stay valid until the next change.
class Document {
public:
  Document() = default;

  // The root node. A document always has one once parsed; a built one has the last node given
  // to `setRoot`, else none (`hasRoot` false).
  bool hasRoot() const noexcept { return hasRoot_; }
  NodeId root() const noexcept { return root_; }
  void setRoot(NodeId id);

  // The number of nodes in the arena (aliases included, each anchor's node once).
  std::size_t nodeCount() const noexcept { return nodes_.size(); }

  NodeKind kind(NodeId id) const { return at(id).kind; }
  // An alias's anchored node; any other node itself. The anchored node is never an alias.
  NodeId resolved(NodeId id) const;
  // The node's start: where its first token (its anchor or tag, when it has one) begins.
  Mark start(NodeId id) const { return Mark{at(id).line, at(id).column}; }
  // The explicit tag, as libyaml expands it ("tag:yaml.org,2002:str" for `!!str`, "!" for a
  // bare `!`), or "" when the node has none.
  std::string_view tag(NodeId id) const { return tags_[at(id).tag]; }

  // A scalar's text (after YAML's folding and escapes); "" for every other kind.
  std::string_view text(NodeId id) const;
  // A scalar's style; `plain` for every other kind.
  ScalarStyle style(NodeId id) const;
  // A sequence's items in order; empty for every other kind.
  std::span<const NodeId> items(NodeId id) const;
  // A mapping's pairs in order, duplicates kept; empty for every other kind.
  std::span<const Pair> pairs(NodeId id) const;

  // How many scalars, sequences and mappings hang from `from`, itself and mapping keys
  // included, an alias counted as its anchored node again each time it is used. Walks with a
  // work list of its own, so neither depth nor fan-out through aliases can exhaust the stack,
  // and stops as soon as the count passes `limit`: the result is at most limit + 1.
  std::size_t countNodes(NodeId from, std::size_t limit) const;

  // Building, children first. Each returns the new node's id; a child or target id that is
  // not in the arena throws std::out_of_range, and an arena past 2^32 nodes, items, pairs or
  // text bytes std::length_error. The tag is kept but not written by the emitter. A line or
  // column past 2^32 - 1 is kept as that.
  NodeId addScalar(std::string_view text, ScalarStyle style = ScalarStyle::any,
                   std::string_view tag = {}, Mark start = {});
  NodeId addSequence(std::span<const NodeId> items, std::string_view tag = {}, Mark start = {});
  NodeId addMapping(std::span<const Pair> pairs, std::string_view tag = {}, Mark start = {});
  NodeId addAlias(NodeId target, Mark start = {});

  // Makes room at once for the nodes of a text of this many bytes, so that building them does
  // not copy the arena as it grows. Only what is then used is touched. Changes nothing else.
  void reserveFor(std::size_t textBytes);

private:
  // 24 bytes: a flow file at its limit holds a million nodes, and each byte of a node is a
  // megabyte to touch.
  struct Node {
    // scalar: a range of texts_; sequence: of items_; mapping: of pairs_; alias: begin is the
    // anchored node.
    std::uint32_t begin;
    std::uint32_t size;
    std::uint32_t tag;
    std::uint32_t line;
    std::uint32_t column;
    NodeKind kind;
    ScalarStyle style;
  };
  static_assert(sizeof(Node) == 24);
  const Node &at(NodeId id) const;
  std::uint32_t internTag(std::string_view tag);
  NodeId push(NodeKind kind, ScalarStyle style, std::string_view tag, Mark start, std::size_t begin,
              std::size_t size);

  std::vector<Node> nodes_;
  std::string texts_;
  std::vector<NodeId> items_;
  std::vector<Pair> pairs_;
  std::vector<std::string> tags_{std::string()};
  NodeId root_ = 0;
  bool hasRoot_ = false;
};

// What one parse of a YAML text gives: every document of the stream, in order (none for an
// empty text or one of comments only).
struct Stream {
  std::vector<Document> documents;
};

// No path through a document, aliases followed, may be longer than this many nodes: every walk
// over a tree may then recurse without fear for the stack.
constexpr std::size_t kMaxDepth = 1000;

// Parses a YAML text (UTF-8, UTF-16 with a byte order mark) into its documents. Throws
// ParseError for what libyaml refuses, for an alias whose anchor does not come before it or
// lies around it, and for a document nested deeper than kMaxDepth ("the document nests deeper
// than 1000 levels"). Time and memory grow with the text only. Thread-safe.
Stream parse(std::string_view text);

} // namespace vkl::flows::yaml
