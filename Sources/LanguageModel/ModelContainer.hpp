#pragma once

#include "LanguageModel/TextTokenizer.hpp"
#include "LanguageModel/TokenGenerator.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace vkl::lm {

// Errors of the generation layer itself (a tokenizer's or decoder's own errors pass through).
class LanguageModelError : public std::runtime_error {
public:
  enum class Kind {
    // The snapshot has no chat template, so no chat input can be prepared.
    missingChatTemplate,
    // A generation parameter our decoder does not offer (it decodes greedily).
    unsupportedParameter,
    // A hub snapshot could not be fetched.
    download,
  };
  LanguageModelError(Kind kind, const std::string &message)
      : std::runtime_error(message), kind(kind) {}
  const Kind kind;
};

// Where a model comes from: a snapshot folder, or a hub repository to fetch first.
struct ModelConfiguration {
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> repository; // with `revision` ("main" when none)
  std::optional<std::string> revision;
  // Another folder to read the tokenizer from; none: the model's own.
  std::optional<std::filesystem::path> tokenizerSource;
  std::string defaultPrompt;
  std::vector<std::string> extraEndTokens;

  // The model in `folder`, with nothing else configured.
  static ModelConfiguration fromDirectory(const std::filesystem::path &folder);
};

// Fetches the files of a repository at a revision that match the patterns into a folder and
// returns that folder. A folder configuration never asks for it.
class SnapshotDownloader {
public:
  virtual ~SnapshotDownloader() = default;
  virtual std::filesystem::path download(const std::string &repository, const std::string &revision,
                                         const std::vector<std::string> &patterns,
                                         const std::function<void(double)> &progress) = 0;
};

// Reads the tokenizer of a snapshot folder.
class TokenizerLoader {
public:
  virtual ~TokenizerLoader() = default;
  virtual std::unique_ptr<TextTokenizer> load(const std::filesystem::path &folder) = 0;
};

// Opens the decoder of a snapshot folder (`loadDecoder` unless a caller brings its own).
using DecoderLoader = std::function<std::unique_ptr<TokenGenerator>(const std::filesystem::path &)>;

// How to generate. The defaults are the only values our decoder offers: greedy choice, no
// penalties, an unbounded cache without quantisation, the prompt prefilled 512 tokens at a time.
struct GenerateParameters {
  std::optional<int> maxTokens;
  float temperature = 0;
  float topP = 1;
  int topK = 0;
  float minP = 0;
  std::optional<float> repetitionPenalty;
  int repetitionContextSize = 20;
  std::optional<float> presencePenalty;
  int presenceContextSize = 20;
  std::optional<float> frequencyPenalty;
  int frequencyContextSize = 20;
  std::optional<int> maxKVSize;
  std::optional<int> kvBits;
  int kvGroupSize = 64;
  int quantizedKVStart = 0;
  int prefillStepSize = 512;
  std::optional<std::uint64_t> seed;
};

// A chat to answer: its messages, nothing else (no images, audio, tools or extra context).
struct UserInput {
  std::vector<ChatMessage> messages;
};

// The prepared prompt.
struct LMInput {
  std::vector<std::int32_t> tokens;
};

// Turns a chat into prompt ids: the chat template rendered over the messages with the
// generation prompt, then the text encoded with the special tokens in it recognised and
// nothing added.
class InputProcessor {
public:
  explicit InputProcessor(const TextTokenizer &tokenizer) : tokenizer_(tokenizer) {}
  // Throws LanguageModelError (missingChatTemplate), ChatTemplateError or the tokenizer's error.
  LMInput prepare(const UserInput &input) const;

private:
  const TextTokenizer &tokenizer_;
};

struct GenerateCompletionInfo {
  std::size_t promptTokens = 0;
  std::size_t generatedTokens = 0;
};

// One event of a generation: a piece of text, or the statistics at the end.
struct Generation {
  enum class Kind { chunk, info };
  Kind kind;
  std::string chunk;
  GenerateCompletionInfo info;
};

// What a piece of work may use while it holds the model.
struct ModelContext {
  const ModelConfiguration &configuration;
  const TextTokenizer &tokenizer;
  const InputProcessor &processor;
  TokenGenerator &model;
};

// A loaded model with its tokenizer and input processor. It runs one piece of work at a time;
// callers of `perform` are served in the order they arrive. Thread-safe.
class ModelContainer {
public:
  ModelContainer(ModelConfiguration configuration, std::unique_ptr<TextTokenizer> tokenizer,
                 std::unique_ptr<TokenGenerator> model);
  ModelContainer(const ModelContainer &) = delete;
  ModelContainer &operator=(const ModelContainer &) = delete;

  // Runs `work` with exclusive use of the model and returns what it returns; its exceptions
  // pass through.
  template <class Work> auto perform(Work &&work) {
    const Turn turn(*this);
    return work(context_);
  }

  const ModelConfiguration &configuration() const { return configuration_; }

private:
  // Holds the model for one caller, in arrival order.
  class Turn {
  public:
    explicit Turn(ModelContainer &container);
    ~Turn();

  private:
    ModelContainer &container_;
  };

  ModelConfiguration configuration_;
  std::unique_ptr<TextTokenizer> tokenizer_;
  std::unique_ptr<TokenGenerator> model_;
  InputProcessor processor_;
  ModelContext context_;
  std::mutex turnsLock_;
  std::condition_variable turnsChanged_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
};

// Loads a container: a folder configuration reads that folder; a repository is fetched through
// `downloader` first. Reports load progress from 0 to 1. Throws the errors of the downloader,
// the tokenizer loader or the decoder loader unchanged.
std::shared_ptr<ModelContainer> loadModelContainer(const ModelConfiguration &configuration,
                                                   SnapshotDownloader &downloader,
                                                   TokenizerLoader &tokenizers,
                                                   const std::function<void(double)> &progress,
                                                   const DecoderLoader &decoders);
// The same with our own decoder (`loadDecoder`).
std::shared_ptr<ModelContainer> loadModelContainer(const ModelConfiguration &configuration,
                                                   SnapshotDownloader &downloader,
                                                   TokenizerLoader &tokenizers,
                                                   const std::function<void(double)> &progress);

// Generates a reply to `input` in `context`, handing each settled piece of text to `onEvent`
// and the statistics last. Stops at an end token (the decoder's, the tokenizer's end token or
// the configuration's extra ones) or after `maxTokens`. Throws LanguageModelError for a
// parameter our decoder does not offer, GenerationCancelled when `stop` is requested.
GenerateCompletionInfo generate(const LMInput &input, const GenerateParameters &parameters,
                                ModelContext &context, std::stop_token stop,
                                const std::function<void(const Generation &)> &onEvent);

} // namespace vkl::lm
