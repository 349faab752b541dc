// Random and mutated texts through the fuzz entry points: nothing may crash or throw.

#include "fuzz/FlowFileFuzz.hpp"
#include "fuzz/FlowYAMLFuzz.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

// The path starts from the source folder set at build time, so the working directory does not
// matter. A missing seed gives an empty string, which the caller's ASSERT_FALSE reports.
std::string readSeed(const char *name) {
  std::ifstream in(std::string(VKL_SOURCE_DIR) + "/Tests/VelkorFlowsTests/fuzz/seeds/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Passes the length along with the pointer, so zero bytes inside a mutant do not cut it short.
FuzzOutcome outcome(const std::string &text) {
  return fuzzFlowYAML(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

FlowFuzzOutcome flowOutcome(const std::string &text) {
  return fuzzFlowFile(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

} // namespace

// Unchanged seeds must parse, which shows that the mutants start from valid text and reach deep
// into the parser.
TEST(FuzzDriverTests, SeedsParseAndMutantsNeverCrash) {
  std::vector<std::string> seeds;
  for (const char *name : {"flow.yaml", "anchors.yaml", "stream.yaml"}) {
    SCOPED_TRACE(name);
    seeds.push_back(readSeed(name));
    ASSERT_FALSE(seeds.back().empty());
    EXPECT_EQ(outcome(seeds.back()), FuzzOutcome::parsed);
  }
  // A fixed start value gives the same mutants on each run, so a failure can be repeated.
  std::mt19937 random(20261216);
  // Pieces of YAML syntax that random bytes would rarely form, along with bytes that are not valid
  // UTF-8 by themselves.
  const std::string tokens[] = {
      "[", "]",  "{", "}",  ": ",   "- ", "? ",    "&a ", "*a",   "*base", "!!int ", "!!str ",
      "|", ">-", "'", "\"", "\n  ", "\t", "---\n", "#",   "\xff", "\xc3",  "[[[[",   "%YAML 1.1\n"};
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    // Takes the seeds in turn, so 3000 rounds give each of the three 1000 mutants.
    std::string text = seeds[static_cast<size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    // Stops once an edit has emptied the text, because the remainder by a size of zero is
    // undefined.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
      case 0:
        text[at] = static_cast<char>(random() % 256);
        break;
      case 1:
        // The count may reach past the end; erase then removes just what is left.
        text.erase(at, 1 + random() % 20);
        break;
      case 2:
        text.insert(at, tokens[random() % std::size(tokens)]);
        break;
      default:
        // Cuts the text off at a position below its size, so it can only shrink, and position 0
        // empties it.
        text.resize(at);
      }
    }
    parsed += outcome(text) == FuzzOutcome::parsed ? 1 : 0;
  }
  // Mutants both parse and fail to.
  EXPECT_GT(parsed, 0);
  EXPECT_LT(parsed, 3000);
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 0 to 511, so empty input can occur. The outcome is ignored because either
    // answer is acceptable for noise.
    std::string noise(random() % 512, '\0');
    for (char &c : noise)
      c = static_cast<char>(random() % 256);
    outcome(noise);
  }
  // Deep nesting is refused, not a stack overflow.
  EXPECT_EQ(outcome(std::string(500000, '[')), FuzzOutcome::refused);
  // The same limit has to hold for braces, and below a mapping key.
  EXPECT_EQ(outcome("a: " + std::string(500000, '{')), FuzzOutcome::refused);
}

// Works like the test above but goes through the flow reader, so the edits also reach the handling
// of steps, ids and references.
TEST(FuzzDriverTests, FlowFileSeedsReadAndMutantsNeverCrash) {
  std::vector<std::string> seeds;
  for (const char *name : {"podcast.yaml", "wired.yaml", "problems.yaml", "anchors.yaml"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(VKL_SOURCE_DIR) + "/Tests/VelkorFlowsTests/fuzz/flow-seeds/" +
                     name);
    std::stringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
    ASSERT_FALSE(seeds.back().empty());
    EXPECT_EQ(flowOutcome(seeds.back()), FlowFuzzOutcome::read);
  }
  std::mt19937 random(20261216);
  // Fragments of steps and references, which keep many mutants close to a real flow.
  const std::string tokens[] = {"- type: sayla\n",
                                "  id: x\n",
                                "uses: {audio: a.b}\n",
                                ".",
                                "type: note\n",
                                "&a ",
                                "*a",
                                "\n  ",
                                "- ",
                                ": ",
                                "[",
                                "}"};
  int read = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[static_cast<size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      // There is no truncating edit here; each one changes at most ten bytes or inserts a single
      // token.
      switch (random() % 3) {
      case 0:
        text.erase(at, 1 + random() % 10);
        break;
      case 1:
        text.insert(at, tokens[random() % std::size(tokens)]);
        break;
      default:
        text[at] = static_cast<char>(random() % 256);
      }
    }
    read += flowOutcome(text) == FlowFuzzOutcome::read ? 1 : 0;
  }
  // Mutants both read and are refused.
  EXPECT_GT(read, 0);
  // At least one mutant has to be refused, or the edits would not be testing the error paths.
  EXPECT_LT(read, 3000);
}
