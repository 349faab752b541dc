/*
 * Runs Namoras against a real tokenizer and a scripted decoder, so prompt rendering, reply
 * parsing, suspension, cancellation and failures can be tested without model weights. The fixture
 * writes tokenizer files to a temporary folder and hands Namoras a factory that makes the decoder,
 * keeping a borrowed pointer to it. Tests then steer the decoder from their own thread through its
 * gate while describe runs in another, and judge the outcome by the prompts it recorded. The
 * concurrent tests wait for a generation to start or be cancelled before taking the next step, as
 * the order of those events decides the result.
 */
#include "Namora/Namoras.hpp"

#include "LanguageModel/Tokenizer.hpp"
#include "TokenizerFiles/TokenizerFiles.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

namespace vkl {
namespace {

using namespace std::chrono_literals;

// A decoder over a real tokenizer that answers "TITLE: <passage>" and "DESCRIPTION: ...",
// records every prompt, and, while its gate is closed, blocks each generation until the gate
// opens or the generation is stopped.
class GatedGenerator : public lm::TokenGenerator {
public:
  explicit GatedGenerator(std::shared_ptr<const lm::Tokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}

  // Records the call, waits at the gate, then builds a reply from the passage found in the prompt
  // and emits it token by token. Recording comes before the wait, which lets a test see that a
  // generation has started while it is still held.
  std::vector<std::int32_t> generate(std::span<const std::int32_t> prompt, int maxTokens,
                                     const std::function<void(std::int32_t)> &onToken,
                                     std::stop_token stop) override {
    // The decoded text must retain the chat markers: the passage search below looks for
    // <|im_end|>, and tests compare the whole rendered turn.
    const std::string text = tokenizer_->decode(prompt, false);
    std::size_t index;
    {
      std::unique_lock lock(lock_);
      prompts_.push_back(text);
      budgets_.push_back(maxTokens);
      // Taken after the push, so the first generation has index 1 and the default failAt_ of 0
      // matches none.
      index = prompts_.size();
      changed_.notify_all();
      // The wait gives up the lock, which lets the test thread open the gate or read the counters,
      // and it returns on a stop request as well as on an open gate.
      changed_.wait(lock, stop, [&] { return open_; });
      // Checked even when the gate is open, so a stop wins over an opening that happens at the
      // same time.
      if (stop.stop_requested()) {
        ++cancelled_;
        changed_.notify_all();
        throw lm::GenerationCancelled();
      }
      if (failAt_ == index)
        throw std::runtime_error("the decoder failed");
    }
    // The passage is what follows "PASSAGE:\n" up to the end of the user turn.
    const auto start = text.find("PASSAGE:\n") + 9;
    // The search begins after the passage label, whose length is the 9 above, and so skips the
    // <|im_end|> that closes the system turn.
    const auto end = text.find("<|im_end|>", start);
    const std::string passage = text.substr(start, end - start);
    const std::string reply = "TITLE: " + passage + "\nDESCRIPTION: About " + passage + ".";
    auto ids = tokenizer_->encode(reply, false);
    // The test tokenizer must know <|im_end|> for this dereference to be valid. The marker is
    // emitted like any other token, yet the expected cards do not contain it.
    ids.push_back(*tokenizer_->tokenToId("<|im_end|>"));
    std::vector<std::int32_t> out;
    for (const auto id : ids) {
      // A stop seen here is not added to cancelled_, so waitForCancelled counts only generations
      // stopped at the gate.
      if (stop.stop_requested())
        throw lm::GenerationCancelled();
      // Tested before emitting, so a budget of 4 gives at most four tokens, the end marker
      // included.
      if (static_cast<int>(out.size()) >= maxTokens)
        break;
      onToken(id);
      out.push_back(id);
    }
    return out;
  }

  const std::vector<std::int32_t> &endTokenIds() const override { return ends_; }

