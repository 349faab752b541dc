/*
 * Drives a ModelContainer with a scripted token generator, so that the ids reaching the container
 * are fixed and the resulting text, counts and errors can be checked exactly. The fixture encodes
 * a reply, hands tokenizer and generator to a container and keeps a raw pointer to the generator
 * for reading back what it was asked. A run enters the container through perform, prepares a chat
 * prompt there, passes it to lm::generate and collects the events. The last tests go through
 * loadModelContainer instead, with recording loaders that show which folders and repositories were
 * requested.
 */
#include "LanguageModel/ModelContainer.hpp"
#include "LanguageModel/Tokenizer.hpp"

#include "TokenizerFiles/TokenizerFiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

namespace vkl::lm {
namespace {

using test::TokenizerStyle;

// A decoder that answers every prompt with the same ids, records what it was asked, and honours
// the stop token before every step.
class ScriptedGenerator : public TokenGenerator {
public:
  ScriptedGenerator(std::vector<std::int32_t> reply, std::vector<std::int32_t> ends)
      : reply_(std::move(reply)), ends_(std::move(ends)) {}

  // The stop token is checked first, then the budget and the end ids, and an id is handed out only
  // after both. An end id is therefore neither reported nor counted: with reply {5, 6, 9, 7} and
  // ends {9}, the result is {5, 6} and steps grows by 2. With empty ends, the 9 and the 7 go to
  // onToken too.
  std::vector<std::int32_t> generate(std::span<const std::int32_t> prompt, int maxTokens,
                                     const std::function<void(std::int32_t)> &onToken,
                                     std::stop_token stop) override {
    // Recorded before the first stop check, so an empty prompts list proves that generate was not
    // entered at all.
    prompts.emplace_back(prompt.begin(), prompt.end());
    std::vector<std::int32_t> out;
    for (const auto id : reply_) {
      if (stop.stop_requested())
        throw GenerationCancelled();
      if (static_cast<int>(out.size()) >= maxTokens ||
          std::find(ends_.begin(), ends_.end(), id) != ends_.end())
        break;
      onToken(id);
      out.push_back(id);
      ++steps;
    }
    return out;
  }
  const std::vector<std::int32_t> &endTokenIds() const override { return ends_; }

  std::vector<std::vector<std::int32_t>> prompts;
  int steps = 0;

private:
  std::vector<std::int32_t> reply_;
  std::vector<std::int32_t> ends_;
};

// Builds a new tokenizer from the same options on each call. Tests rely on this to compute
// expected ids after the fixture's own tokenizer has been moved into the container.
std::unique_ptr<Tokenizer> chatTokenizer() {
  test::TokenizerOptions options;
  return Tokenizer::fromText(test::tokenizerJSON(options).dump(),
                             test::tokenizerConfigJSON(TokenizerStyle::byteLevel).dump(),
                             test::chatMLTemplate());
}

struct Fixture {
  // The script is the ids of replyText, then the end token if wanted, then ids that must not show
  // up in the output. As decoderEnds is empty by default, the generator does not stop at the end
  // token itself, and the code receiving the ids has to end the reply.
  explicit Fixture(const std::string &replyText, bool endWithEos = true,
                   std::vector<std::int32_t> decoderEnds = {}) {
    auto tokenizer = chatTokenizer();
    reply = tokenizer->encode(replyText, false);
    eos = *tokenizer->tokenToId("<|im_end|>");
    if (endWithEos)
      reply.push_back(eos);
    // Ids after the end token are never reached.
    for (const auto id : tokenizer->encode(" never shown", false))
      reply.push_back(id);
    // The reply is copied, not moved, because tests compare against fixture.reply afterwards.
    auto generator = std::make_unique<ScriptedGenerator>(reply, std::move(decoderEnds));
    // Taken before the generator is moved away. The container owns the object from then on, so
    // this pointer must not be used after the container is gone.
    decoder = generator.get();
    container = std::make_unique<ModelContainer>(ModelConfiguration::fromDirectory("/nowhere"),
                                                 std::move(tokenizer), std::move(generator));
  }

