/*
 * Checks the node tree that parse() makes from YAML text, the limits it enforces, and a Document
 * built by hand. Nodes are named by NodeId within their document, and an alias is a node of its
 * own that resolved() follows to its target. Tests reach a value by walking the pairs from the
 * root, then compare its kind, text, style, tag and mark. The depth and node count tests sit right
 * at the limits, so a change of one level or one node shows.
 */
#include "VelkorFlows/YAMLNodes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vkl::flows::yaml;

namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result. A wrong count is thus
// recorded and the test goes on, with a rootless Document if the stream was empty. Moving the
// document out lets it outlive the local stream.
Document parseOne(const std::string &text) {
  Stream stream = parse(text);
  EXPECT_EQ(stream.documents.size(), 1u) << text;
  return stream.documents.empty() ? Document() : std::move(stream.documents.front());
}

// The value of the first pair whose key has this text.
NodeId valueOf(const Document &document, NodeId mapping, std::string_view key) {
  // The mapping may be given as an alias, and among duplicate keys the first one wins.
  for (const Pair &pair : document.pairs(document.resolved(mapping)))
    if (document.text(pair.key) == key)
      return pair.value;
  ADD_FAILURE() << "no key " << key;
  // The id handed back is still valid, so the caller's next reads give wrong values but do not
  // throw for an unknown id.
  return mapping;
}

// nested(2, "x") gives "[[x]]", where x stands at level 3.
std::string nested(std::size_t levels, const std::string &inside) {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

} // namespace