  void setOpen(bool open) {
    const std::lock_guard lock(lock_);
    open_ = open;
    // One condition variable serves both the held generations and the waiting test, so all waiters
    // are woken to check their own condition.
    changed_.notify_all();
  }
  void failAt(std::size_t generation) {
    const std::lock_guard lock(lock_);
    failAt_ = generation;
  }
  // Waits (at most ten seconds) until `count` generations have started / been cancelled.
  bool waitForStarted(std::size_t count) {
    std::unique_lock lock(lock_);
    // Gives false on timeout, which turns a hang into a failed ASSERT_TRUE in the test.
    return changed_.wait_for(lock, 10s, [&] { return prompts_.size() >= count; });
  }
  bool waitForCancelled(std::size_t count) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, 10s, [&] { return cancelled_ >= count; });
  }
  // Returns a copy made under the lock, because a generation in another thread may still be
  // appending.
  std::vector<std::string> prompts() {
    const std::lock_guard lock(lock_);
    return prompts_;
  }
  std::vector<int> budgets() {
    const std::lock_guard lock(lock_);
    return budgets_;
  }

private:
  std::shared_ptr<const lm::Tokenizer> tokenizer_;
  std::vector<std::int32_t> ends_;
  std::mutex lock_;
  // The plain std::condition_variable has no wait that takes a stop token.
  std::condition_variable_any changed_;
  bool open_ = true;
  // Number of the generation that throws, counted from 1; 0 means none.
  std::size_t failAt_ = 0;
  std::size_t cancelled_ = 0;
  std::vector<std::string> prompts_;
  std::vector<int> budgets_;
};

class NamorasTests : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel processes out of each other's
    // folders. Leftovers under the same name are removed before the test starts.
    folder_ = std::filesystem::temp_directory_path() /
              ("namoras-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The order matters: the files must exist before the tokenizer is read, and tokenizer_ must be
  // set before Namoras is built, because the factory passes it to the decoder. Tests use decoder_
  // as soon as this returns, so they depend on the factory having run during construction.
  std::unique_ptr<Namoras> make(bool withTemplate = true, int maxTokens = 96) {
    test::TokenizerFolderOptions options;
    if (withTemplate)
      options.templateFile = test::chatMLTemplate();
    test::writeTokenizerFiles(folder_, options);
    tokenizer_ = lm::Tokenizer::fromFolder(folder_);
    return std::make_unique<Namoras>(folder_, maxTokens, [this](const std::filesystem::path &) {
      auto generator = std::make_unique<GatedGenerator>(tokenizer_);
      decoder_ = generator.get();
      return generator;
    });
  }

  // The user turn the layer renders around a filled prompt.
  static std::string rendered(const std::string &text) {
    std::string prompt(Namoras::prompt);
    // Replaces the 6 characters of "{clip}" at their first occurrence only, so a passage that
    // itself contains "{clip}" keeps it.
    prompt.replace(prompt.find("{clip}"), 6, text);
    return "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" +
           prompt + "<|im_end|>\n<|im_start|>assistant\n";
  }

  std::filesystem::path folder_;
  std::shared_ptr<const lm::Tokenizer> tokenizer_;
  // Not owned: it points into the Namoras that make returned and is valid only while that object
  // lives.
  GatedGenerator *decoder_ = nullptr;
};

TEST_F(NamorasTests, DescribesAPassageThroughTheChatTemplate) {
  const auto namoras = make();
  EXPECT_EQ(namoras->maxTokens(), 96);
  const Card card = namoras->describe("A fisherman rows out before dawn");
  EXPECT_EQ(card,
            (Card{"A fisherman rows out before dawn", "About A fisherman rows out before dawn."}));
  EXPECT_EQ(decoder_->prompts(), std::vector{rendered("A fisherman rows out before dawn")});
  EXPECT_EQ(decoder_->budgets(), std::vector{96});
}