  // The chunks of one generation.
  std::vector<std::string> run(const GenerateParameters &parameters, std::stop_token stop = {}) {
    // Exceptions from lm::generate have to come out through perform for the refusal and
    // cancellation tests to see them. In that case info keeps its earlier value and the chunks
    // gathered so far are lost.
    std::vector<std::string> chunks;
    container->perform([&](ModelContext &context) {
      const LMInput input = context.processor.prepare({{{"user", "Name this passage."}}});
      info = lm::generate(input, parameters, context, stop, [&](const Generation &event) {
        if (event.kind == Generation::Kind::chunk)
          chunks.push_back(event.chunk);
        else
          sawInfo = true;
      });
    });
    return chunks;
  }

  std::vector<std::int32_t> reply;
  std::int32_t eos = -1;
  ScriptedGenerator *decoder = nullptr;
  std::unique_ptr<ModelContainer> container;
  GenerateCompletionInfo info;
  bool sawInfo = false;
};

std::string joined(const std::vector<std::string> &chunks) {
  std::string text;
  for (const auto &chunk : chunks)
    text += chunk;
  return text;
}

// Leaves the other parameters at their defaults, so a test that changes one of them knows which
// one caused a refusal.
GenerateParameters replyBudget(int maxTokens) {
  GenerateParameters parameters;
  parameters.maxTokens = maxTokens;
  return parameters;
}

TEST(ContainerTests, PreparesOneUserTurnWithTheGenerationPrompt) {
  Fixture fixture("TITLE: x");
  fixture.run(replyBudget(8));
  const auto tokenizer = chatTokenizer();
  // The request holds just a user message; the system turn and the open assistant turn are added
  // during preparation. That makes three start markers, the number counted below.
  const std::string rendered = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
                               "<|im_start|>user\nName this passage.<|im_end|>\n"
                               "<|im_start|>assistant\n";
  ASSERT_EQ(fixture.decoder->prompts.size(), 1u);
  const auto &prompt = fixture.decoder->prompts[0];
  // The special tokens of the rendered text are single ids; nothing is added around it.
  EXPECT_EQ(prompt, tokenizer->encode(rendered, false));
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), *tokenizer->tokenToId("<|im_start|>")), 3);
  EXPECT_EQ(tokenizer->decode(prompt, false), rendered);
}

