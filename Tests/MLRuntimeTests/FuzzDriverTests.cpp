// Random and mutated texts through the model.mil fuzz entry point: nothing may crash or throw.

#include "fuzz/MilParserFuzz.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

std::string readSeed(const char *name) {
  std::ifstream in(std::string(VKL_SOURCE_DIR) + "/Tests/MLRuntimeTests/fuzz/seeds/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

FuzzOutcome outcome(const std::string &text) {
  return fuzzMilText(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}
bool run(const std::string &text) { return outcome(text) != FuzzOutcome::refused; }

TEST(FuzzDriverTests, SeedsCompileAndMutantsNeverCrash) {
  // The blob reference of the first seed is refused (no weight file); the second compiles but
  // has open shapes, so it is not run; the third runs. The fourth (compressed weights in both
  // input forms, enumerated shapes) compiles; its first function has open shapes.
  const std::pair<const char *, FuzzOutcome> named[] = {
      {"two_functions.mil", FuzzOutcome::refused},
      {"old_style.mil", FuzzOutcome::compiled},
      {"many_ops.mil", FuzzOutcome::ran},
      {"compressed_forms.mil", FuzzOutcome::compiled},
  };
  std::vector<std::string> seeds;
  for (const auto &[name, expected] : named) {
    SCOPED_TRACE(name);
    seeds.push_back(readSeed(name));
    ASSERT_FALSE(seeds.back().empty());
    EXPECT_EQ(outcome(seeds.back()), expected);
  }
  std::mt19937 random(20261215);
  const std::string tokens[] = {"(", ")",  "[",      "]",        "{",   "}",       "<",
                                ">", ",",  ";",      "=",        "->",  "tensor<", "fp16",
                                "?", "\"", "-0x1p+", "BLOBFILE", "[[[["};
  int compiled = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[static_cast<size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
      case 0:
        text[at] = static_cast<char>(random() % 256);
        break;
      case 1:
        text.erase(at, 1 + random() % 20);
        break;
      case 2:
        text.insert(at, tokens[random() % std::size(tokens)]);
        break;
      default:
        text.resize(at);
      }
    }
    compiled += run(text) ? 1 : 0;
  }
  // Mostly broken texts: some still compile, most are refused.
  EXPECT_LT(compiled, 3000);
  for (int round = 0; round < 500; ++round) {
    std::string noise(random() % 512, '\0');
    for (char &c : noise)
      c = static_cast<char>(random() % 256);
    EXPECT_FALSE(run(noise));
  }
  // Deep nesting is refused, not a stack overflow.
  EXPECT_FALSE(run("program(1.3) [a = " + std::string(100000, '[')));
  EXPECT_FALSE(run("program(1.3) { func main<ios18>(tensor<fp32, [1]> x) { tensor<fp32, [1]> y = "
                   "add(x = " +
                   std::string(100000, '(') + "x)); } -> (y); }"));
}

} // namespace