TEST_F(NamorasTests, InsertsThePassageUnchangedOnce) {
  const auto namoras = make();
  std::string longPassage;
  // Gives 25890 characters (10 words of 6, 90 of 7, 900 of 8 and 2000 of 9, spaces included),
  // enough to reveal any shortening.
  for (int i = 0; i < 3000; ++i)
    longPassage += "word" + std::to_string(i) + " ";
  const std::string cases[] = {
      "Look at {clip} here",
      "  spaces kept around  ",
      longPassage,
  };
  for (const auto &text : cases) {
    SCOPED_TRACE(text.substr(0, 30));
    namoras->describe(text);
    const std::string prompt = decoder_->prompts().back();
    EXPECT_EQ(prompt, rendered(text));
  }
}

TEST_F(NamorasTests, AFolderWithoutAChatTemplateFailsAtTheFirstDescription) {
  const auto namoras = make(false);
  // Building succeeds without a template and the error appears on use. The second attempt shows
  // that the failure repeats instead of leaving a half-prepared state behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      namoras->describe("text");
      ADD_FAILURE() << "described";
    } catch (const lm::LanguageModelError &error) {
      EXPECT_EQ(error.kind, lm::LanguageModelError::Kind::missingChatTemplate);
    }
  }
  // The error must come before the decoder is asked for anything.
  EXPECT_TRUE(decoder_->prompts().empty());
}

TEST_F(NamorasTests, LoadingFailsOnAnUnreadableTokenizer) {
  // Writes a complete set first, then overwrites tokenizer.json alone, so that file is the only
  // cause of the failure. The inner block closes the stream, which flushes it before the load.
  test::writeTokenizerFiles(folder_, {});
  { std::ofstream(folder_ / "tokenizer.json") << R"({"model": {"type": "WordPiece"}})"; }
  EXPECT_THROW(Namoras(folder_, 96,
                       [](const std::filesystem::path &) -> std::unique_ptr<lm::TokenGenerator> {
                         return nullptr;
                       }),
               lm::TokenizerError);
}

TEST_F(NamorasTests, ASuspensionDuringAReplyGeneratesThePromptAgainAfterTheResume) {
  const auto namoras = make();
  decoder_->setOpen(false);
  auto reply = std::async(std::launch::async, [&] { return namoras->describe("the river"); });
  ASSERT_TRUE(decoder_->waitForStarted(1));
  namoras->suspend();
  ASSERT_TRUE(decoder_->waitForCancelled(1));
  // Opened only after the cancellation was counted. With an earlier opening the first generation
  // could finish, and no second prompt would be recorded.
  decoder_->setOpen(true);
  namoras->resume();
  EXPECT_EQ(reply.get(), (Card{"the river", "About the river."}));
  EXPECT_EQ(decoder_->prompts(), (std::vector{rendered("the river"), rendered("the river")}));
}

// Suspension acts as a flag and not as a count: one resume undoes two suspensions. With a count,
// describe would block here.
TEST_F(NamorasTests, SuspendingTwiceAndResumingOnceLeavesItRunning) {
  const auto namoras = make();
  namoras->suspend();
  namoras->suspend();
  namoras->resume();
  EXPECT_EQ(namoras->describe("x").title, "x");
}

TEST_F(NamorasTests, ResumingWithoutASuspensionDoesNothing) {
  const auto namoras = make();
  namoras->resume();
  EXPECT_EQ(namoras->describe("x").title, "x");
  // Still not suspended: a later suspension and resume work as usual.
  namoras->suspend();
  namoras->resume();
  EXPECT_EQ(namoras->describe("y").title, "y");
}

TEST_F(NamorasTests, ACallerWaitingWhileSuspendedFailsAfterTheResumeWhenCancelled) {
  const auto namoras = make();
  namoras->suspend();
  std::stop_source caller;
  auto reply =
      std::async(std::launch::async, [&] { return namoras->describe("x", caller.get_token()); });
  // The caller is held by the suspension, so its stop request can only take effect after the
  // resume.
  caller.request_stop();
  // Its cancellation does not end the wait.
  EXPECT_EQ(reply.wait_for(200ms), std::future_status::timeout);
  namoras->resume();
  EXPECT_THROW(reply.get(), lm::GenerationCancelled);
  // The request was given up before it reached the decoder, even though the model was running
  // again.
  EXPECT_TRUE(decoder_->prompts().empty());
}