// One case ends at the end token well inside a budget of 200, the other has no end token and is
// cut after 3 ids. The reply contains characters of several bytes, which may be spread over more
// than one token, so the joined text is compared and not the single chunks.
TEST(ContainerTests, StreamsTheReplyUntilAnEndToken) {
  struct Case {
    const char *name;
    bool endWithEos;
    int maxTokens;
    std::string text;
  };
  const std::string reply = "TITLE: Grüße vom Fluss 🎣\nDESCRIPTION: Ein Fischer erzählt.";
  const Case cases[] = {
      {"the tokenizer's end token", true, 200, reply},
      {"the budget first", false, 3, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture(reply, c.endWithEos);
    const auto chunks = fixture.run(replyBudget(c.maxTokens));
    if (c.maxTokens < 200) {
      auto tokenizer = chatTokenizer();
      // The expectation for the cut reply is worked out from the first three scripted ids; the
      // text field of that case is not read.
      const std::vector<std::int32_t> first(fixture.reply.begin(),
                                            fixture.reply.begin() + c.maxTokens);
      EXPECT_EQ(joined(chunks), tokenizer->decode(first, true));
      EXPECT_EQ(fixture.info.generatedTokens, 3u);
    } else {
      EXPECT_EQ(joined(chunks), c.text);
      // The count covers the ids of the text alone, without the end token or the ids scripted
      // after it.
      EXPECT_EQ(fixture.info.generatedTokens, chatTokenizer()->encode(reply, false).size());
    }
    EXPECT_TRUE(fixture.sawInfo);
    EXPECT_EQ(fixture.info.promptTokens, fixture.decoder->prompts[0].size());
  }
}

TEST(ContainerTests, TheDecodersOwnEndIdsAlsoEndTheReply) {
  const auto tokenizer = chatTokenizer();
  const auto endoftext = *tokenizer->tokenToId("<|endoftext|>");
  // The decoder's end id right after the text.
  auto reply = tokenizer->encode("short", false);
  reply.push_back(endoftext);
  // Repeats the first id of the text after the end id, so running on would add visible text to
  // "short".
  reply.push_back(reply.front());
  auto generator = std::make_unique<ScriptedGenerator>(reply, std::vector{endoftext});
  ModelContainer container(ModelConfiguration::fromDirectory("/nowhere"), chatTokenizer(),
                           std::move(generator));
  std::string text;
  container.perform([&](ModelContext &context) {
    // Appends the chunk of every event, whatever its kind, so the comparison also needs the
    // closing info event to carry an empty chunk.
    lm::generate(context.processor.prepare({{{"user", "x"}}}), replyBudget(50), context, {},
                 [&](const Generation &event) { text += event.chunk; });
  });
  EXPECT_EQ(text, "short");
}

TEST(ContainerTests, RefusesParametersTheDecoderDoesNotOffer) {
  struct Case {
    const char *name;
    // Sets a single parameter. The name beside it must match the quoted name in the error message,
    // because the test searches for it there.
    std::function<void(GenerateParameters &)> change;
  };
  const Case cases[] = {
      {"temperature", [](GenerateParameters &p) { p.temperature = 0.7f; }},
      {"topP", [](GenerateParameters &p) { p.topP = 0.9f; }},
      {"topK", [](GenerateParameters &p) { p.topK = 40; }},
      {"minP", [](GenerateParameters &p) { p.minP = 0.05f; }},
      {"repetitionPenalty", [](GenerateParameters &p) { p.repetitionPenalty = 1.1f; }},
      {"maxKVSize", [](GenerateParameters &p) { p.maxKVSize = 1024; }},
      {"kvBits", [](GenerateParameters &p) { p.kvBits = 4; }},
      {"prefillStepSize", [](GenerateParameters &p) { p.prefillStepSize = 256; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture("x");
    GenerateParameters parameters = replyBudget(4);
    c.change(parameters);
    try {
      fixture.run(parameters);
      ADD_FAILURE() << "generated";
    } catch (const LanguageModelError &error) {
      EXPECT_EQ(error.kind, LanguageModelError::Kind::unsupportedParameter);
      EXPECT_NE(std::string(error.what()).find(std::string("'") + c.name + "'"), std::string::npos);
    }
    // The refusal must come before the generator is called, since that call would have recorded a
    // prompt.
    EXPECT_TRUE(fixture.decoder->prompts.empty());
  }
  // The parameters a title asks for are all offered.
  GenerateParameters greedy = replyBudget(4);
  greedy.repetitionPenalty = std::nullopt;
  Fixture fixture("x");
  EXPECT_NO_THROW(fixture.run(greedy));
}

TEST(ContainerTests, AStopRequestCancelsTheGeneration) {
  Fixture fixture("a long reply that is never finished");
  std::stop_source source;
  // Requested before the run starts, so not even one id may be handed out.
  source.request_stop();
  EXPECT_THROW(fixture.run(replyBudget(50), source.get_token()), GenerationCancelled);
  EXPECT_EQ(fixture.decoder->steps, 0);
}

// Six threads make 20 calls each, 120 in total. The counter goes up on entry and down before
// leaving, so two callers inside at once would bring it to 2; the yield gives other threads a
// chance to get in between.
TEST(ContainerTests, TheModelServesOnePieceOfWorkAtATime) {
  Fixture fixture("x");
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k)
        fixture.container->perform([&](ModelContext &) {
          most = std::max(most.load(), ++inside);
          std::this_thread::yield();
          --inside;
        });
    });
  // Destroying the jthreads joins them, so the maximum is read after the last call has finished.
  threads.clear();
  EXPECT_EQ(most.load(), 1);
}