TEST(YAMLNodesTests, KeepsStylesTagsMarksAndOrder) {
  const Document document = parseOne("plain: text\n"
                                     "single: 'one'\n"
                                     "double: \"two\\tx\"\n"
                                     "literal: |\n"
                                     "  a\n"
                                     "  b\n"
                                     "folded: >\n"
                                     "  a\n"
                                     "  b\n"
                                     "tagged: !!str 3\n"
                                     "local: !mine x\n"
                                     "bare: ! 4\n"
                                     "plain: again\n");
  const NodeId root = document.root();
  ASSERT_EQ(document.kind(root), NodeKind::mapping);
  struct Case {
    const char *key;
    const char *text;
    ScalarStyle style;
    const char *tag;
  };
  // Texts are compared after decoding: the escape has become a tab, the literal block keeps its
  // inner break and the folded one turns it into a space. The !!str shorthand comes back as the
  // full tag, while local tags stay as written.
  const Case cases[] = {
      {"plain", "text", ScalarStyle::plain, ""},
      {"single", "one", ScalarStyle::singleQuoted, ""},
      {"double", "two\tx", ScalarStyle::doubleQuoted, ""},
      {"literal", "a\nb\n", ScalarStyle::literal, ""},
      {"folded", "a b\n", ScalarStyle::folded, ""},
      {"tagged", "3", ScalarStyle::plain, "tag:yaml.org,2002:str"},
      {"local", "x", ScalarStyle::plain, "!mine"},
      {"bare", "4", ScalarStyle::plain, "!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const NodeId value = valueOf(document, root, c.key);
    EXPECT_EQ(document.kind(value), NodeKind::scalar);
    EXPECT_EQ(document.text(value), c.text);
    EXPECT_EQ(document.style(value), c.style);
    EXPECT_EQ(document.tag(value), c.tag);
  }
  // Duplicate keys are kept, in file order.
  const auto pairs = document.pairs(root);
  // Eight different keys and the second "plain" make nine.
  ASSERT_EQ(pairs.size(), 9u);
  EXPECT_EQ(document.text(pairs.front().key), "plain");
  EXPECT_EQ(document.text(pairs.back().key), "plain");
  EXPECT_EQ(document.text(pairs.back().value), "again");
  // Marks count from 1; a tagged node starts at its tag.
  EXPECT_EQ(document.start(pairs[1].value), (Mark{2, 9}));
  EXPECT_EQ(document.start(pairs[5].value), (Mark{10, 9}));
}

TEST(YAMLNodesTests, SequencesAndNestedCollections) {
  const Document document = parseOne("steps:\n"
                                     "- id: a\n"
                                     "  with: {x: [1, 2], y: {}}\n"
                                     "- []\n");
  const NodeId steps = valueOf(document, document.root(), "steps");
  ASSERT_EQ(document.kind(steps), NodeKind::sequence);
  const auto items = document.items(steps);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(document.kind(items[1]), NodeKind::sequence);
  EXPECT_TRUE(document.items(items[1]).empty());
  const NodeId with = valueOf(document, items[0], "with");
  const NodeId x = valueOf(document, with, "x");
  ASSERT_EQ(document.items(x).size(), 2u);
  EXPECT_EQ(document.text(document.items(x)[1]), "2");
  EXPECT_TRUE(document.pairs(valueOf(document, with, "y")).empty());
  // A block mapping starts at its first key, after the "- ", and not at the dash.
  EXPECT_EQ(document.start(items[0]), (Mark{2, 3}));
  // Readers of the wrong kind get nothing rather than a fault.
  EXPECT_TRUE(document.items(with).empty());
  EXPECT_TRUE(document.pairs(x).empty());
  EXPECT_EQ(document.text(x), "");
}

TEST(YAMLNodesTests, AnAliasRefersToItsAnchorsNode) {
  const Document document = parseOne("base: &b {k: v}\n"
                                     "again: *b\n"
                                     "text: &t hello\n"
                                     "copy: *t\n"
                                     "text: &t later\n"
                                     "latest: *t\n");
  const NodeId base = valueOf(document, document.root(), "base");
  const NodeId again = valueOf(document, document.root(), "again");
  EXPECT_EQ(document.kind(again), NodeKind::alias);
  EXPECT_EQ(document.resolved(again), base);
  // resolved() gives back any id that is not an alias, so callers need not look at the kind first.
  EXPECT_EQ(document.resolved(base), base);
  EXPECT_EQ(document.start(again), (Mark{2, 8}));
  // `copy` stands before the second &t, so it keeps the first target even though the anchor is
  // redefined later.
  EXPECT_EQ(document.text(document.resolved(valueOf(document, document.root(), "copy"))), "hello");
  // A redefined anchor counts from where it is redefined.
  EXPECT_EQ(document.text(document.resolved(valueOf(document, document.root(), "latest"))),
            "later");
  // The alias is one node of its own, not a copy of the mapping's two.
  EXPECT_EQ(document.nodeCount(), 15u);
}

TEST(YAMLNodesTests, CountsDocumentsOfAStream) {
  struct Case {
    const char *name;
    const char *text;
    std::size_t documents;
  };
  // A "---" opens a document even when nothing follows it, while blanks and comments alone open
  // none. A "..." only closes one, so it adds nothing to the count.
  const Case cases[] = {
      {"empty", "", 0},
      {"comment only", "# nothing\n", 0},
      {"blank", "  \n\n", 0},
      {"one", "a: 1\n", 1},
      {"explicit start", "---\na: 1\n", 1},
      {"empty document", "---\n", 1},
      {"two", "a\n---\nb\n", 2},
      {"three with end markers", "a\n...\n---\nb\n...\n---\nc\n", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text).documents.size(), c.documents);
  }
  // The empty document's root is the empty plain scalar.
  const Stream stream = parse("---\n");
  EXPECT_EQ(stream.documents[0].text(stream.documents[0].root()), "");
  EXPECT_EQ(stream.documents[0].style(stream.documents[0].root()), ScalarStyle::plain);
}