TEST_F(NamorasTests, ACancelledCallerIsNotRetried) {
  const auto namoras = make();
  decoder_->setOpen(false);
  std::stop_source caller;
  auto reply =
      std::async(std::launch::async, [&] { return namoras->describe("x", caller.get_token()); });
  ASSERT_TRUE(decoder_->waitForStarted(1));
  caller.request_stop();
  EXPECT_THROW(reply.get(), lm::GenerationCancelled);
  // A single prompt separates this case from a suspension, which also cancels the generation but
  // then runs the prompt again.
  EXPECT_EQ(decoder_->prompts().size(), 1u);
}

TEST_F(NamorasTests, ASuspensionStopsEveryOverlappingGeneration) {
  const auto namoras = make();
  decoder_->setOpen(false);
  auto first = std::async(std::launch::async, [&] { return namoras->describe("first"); });
  ASSERT_TRUE(decoder_->waitForStarted(1));
  // The second waits for the model behind the first.
  auto second = std::async(std::launch::async, [&] { return namoras->describe("second"); });
  // Gives the second call time to queue up. Nothing signals that it has, so the check on its
  // prompts below allows for either timing.
  std::this_thread::sleep_for(50ms);
  namoras->suspend();
  ASSERT_TRUE(decoder_->waitForCancelled(1));
  decoder_->setOpen(true);
  namoras->resume();
  EXPECT_EQ(first.get().title, "first");
  EXPECT_EQ(second.get().title, "second");
  const auto prompts = decoder_->prompts();
  // The first was certainly at the gate when it was suspended, so it runs exactly twice. The
  // second may not have reached the decoder by then, so one run or more is accepted.
  EXPECT_EQ(std::count(prompts.begin(), prompts.end(), rendered("first")), 2);
  EXPECT_GE(std::count(prompts.begin(), prompts.end(), rendered("second")), 1);
}

Clip clip(std::string text) {
  Clip c;
  c.text = std::move(text);
  return c;
}

TEST_F(NamorasTests, CardsComeOnePerClipInOrder) {
  const auto namoras = make();
  EXPECT_TRUE(namoras->cards({}).empty());
  EXPECT_EQ(namoras->card(clip("solo")).title, "solo");
  const auto cards = namoras->cards({clip("one"), clip("two"), clip("three")});
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].title, "one");
  EXPECT_EQ(cards[1].title, "two");
  EXPECT_EQ(cards[2].title, "three");
}

TEST_F(NamorasTests, CardsStopAtTheFirstFailure) {
  const auto namoras = make();
  // The decoder counts generations from 1, so "two" fails and "three" must never be sent.
  decoder_->failAt(2);
  try {
    namoras->cards({clip("one"), clip("two"), clip("three")});
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error &error) {
    // The layer's error reaches the caller unchanged.
    EXPECT_STREQ(error.what(), "the decoder failed");
  }
  EXPECT_EQ(decoder_->prompts(), (std::vector{rendered("one"), rendered("two")}));
}

TEST_F(NamorasTests, TheReplyBudgetEndsALongReply) {
  const auto namoras = make(true, 4);
  const Card card = namoras->describe("a passage with a rather long title indeed");
  // Four tokens of "TITLE: a passage ...": the label and a word or two.
  EXPECT_FALSE(card.title.empty());
  // A cut reply is still parsed: what arrived of the title is kept, and the description stays
  // empty as its label was never reached.
  EXPECT_LT(card.title.size(), std::string("a passage with a rather long title indeed").size());
  EXPECT_EQ(card.description, "");
}

} // namespace
} // namespace vkl