class RecordingDownloader : public SnapshotDownloader {
public:
  std::filesystem::path download(const std::string &repository, const std::string &revision,
                                 const std::vector<std::string> &patterns,
                                 const std::function<void(double)> &) override {
    // Keeps the number of patterns, not their text: one request for three patterns at main ends in
    // "@main 3".
    calls.push_back(repository + "@" + revision + " " + std::to_string(patterns.size()));
    return folder;
  }
  std::vector<std::string> calls;
  std::filesystem::path folder;
};

// Notes the folder and then really loads from it, so a successful load needs tokenizer files on
// disk.
class FolderTokenizers : public TokenizerLoader {
public:
  std::unique_ptr<TextTokenizer> load(const std::filesystem::path &folder) override {
    folders.push_back(folder);
    return Tokenizer::fromFolder(folder);
  }
  std::vector<std::filesystem::path> folders;
};

TEST(ContainerTests, LoadsAFolderWithoutTheDownloader) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("container-" + std::to_string(::getpid()));
  test::TokenizerFolderOptions files;
  files.templateFile = test::chatMLTemplate();
  test::writeTokenizerFiles(folder, files);
  RecordingDownloader downloader;
  downloader.folder = folder;
  FolderTokenizers tokenizers;
  std::vector<std::filesystem::path> decoderFolders;
  const DecoderLoader decoders = [&](const std::filesystem::path &path) {
    decoderFolders.push_back(path);
    return std::make_unique<ScriptedGenerator>(std::vector<std::int32_t>{},
                                               std::vector<std::int32_t>{});
  };
  std::vector<double> progress;
  const auto container = loadModelContainer(
      ModelConfiguration::fromDirectory(folder), downloader, tokenizers,
      [&](double f) { progress.push_back(f); }, decoders);
  EXPECT_TRUE(downloader.calls.empty());
  EXPECT_EQ(decoderFolders, std::vector{folder});
  EXPECT_EQ(tokenizers.folders, std::vector{folder});
  ASSERT_FALSE(progress.empty());
  // Equal neighbours are accepted; a value lower than the one before it is not.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1.0);
  container->perform(
      [](ModelContext &context) { EXPECT_EQ(context.tokenizer.eosToken(), "<|im_end|>"); });

  // A repository is fetched first, at "main" unless a revision is given.
  ModelConfiguration hub;
  hub.repository = "velkor-labs/example";
  // Reuses the folder written above, which the downloader returns as its result. The progress
  // callback is empty here, so loading has to work without one. The single recorded call also
  // confirms that the first load added none.
  loadModelContainer(hub, downloader, tokenizers, {}, decoders);
  EXPECT_EQ(downloader.calls, std::vector<std::string>{"velkor-labs/example@main 3"});
  std::filesystem::remove_all(folder);
}

TEST(ContainerTests, LoadErrorsPassThroughUnchanged) {
  RecordingDownloader downloader;
  FolderTokenizers tokenizers;
  const DecoderLoader failing =
      [](const std::filesystem::path &) -> std::unique_ptr<TokenGenerator> {
    throw std::runtime_error("unknown model configuration 'gpt2'");
  };
  // The text is compared whole, so a prefix or wrapper added on the way out would fail the test.
  try {
    loadModelContainer(ModelConfiguration::fromDirectory("/nowhere"), downloader, tokenizers, {},
                       failing);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "unknown model configuration 'gpt2'");
  }
}

} // namespace
} // namespace vkl::lm