TEST(YAMLNodesTests, ParseErrorsNameTheProblemAndPlace) {
  struct Case {
    const char *name;
    std::string text;
    std::string message;
  };
  // Whole messages are compared, so wording and place are both fixed. In the depth bomb the root
  // mapping is level 1, so the 1000th bracket is the first at level 1001, and after the three
  // characters of "k: " it stands in column 1003.
  const Case cases[] = {
      {"mapping value in a plain scalar", "a: b: c\n",
       "mapping values are not allowed in this context, at line 1, column 5"},
      {"unclosed flow sequence", "a: [1, 2\n",
       "did not find expected ',' or ']' while parsing a flow sequence, at line 2, column 1"},
      {"unknown alias", "a: *nothing\n",
       "the alias *nothing has no anchor before it, at line 1, "
       "column 4"},
      {"alias inside its own anchor", "a: &x [1, *x]\n",
       "the alias *x refers to a node that holds it, at line 1, column 11"},
      {"invalid UTF-8", "a: b\nc: \xff\n", "invalid leading UTF-8 octet, at line 2, column 4"},
      {"depth bomb", "k: " + std::string(5000, '['),
       "the document nests deeper than 1000 levels, at line 1, column 1003"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_THROW would not show the message, so the error is caught by hand, and a text that
    // parses has to be reported as a failure explicitly.
    try {
      parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const ParseError &error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(YAMLNodesTests, RefusesNestingPastTheLimitOnly) {
  // A scalar inside 999 sequences stands at level 1000.
  EXPECT_NO_THROW(parse(nested(999, "x")));
  // With nothing inside, the innermost sequence is itself level 1000. Putting x into it makes
  // level 1001, which is refused.
  EXPECT_NO_THROW(parse(nested(1000, "")));
  EXPECT_THROW(parse(nested(1000, "x")), ParseError);
  EXPECT_THROW(parse(nested(1001, "")), ParseError);
  // Half a million levels: refused early, without exhausting the stack.
  EXPECT_THROW(parse(nested(500000, "x")), ParseError);
  EXPECT_THROW(parse(std::string(500000, '{')), ParseError);
  std::string blocks;
  // Each key is indented one space deeper than the last, which nests 2000 block mappings without a
  // bracket. The limit has to hold for indentation too.
  for (int level = 0; level < 2000; ++level)
    blocks += std::string(static_cast<std::size_t>(level), ' ') + "k:\n";
  EXPECT_THROW(parse(blocks), ParseError);
}

TEST(YAMLNodesTests, AliasesCountTowardsDepth) {
  // Each anchor wraps the previous one in one more sequence: nesting through aliases grows by
  // one per line while the text's own nesting stays at three.
  auto chain = [](int links) {
    // chain(3) gives "- &a0 x", "- &a1 [*a0]" and "- &a2 [*a1]". With aliases followed, x stands
    // at level 2 in the first item and at level 2 + i under a<i>, so 999 links reach level 1000
    // exactly.
    std::string text = "- &a0 x\n";
    for (int i = 1; i < links; ++i)
      text += "- &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
    return text;
  };
  EXPECT_NO_THROW(parse(chain(999)));
  try {
    parse(chain(1000));
    ADD_FAILURE() << "parsed";
  } catch (const ParseError &error) {
    EXPECT_EQ(error.mark().line, 1000u);
  }
  EXPECT_THROW(parse(chain(100000)), ParseError);
}

TEST(YAMLNodesTests, FanOutThroughAliasesStaysCheap) {
  // Each level uses the one before it ten times: 10^9 nodes if copied.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string previous = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k)
      text += (k ? ", " : "") + previous;
    text += "]\n";
  }
  const Document document = parseOne(text);
  // One root, nine keys, nine sequences and ninety items make 109 nodes, since every alias is
  // stored as a single node.
  EXPECT_LT(document.nodeCount(), 200u);
  // Counting follows the aliases but stops just past its limit.
  EXPECT_EQ(document.countNodes(document.root(), 1000000), 1000001u);
  // A result of limit + 1 means "more than the limit" and is not the real count, so callers have
  // to compare it with the limit they passed.
  EXPECT_EQ(document.countNodes(document.root(), 10), 11u);
}

TEST(YAMLNodesTests, CountsEveryNodeKeysIncluded) {
  const Document document = parseOne("a: [1, 2]\nb: &x {c: d}\ne: *x\n");
  // root, a, [1, 2], 1, 2, b, {c: d}, c, d, e, and the alias as {c: d} again.
  EXPECT_EQ(document.countNodes(document.root(), 100), 13u);
  EXPECT_EQ(document.countNodes(document.root(), 13), 13u);
  // The same 13 now means that the limit of 12 was passed, whereas above it was the exact total.
  EXPECT_EQ(document.countNodes(document.root(), 12), 13u);
}

TEST(YAMLNodesTests, BuildingChecksItsIds) {
  Document document;
  EXPECT_FALSE(document.hasRoot());
  const NodeId a = document.addScalar("a", ScalarStyle::singleQuoted, "!t");
  // One id may be used several times: `a` is in this list twice and is also the key of the mapping
  // below.
  const NodeId list = document.addSequence(std::vector<NodeId>{a, a});
  const NodeId alias = document.addAlias(list);
  const Pair pairs[] = {{a, alias}};
  const NodeId map = document.addMapping(pairs);
  document.setRoot(map);
  EXPECT_EQ(document.root(), map);
  EXPECT_EQ(document.resolved(alias), list);
  EXPECT_EQ(document.tag(a), "!t");
  EXPECT_EQ(document.tag(list), "");
  // 99 was never handed out. Unknown ids throw, unlike reading a known node as the wrong kind,
  // which gives an empty result.
  EXPECT_THROW(document.addSequence(std::vector<NodeId>{99}), std::out_of_range);
  EXPECT_THROW(document.setRoot(99), std::out_of_range);
  EXPECT_THROW(document.kind(99), std::out_of_range);
}
