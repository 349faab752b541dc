/*
 * Checks that text survives encoding and decoding, that byte-pair merges run in the right order,
 * and that malformed or unsupported tokenizer descriptions are refused. Tokenizers come from two
 * sources: full ones in three styles built by the shared test helpers, and tiny hand-written JSON
 * ones whose output can be worked out on paper. In the rule tests a case edits or builds a JSON
 * spec, dumps it to text, loads it through `Tokenizer::fromText` and compares token spellings. The
 * last tests load from a folder on disk and feed ids one at a time to `StreamingDetokenizer`,
 * whose joined output must equal the full decode.
 */
#include "LanguageModel/StreamingDetokenizer.hpp"
#include "LanguageModel/Tokenizer.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "TokenizerFiles/TokenizerFiles.hpp"

#include <gtest/gtest.h>

#include <map>

#include <unistd.h>

namespace vkl::lm {
namespace {

using nlohmann::json;
using test::TokenizerStyle;

// Both JSON documents are dumped to text and parsed again, so tests using this helper go through
// the real reading path without touching the disk. `mergesAsPairs` is passed on to the JSON
// builder, while the configuration depends on the style alone.
std::unique_ptr<Tokenizer> makeTokenizer(TokenizerStyle style, bool mergesAsPairs = false) {
  test::TokenizerOptions options;
  options.style = style;
  options.mergesAsPairs = mergesAsPairs;
  return Tokenizer::fromText(test::tokenizerJSON(options).dump(),
                             test::tokenizerConfigJSON(style).dump());
}

// The names serve only as trace labels in failure output. The switch has no default, and the final
// return covers a value that matches no enumerator.
const char *styleName(TokenizerStyle style) {
  switch (style) {
  case TokenizerStyle::byteLevel:
    return "byte-level";
  case TokenizerStyle::sentencePiece:
    return "sentencepiece";
  case TokenizerStyle::metaspace:
    return "metaspace";
  }
  return "?";
}

// The tests that loop over styles take them from here, so a new style is covered by those loops
// only once it is added to this list, and it needs a label in `styleName` too.
constexpr TokenizerStyle allStyles[] = {TokenizerStyle::byteLevel, TokenizerStyle::sentencePiece,
                                        TokenizerStyle::metaspace};

// Texts whose decode gives them back exactly (NFC, not starting with a space).
const std::pair<const char *, std::string> roundTripTexts[] = {
    {"english", "The host asks the guest what changed over the years."},
    {"german", "Grüße aus Köln: Straße, Übermaß und Maß."},
    {"french", "L'été dernier, à Noël, où était-il ?"},
    {"russian", "Привет, как дела? Всё хорошо."},
    {"japanese", "今日は良い天気ですね。川の話をしましょう。"},
    {"chinese", "我们今天讨论城市的历史。"},
    {"arabic", "مرحبا بالعالم"},
    {"emoji", "Great episode 🎉🔥 — thanks! 👩‍👩‍👧 and 👍🏽"},
    {"digits and punctuation", "There are 12 bridges, 3 markets (and 1 mill)... 100%!"},
    {"white space", "line one\n\nline two\twith a tab  and two spaces \n"},
    {"letters outside every merge", "zzxq qqq jjj"},
};

// Encoding is asked for no special tokens, so there is nothing for decode to skip and both values
// of its flag must give back the same text.
TEST(TokenizerTests, MultilingualAndEmojiTextRoundTripsInEveryStyle) {
  for (const auto style : allStyles) {
    SCOPED_TRACE(styleName(style));
    const auto tokenizer = makeTokenizer(style);
    for (const auto &[name, text] : roundTripTexts) {
      SCOPED_TRACE(name);
      const auto ids = tokenizer->encode(text, false);
      EXPECT_FALSE(ids.empty());
      EXPECT_EQ(tokenizer->decode(ids, true), text);
      EXPECT_EQ(tokenizer->decode(ids, false), text);
    }
  }
}

// The text has eight words, so a limit below 16 ids demands fewer than two ids per word on
// average. It leaves room for the styles to cut differently without fixing exact ids.
TEST(TokenizerTests, MergesJoinCommonWords) {
  for (const auto style : allStyles) {
    SCOPED_TRACE(styleName(style));
    const auto tokenizer = makeTokenizer(style);
    const std::string text = "the passage about the river and the town";
    // The learnt merges make whole words of these; characters alone would be 40 ids.
    EXPECT_LT(tokenizer->encode(text, false).size(), 16u);
  }
}

// The two tokenizers of a style differ only in how the merge list is written, so equal ids for
// every sample text mean that both notations gave the same pairs in the same order.
TEST(TokenizerTests, MergesWrittenAsPairsReadTheSame) {
  for (const auto style : allStyles) {
    SCOPED_TRACE(styleName(style));
    const auto asText = makeTokenizer(style, false);
    const auto asPairs = makeTokenizer(style, true);
    for (const auto &[name, text] : roundTripTexts)
      EXPECT_EQ(asText->encode(text, false), asPairs->encode(text, false)) << name;
  }
}

// Byte-level is left out because it spells bytes as printable characters instead of using `<0x..>`
// tokens. Both styles here put a mark in front of the text, which is why a lone mark comes first
// in the expected list although the input has no space.
TEST(TokenizerTests, CharactersOutsideTheVocabularyFallBackToByteTokens) {
  for (const auto style : {TokenizerStyle::sentencePiece, TokenizerStyle::metaspace}) {
    SCOPED_TRACE(styleName(style));
    const auto tokenizer = makeTokenizer(style);
    // "é" is C3 A9 and "🎉" F0 9F 8E 89: none of them is in the vocabulary.
    const auto ids = tokenizer->encode("é🎉", false);
    std::vector<std::string> tokens;
    // An id without a token becomes "?", which shows up as a mismatch in the comparison instead of
    // dereferencing an empty optional.
    for (const auto id : ids)
      tokens.push_back(tokenizer->idToToken(id).value_or("?"));
    const std::vector<std::string> expected = {"\xE2\x96\x81", "<0xC3>", "<0xA9>", "<0xF0>",
                                               "<0x9F>",       "<0x8E>", "<0x89>"};
    EXPECT_EQ(tokens, expected);
    // Decoding has to undo both steps: the six byte tokens are joined back into two characters,
    // and the mark in front leaves no leading space.
    EXPECT_EQ(tokenizer->decode(ids, true), "é🎉");
  }
}

TEST(TokenizerTests, ByteFallbackDecodesBrokenSequencesAsReplacementCharacters) {
  const auto tokenizer = makeTokenizer(TokenizerStyle::sentencePiece);
  // The lookup is dereferenced unchecked, so a name passed here must be in the vocabulary.
  const auto byte = [&](const char *name) { return *tokenizer->tokenToId(name); };
  struct Case {
    const char *name;
    std::vector<std::int32_t> ids;
    std::string text;
  };
  // The number of replacement characters matters. E2 82 is the start of one three-byte character,
  // so the two bytes together give a single EF BF BD, while FF and FE can never start a character
  // and give one each. In the last case the literal is split before "a" because "a" is a hex digit
  // and would otherwise be read as part of the `\xBD` escape.
  const Case cases[] = {
      {"whole character", {byte("<0xC3>"), byte("<0xA9>")}, "é"},
      {"cut character", {byte("<0xE2>"), byte("<0x82>")}, "\xEF\xBF\xBD"},
      {"whole character before a cut one",
       {byte("<0xC3>"), byte("<0xA9>"), byte("<0xE2>")},
       "é\xEF\xBF\xBD"},
      {"two broken bytes", {byte("<0xFF>"), byte("<0xFE>")}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lone continuation byte then a letter",
       {byte("<0xA9>"), *tokenizer->tokenToId("a")},
       "\xEF\xBF\xBD"
       "a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenizer->decode(c.ids, true), c.text);
  }
}

// The expected ids are put together from separate encodes of the pieces between the markers. This
// holds only if a marker cuts the text completely, with no merge reaching across it and each piece
// treated as if it stood alone.
TEST(TokenizerTests, AddedTokensAreRecognisedInsideText) {
  const auto tokenizer = makeTokenizer(TokenizerStyle::byteLevel);
  const auto start = *tokenizer->tokenToId("<|im_start|>");
  const auto end = *tokenizer->tokenToId("<|im_end|>");
  const std::string text = "<|im_start|>user\nHello there<|im_end|>\n<|im_start|>assistant\n";
  std::vector<std::int32_t> expected = {start};
  for (const auto id : tokenizer->encode("user\nHello there", false))
    expected.push_back(id);
  expected.push_back(end);
  for (const auto id : tokenizer->encode("\n", false))
    expected.push_back(id);
  expected.push_back(start);
  for (const auto id : tokenizer->encode("assistant\n", false))
    expected.push_back(id);
  EXPECT_EQ(tokenizer->encode(text, false), expected);
  // Keeping special tokens restores the markers in full. Skipping them removes only the markers,
  // so the line breaks that followed them stay in the result.
  EXPECT_EQ(tokenizer->decode(expected, false), text);
  EXPECT_EQ(tokenizer->decode(expected, true), "user\nHello there\nassistant\n");
}

TEST(TokenizerTests, SpecialTokensAreAddedOnlyWhenAsked) {
  const auto sentencePiece = makeTokenizer(TokenizerStyle::sentencePiece);
  const auto plain = sentencePiece->encode("the river", false);
  const auto withSpecials = sentencePiece->encode("the river", true);
  // Exactly one id more means that a begin token is added but no end token. This has to be an
  // ASSERT, since `front()` on the next line is undefined for an empty vector.
  ASSERT_EQ(withSpecials.size(), plain.size() + 1);
  EXPECT_EQ(withSpecials.front(), *sentencePiece->tokenToId("<s>"));
  EXPECT_EQ(sentencePiece->decode(withSpecials, true), "the river");
  // The space after `<s>` comes from the mark in front of the first word. With the begin token
  // skipped that space is dropped, but here it no longer stands at the start of the output and is
  // kept.
  EXPECT_EQ(sentencePiece->decode(withSpecials, false), "<s> the river");

  // Byte-level snapshots add nothing.
  const auto byteLevel = makeTokenizer(TokenizerStyle::byteLevel);
  EXPECT_EQ(byteLevel->encode("the river", true), byteLevel->encode("the river", false));
}

TEST(TokenizerTests, TokensAndIdsConvertBothWays) {
  for (const auto style : allStyles) {
    SCOPED_TRACE(styleName(style));
    const auto tokenizer = makeTokenizer(style);
    // The loop requires ids to run without gaps from 0 to `vocabularySize() - 1`, and each token
    // to lead back to its own id, so no two ids may share a spelling.
    for (std::int32_t id = 0; id < static_cast<std::int32_t>(tokenizer->vocabularySize()); ++id) {
      const auto token = tokenizer->idToToken(id);
      // This stops the test at a gap, because the next line dereferences the token.
      ASSERT_TRUE(token) << id;
      EXPECT_EQ(tokenizer->tokenToId(*token), id);
    }
    // Both edges just outside the valid range must give an empty result: -1 below it and the
    // vocabulary size itself, which is one past the last id.
    EXPECT_FALSE(tokenizer->idToToken(-1));
    EXPECT_FALSE(tokenizer->idToToken(static_cast<std::int32_t>(tokenizer->vocabularySize())));
    EXPECT_FALSE(tokenizer->tokenToId("no such token"));
  }
}

TEST(TokenizerTests, ReadsTheBeginEndAndUnknownTokensOfTheConfiguration) {
  const auto byteLevel = makeTokenizer(TokenizerStyle::byteLevel);
  // A begin or unknown token that is not set must be reported as absent, not as an empty string.
  EXPECT_EQ(byteLevel->bosToken(), std::nullopt);
  EXPECT_EQ(byteLevel->eosToken(), "<|im_end|>");
  EXPECT_EQ(byteLevel->unknownToken(), std::nullopt);
  // The begin token is written as an added-token object there.
  const auto sentencePiece = makeTokenizer(TokenizerStyle::sentencePiece);
  EXPECT_EQ(sentencePiece->bosToken(), "<s>");
  EXPECT_EQ(sentencePiece->eosToken(), "</s>");
  EXPECT_EQ(sentencePiece->unknownToken(), "<unk>");
  EXPECT_TRUE(sentencePiece->isSpecial(*sentencePiece->tokenToId("</s>")));
  EXPECT_FALSE(sentencePiece->isSpecial(*sentencePiece->tokenToId("a")));
}

TEST(TokenizerTests, NormalizesToNFCBeforeEncoding) {
  const auto tokenizer = makeTokenizer(TokenizerStyle::byteLevel);
  // The first spelling is "e" followed by the combining acute accent U+0301 (CC 81), the second
  // the single character U+00E9 (C3 A9). NFC composes the first into the second, so the ids must
  // be equal.
  EXPECT_EQ(tokenizer->encode("Cafe\xCC\x81", false), tokenizer->encode("Caf\xC3\xA9", false));
}

// A tokenizer of single letters, "-" and a few merges, for rules whose ids are known exactly.
json letterTokenizer() {
  // With no normalizer and no pre-tokenizer, the whole text reaches the merges unchanged as one
  // word. The joined tokens are already in the vocabulary, so a test only has to fill in `merges`,
  // which starts empty. Ids 0 to 9 are taken here, and entries added by a test must use others
  // because a repeated id is refused.
  return {{"added_tokens", json::array()},
          {"normalizer", nullptr},
          {"pre_tokenizer", nullptr},
          {"post_processor", nullptr},
          {"decoder", {{"type", "Fuse"}}},
          {"model",
           {{"type", "BPE"},
            {"vocab",
             {{"a", 0},
              {"b", 1},
              {"c", 2},
              {"-", 3},
              {"ab", 4},
              {"bc", 5},
              {"abc", 6},
              {"a-", 7},
              {"-b", 8},
              {"--", 9}}},
            {"merges", json::array()}}}};
}

// Comparing spellings instead of ids keeps the expected lists readable. Special tokens are not
// requested, so the result holds only what the text itself produced.
std::vector<std::string> tokensOf(const Tokenizer &tokenizer, const std::string &text) {
  std::vector<std::string> tokens;
  for (const auto id : tokenizer.encode(text, false))
    tokens.push_back(tokenizer.idToToken(id).value_or("?"));
  return tokens;
}

TEST(TokenizerTests, MergesApplyLowestRankFirst) {
  struct Case {
    const char *name;
    json merges;
    std::string text;
    std::vector<std::string> tokens;
  };
  // A merge's rank is its place in the list. For "abc" with "b c" ahead of "a b", "bc" is joined
  // first, and since no merge joins "a" with "bc" the result stays at two tokens. With "a b"
  // first, "ab" forms and then takes "c". The explicit `json::array` calls are needed because
  // nlohmann reads a braced list of string pairs as an object.
  const Case cases[] = {
      {"ab first", json::array({"a b", "ab c"}), "abc", {"abc"}},
      {"bc first", json::array({"b c", "a b"}), "abc", {"a", "bc"}},
      {"no merge", json::array(), "abc", {"a", "b", "c"}},
      {"repeated pairs, leftmost first", json::array({"a b"}), "ababa", {"ab", "ab", "a"}},
      {"pairs as lists", json::array({json::array({"b", "c"})}), "abc", {"a", "bc"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    json spec = letterTokenizer();
    spec["model"]["merges"] = c.merges;
    const auto tokenizer = Tokenizer::fromText(spec.dump(), "");
    EXPECT_EQ(tokensOf(*tokenizer, c.text), c.tokens);
  }
}

// How a text is cut into words before the merges: not at all, as byte-level tokenizers cut it
// (the pattern, bytes as printable characters), or as SentencePiece-style ones do (a mark in
// front and in place of each space, one word).
enum class WordCut { none, byteLevel, sentencePiece };

// A tokenizer.json whose vocabulary is `tokens` (ids in order) with `merges`.
json runTokenizer(WordCut cut, const std::vector<std::string> &tokens, json merges) {
  // A token's id is its index in `tokens`. The entries should be distinct, because a repeated one
  // overwrites the earlier id and leaves a gap.
  json vocab = json::object();
  for (std::size_t i = 0; i < tokens.size(); ++i)
    vocab[tokens[i]] = i;
  json spec = {{"added_tokens", json::array()},
               {"normalizer", nullptr},
               {"pre_tokenizer", nullptr},
               {"post_processor", nullptr},
               {"decoder", {{"type", "Fuse"}}},
               {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", std::move(merges)}}}};
  if (cut == WordCut::byteLevel) {
    // The words are rewritten in byte-level form before merging, so the caller's vocabulary has to
    // use that form as well, with a space written as "Ġ".
    spec["pre_tokenizer"] = {{"type", "ByteLevel"},
                             {"add_prefix_space", false},
                             {"trim_offsets", false},
                             {"use_regex", true}};
  } else if (cut == WordCut::sentencePiece) {
    const std::string mark = "\xE2\x96\x81";
    // The steps run in order: "a aaaaa" first gets a mark in front, then its space is replaced by
    // another mark, giving "▁a▁aaaaa". No pre-tokenizer is set, so this stays one word and the
    // marks are ordinary symbols during merging.
    spec["normalizer"] = {
        {"type", "Sequence"},
        {"normalizers",
         json::array({{{"type", "Prepend"}, {"prepend", mark}},
                      {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", mark}}})}};
    spec["model"]["byte_fallback"] = true;
  }
  return spec;
}

// Equal ranks meet on overlapping pairs in every run of one repeated character ("...", "000",
// runs of spaces): the leftmost pair merges first, as tokenizer.json's byte-pair model does.
// With the merges "c c" then "cc c", runs of 3, 5 and 7 show the order; 2 and 4 come out the
// same either way.
TEST(TokenizerTests, EqualRanksMergeTheLeftmostOverlappingPairFirst) {
  const std::string space = "\xC4\xA0"; // Ġ, a space in byte-level form
  const std::string dash = "\xE2\x80\x94";
  const std::string mark = "\xE2\x96\x81";
  // The repeated character, its pair, its triple, and the other tokens a text needs.
  const auto runOf = [](const std::string &c, std::vector<std::string> others = {"x"}) {
    // The order is part of the contract: the loop below builds its merges from the first two
    // entries, the single character and its pair.
    std::vector<std::string> tokens = {c, c + c, c + c + c};
    tokens.insert(tokens.end(), others.begin(), others.end());
    return tokens;
  };
  struct Case {
    const char *name;
    WordCut cut;
    std::vector<std::string> vocabulary;
    std::string text;
    std::vector<std::string> tokens;
  };
  // Five "a" show the rule. Joining from the left gives "aa", "aa", "a", and the second merge then
  // turns the last two into "aaa", so the result is "aa", "aaa". Joining from the right would give
  // "a", "aa", "aa", where neither merge applies any more. In the SentencePiece-style cases the
  // mark stays a token of its own because no merge names it.
  const Case cases[] = {
      {"a run of 2", WordCut::none, runOf("a"), "aa", {"aa"}},
      {"a run of 3", WordCut::none, runOf("a"), "aaa", {"aaa"}},
      {"a run of 4", WordCut::none, runOf("a"), "aaaa", {"aa", "aa"}},
      {"a run of 5", WordCut::none, runOf("a"), "aaaaa", {"aa", "aaa"}},
      {"a run of 7", WordCut::none, runOf("a"), "aaaaaaa", {"aa", "aa", "aaa"}},
      {"a run after another letter", WordCut::none, runOf("a"), "xaaa", {"x", "aaa"}},
      {"three of a multi-byte character",
       WordCut::none,
       runOf(dash),
       dash + dash + dash,
       {dash + dash + dash}},
      {"five of a multi-byte character",
       WordCut::none,
       runOf(dash),
       dash + dash + dash + dash + dash,
       {dash + dash, dash + dash + dash}},
      {"three spaces, byte-level",
       WordCut::byteLevel,
       runOf(space),
       "   ",
       {space + space + space}},
      {"five spaces, byte-level",
       WordCut::byteLevel,
       runOf(space),
       "     ",
       {space + space, space + space + space}},
      {"an ellipsis, byte-level", WordCut::byteLevel, runOf("."), "...", {"..."}},
      {"five dots after a word, byte-level",
       WordCut::byteLevel,
       runOf("."),
       "x.....",
       {"x", "..", "..."}},
      {"three zeros, byte-level", WordCut::byteLevel, runOf("0"), "000", {"000"}},
      {"a run after the mark, SentencePiece-style",
       WordCut::sentencePiece,
       runOf("a", {mark}),
       "aaa",
       {mark, "aaa"}},
      {"five after a space, SentencePiece-style",
       WordCut::sentencePiece,
       runOf("a", {mark}),
       "a aaaaa",
       {mark, "a", mark, "aa", "aaa"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string &one = c.vocabulary[0], &two = c.vocabulary[1];
    // The pair has rank 0 and the triple rank 1, so every possible pair is formed before any
    // triple. For "a" the list is "a a", "aa a".
    const json merges = json::array({one + " " + one, two + " " + one});
    const auto tokenizer =
        Tokenizer::fromText(runTokenizer(c.cut, c.vocabulary, merges).dump(), "");
    EXPECT_EQ(tokensOf(*tokenizer, c.text), c.tokens);
  }
}

TEST(TokenizerTests, SplitBehavioursCutWhereMergesMayNotCross) {
  struct Case {
    const char *behavior;
    std::vector<std::string> tokens;
  };
  // For "a--b" the cuts are a|b with the dashes dropped, a|-|-|b, a-|-|b, a|-|-b and a|--|b, in
  // the order of the cases. "--" comes out as one token only for "Contiguous", the one behaviour
  // that leaves both dashes in the same piece.
  const Case cases[] = {
      {"Removed", {"a", "b"}},
      {"Isolated", {"a", "-", "-", "b"}},
      {"MergedWithPrevious", {"a-", "-", "b"}},
      {"MergedWithNext", {"a", "-", "-b"}},
      {"Contiguous", {"a", "--", "b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.behavior);
    json spec = letterTokenizer();
    // There is a merge for every neighbouring pair of "a--b", so only the cuts can keep the
    // symbols apart. Without any cut the result would be "a-", "-b", which none of the cases
    // expects.
    spec["model"]["merges"] = json::array({"a -", "- b", "- -"});
    spec["pre_tokenizer"] = {{"type", "Split"},
                             {"pattern", {{"String", "-"}}},
                             {"behavior", c.behavior},
                             {"invert", false}};
    const auto tokenizer = Tokenizer::fromText(spec.dump(), "");
    EXPECT_EQ(tokensOf(*tokenizer, "a--b"), c.tokens);
  }
}

TEST(TokenizerTests, NormalizersAndPreTokenizerOptionsShapeTheWords) {
  const std::string mark = "\xE2\x96\x81";
  struct Case {
    const char *name;
    json normalizer;
    json preTokenizer;
    std::string text;
    std::vector<std::string> tokens;
  };
  // In the first case "b+" matches the whole run, so "abbbc" becomes "acc", not "acccc". A prefix
  // "a" turns "bc" into "abc", which the merges then join completely, while an empty text stays
  // empty and yields no tokens. The two prefixed Metaspace cases agree because no merge joins a
  // letter to a mark after it, so splitting at the marks changes nothing for "a b".
  const Case cases[] = {
      {"replace by pattern",
       {{"type", "Replace"}, {"pattern", {{"Regex", "b+"}}}, {"content", "c"}},
       nullptr,
       "abbbc",
       {"a", "c", "c"}},
      {"prepend to a non-empty text",
       {{"type", "Prepend"}, {"prepend", "a"}},
       nullptr,
       "bc",
       {"abc"}},
      {"prepend nothing to an empty text",
       {{"type", "Prepend"}, {"prepend", "a"}},
       nullptr,
       "",
       {}},
      {"a sequence in order",
       {{"type", "Sequence"},
        {"normalizers",
         json::array({{{"type", "Replace"}, {"pattern", {{"String", "-"}}}, {"content", "b"}},
                      {{"type", "Prepend"}, {"prepend", "a"}}})}},
       nullptr,
       "-c",
       {"abc"}},
      {"metaspace split at every space",
       nullptr,
       {{"type", "Metaspace"},
        {"replacement", mark},
        {"prepend_scheme", "always"},
        {"split", true}},
       "a b",
       {mark + "a", mark + "b"}},
      {"metaspace in one piece",
       nullptr,
       {{"type", "Metaspace"},
        {"replacement", mark},
        {"prepend_scheme", "always"},
        {"split", false}},
       "a b",
       {mark + "a", mark + "b"}},
      {"metaspace without a prefix",
       nullptr,
       {{"type", "Metaspace"}, {"replacement", mark}, {"prepend_scheme", "never"}, {"split", true}},
       "a b",
       {"a", mark + "b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    json spec = letterTokenizer();
    // The letter vocabulary has no mark, so the mark and its joined forms are added under ids well
    // above the ones in use. Every case gets them, whether or not it uses Metaspace.
    spec["model"]["vocab"][mark] = 20;
    spec["model"]["vocab"][mark + "a"] = 21;
    spec["model"]["vocab"][mark + "b"] = 22;
    spec["model"]["vocab"]["a" + mark] = 23;
    spec["model"]["merges"] = json::array({"a b", "ab c", mark + " a", mark + " b"});
    // A case that gives `nullptr` stores a JSON null here, which leaves that stage out.
    spec["normalizer"] = c.normalizer;
    spec["pre_tokenizer"] = c.preTokenizer;
    const auto tokenizer = Tokenizer::fromText(spec.dump(), "");
    EXPECT_EQ(tokensOf(*tokenizer, c.text), c.tokens);
  }
}

TEST(TokenizerTests, AddedTokenFlagsDecideWhatTheyTake) {
  struct Case {
    const char *name;
    json flags;
    std::string text;
    std::vector<std::string> tokens;
  };
  // A stripping flag makes the added token swallow all the spaces on its side: in "a  [X] b" both
  // spaces before it vanish from the list, while the one after it stays. With `single_word`, "[X]"
  // between two letters is not matched at all and falls apart into its three characters.
  const Case cases[] = {
      {"plain", json::object(), "a [X] b", {"a", " ", "[X]", " ", "b"}},
      {"left strip", {{"lstrip", true}}, "a  [X] b", {"a", "[X]", " ", "b"}},
      {"right strip", {{"rstrip", true}}, "a [X]  b", {"a", " ", "[X]", "b"}},
      {"single word inside a word", {{"single_word", true}}, "a[X]b", {"a", "[", "X", "]", "b"}},
      {"single word alone", {{"single_word", true}}, "a [X] b", {"a", " ", "[X]", " ", "b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    json spec = letterTokenizer();
    // The brackets, "X" and the space need entries of their own, so that an unmatched "[X]" and
    // the spaces around it still come out as visible tokens.
    spec["model"]["vocab"][" "] = 10;
    spec["model"]["vocab"]["["] = 11;
    spec["model"]["vocab"]["X"] = 12;
    spec["model"]["vocab"]["]"] = 13;
    json token = {{"id", 20}, {"content", "[X]"}, {"special", true}};
    // The flags are laid over the base token, so a flag the case does not name is absent from the
    // JSON and the reader's default applies.
    token.update(c.flags);
    spec["added_tokens"] = json::array({token});
    const auto tokenizer = Tokenizer::fromText(spec.dump(), "");
    EXPECT_EQ(tokensOf(*tokenizer, c.text), c.tokens);
  }
}

TEST(TokenizerTests, RefusesWhatItCannotReadByName) {
  // The cases edit this default description in place and rely on its layout, such as a first
  // pre-tokenizer step with a "Regex" pattern and at least one added token. The non-const
  // `operator[]` of nlohmann's json creates missing keys, so if the layout changes, an edit may
  // add something unrelated instead of breaking the intended part.
  const auto base = test::tokenizerJSON({});
  struct Case {
    const char *name;
    std::function<void(json &)> change;
    std::string message;
    TokenizerError::Kind kind;
  };
  using Kind = TokenizerError::Kind;
  // `unsupported` stands for well-formed input that asks for a feature the tokenizer lacks,
  // `malformed` for input that is wrong in itself. The messages must name the offending item, such
  // as the model type, the merge or the token.
  const Case cases[] = {
      {"another model type", [](json &j) { j["model"]["type"] = "Unigram"; },
       "unsupported model type 'Unigram'", Kind::unsupported},
      {"a normalizer we do not have",
       [](json &j) {
         j["normalizer"] = {{"type", "NFKC"}};
       },
       "unsupported normalizer 'NFKC'", Kind::unsupported},
      {"a pre-tokenizer we do not have",
       [](json &j) {
         j["pre_tokenizer"] = {{"type", "Whitespace"}};
       },
       "unsupported pre-tokenizer 'Whitespace'", Kind::unsupported},
      {"a nested decoder we do not have",
       [](json &j) {
         // The unsupported decoder sits inside a sequence, so the check has to reach the nested
         // steps and not just the outermost type.
         j["decoder"] = {{"type", "Sequence"}, {"decoders", json::array({{{"type", "CTC"}}})}};
       },
       "unsupported decoder 'CTC'", Kind::unsupported},
      {"a post-processor we do not have",
       [](json &j) {
         j["post_processor"] = {{"type", "RobertaProcessing"}};
       },
       "unsupported post-processor 'RobertaProcessing'", Kind::unsupported},
      {"a merge naming an unknown token", [](json &j) { j["model"]["merges"].push_back("qq zz"); },
       "merge 'qq zz' names an unknown token 'qq'", Kind::malformed},
      {"a merge of one token", [](json &j) { j["model"]["merges"].push_back("abc"); },
       "merge 'abc' is not two tokens", Kind::malformed},
      {"an id written as a fraction", [](json &j) { j["model"]["vocab"]["!"] = 1.5; }, "'!'",
       Kind::malformed},
      {"an id written as true", [](json &j) { j["model"]["vocab"]["!"] = true; }, "'!'",
       Kind::malformed},
      {"a negative id", [](json &j) { j["model"]["vocab"]["!"] = -3; }, "out of range",
       Kind::malformed},
      {"an id given twice", [](json &j) { j["model"]["vocab"]["zzz"] = 0; }, "given twice",
       Kind::malformed},
      {"an added token id as text", [](json &j) { j["added_tokens"][0]["id"] = "5"; }, "id",
       Kind::malformed},
      {"dropout", [](json &j) { j["model"]["dropout"] = 0.1; }, "unsupported model setting",
       Kind::unsupported},
      {"a bad split pattern",
       [](json &j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(["; },
       "not a valid regular expression", Kind::malformed},
      {"an unknown split behaviour",
       [](json &j) { j["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Sideways"; },
       "unsupported split behavior 'Sideways'", Kind::unsupported},
      {"no model", [](json &j) { j.erase("model"); }, "model", Kind::malformed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so one defect cannot hide or cause the error of the next.
    json spec = base;
    c.change(spec);
    // A try block is used instead of `EXPECT_THROW` because the message and the kind are checked
    // as well. `ADD_FAILURE` does not stop the test, so the remaining cases still run.
    try {
      Tokenizer::fromText(spec.dump(), "");
      ADD_FAILURE() << "read without error";
    } catch (const TokenizerError &error) {
      // Only a part of the message is compared, so the full text may carry more context around it.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_EQ(error.kind, c.kind);
    }
  }
  // Text that is not JSON must surface as `TokenizerError` too, not as the JSON library's own
  // exception. The next two lines ask the same for a configuration that is an array and for one
  // whose end token is a number.
  EXPECT_THROW(Tokenizer::fromText("{not json", ""), TokenizerError);
  EXPECT_THROW(Tokenizer::fromText(base.dump(), "[1, 2]"), TokenizerError);
  EXPECT_THROW(Tokenizer::fromText(base.dump(), R"({"eos_token": 7})"), TokenizerError);
}

TEST(TokenizerTests, ReadsTheFilesOfAFolder) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder. Whatever an earlier run left under the same name is removed before writing.
  const auto folder =
      std::filesystem::temp_directory_path() / ("tokenizer-folder-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  test::TokenizerFolderOptions options;
  options.configTemplate = "from the configuration";
  test::writeTokenizerFiles(folder, options);
  {
    const auto tokenizer = Tokenizer::fromFolder(folder);
    EXPECT_EQ(tokenizer->chatTemplate(), "from the configuration");
    EXPECT_EQ(tokenizer->eosToken(), "<|im_end|>");
  }
  // The template file wins over the configuration's copy.
  options.templateFile = "from the file";
  // `options` still holds the configuration's template, so the folder now offers two different
  // ones and the result shows which takes precedence.
  test::writeTokenizerFiles(folder, options);
  EXPECT_EQ(Tokenizer::fromFolder(folder)->chatTemplate(), "from the file");

  // The other files stay in place, so the error must come from the missing tokenizer.json alone.
  std::filesystem::remove(folder / "tokenizer.json");
  EXPECT_THROW(Tokenizer::fromFolder(folder), TokenizerError);
  std::filesystem::remove_all(folder);
}

TEST(TokenizerTests, StreamedChunksAreWholeCharactersAndJoinToTheDecode) {
  for (const auto style : allStyles) {
    SCOPED_TRACE(styleName(style));
    const auto tokenizer = makeTokenizer(style);
    for (const auto &[name, text] : roundTripTexts) {
      SCOPED_TRACE(name);
      auto ids = tokenizer->encode(text, false);
      // A special token at the end is skipped, as in a reply.
      ids.push_back(*tokenizer->tokenToId(*tokenizer->eosToken()));
      // The stream carries unfinished bytes from one push to the next, so each text starts with a
      // new one.
      StreamingDetokenizer stream(*tokenizer);
      std::string joined;
      for (const auto id : ids) {
        const std::string chunk = stream.push(id);
        // A chunk may be empty while a character is incomplete. None of the sample texts contains
        // U+FFFD, so finding it in a chunk means that a character was cut in two.
        EXPECT_TRUE(isValidUTF8(chunk));
        EXPECT_EQ(chunk.find("\xEF\xBF\xBD"), std::string::npos) << "a half character";
        joined += chunk;
      }
      // `finish` has to come after the last push, since text still held back is released only
      // there.
      joined += stream.finish();
      EXPECT_EQ(joined, tokenizer->decode(ids, true));
      EXPECT_EQ(joined, text);
    }
  }
}

TEST(TokenizerTests, StreamingHoldsAByteSequenceUntilItsCharacterIsComplete) {
  const auto tokenizer = makeTokenizer(TokenizerStyle::sentencePiece);
  const auto byte = [&](const char *name) { return *tokenizer->tokenToId(name); };
  StreamingDetokenizer stream(*tokenizer);
  EXPECT_EQ(stream.push(*tokenizer->tokenToId("a")), "a");
  // F0 announces a four-byte character, so the first three pushes return nothing and the fourth
  // returns all of F0 9F 8E 89 at once. The same stream is then used again, which shows that
  // nothing of the finished character stays behind.
  EXPECT_EQ(stream.push(byte("<0xF0>")), "");
  EXPECT_EQ(stream.push(byte("<0x9F>")), "");
  EXPECT_EQ(stream.push(byte("<0x8E>")), "");
  EXPECT_EQ(stream.push(byte("<0x89>")), "🎉");
  // A character left unfinished comes out, as the full decode has it, at the end.
  EXPECT_EQ(stream.push(byte("<0xE2>")), "");
  EXPECT_EQ(stream.finish(), "\xEF\xBF\xBD");
}

} // namespace
} // namespace vkl::lm
