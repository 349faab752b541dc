/*
 * Loads a model with its tokenizer, lets callers use it one at a time, and runs a greedy
 * generation that streams text. Loading settles on a folder, opens decoder and tokenizer from it
 * and puts both in a container. Work passed to the container waits for its turn and then receives
 * a context of references to the container's members. Within such work, a chat is first prepared
 * into token ids, and generate then feeds these to the model and passes the detokenized text to
 * the caller's event function.
 */
#include "LanguageModel/ModelContainer.hpp"

#include "LanguageModel/StreamingDetokenizer.hpp"

#include <climits>
#include <set>

namespace vkl::lm {

ModelConfiguration ModelConfiguration::fromDirectory(const std::filesystem::path &folder) {
  ModelConfiguration configuration;
  configuration.directory = folder;
  return configuration;
}

LMInput InputProcessor::prepare(const UserInput &input) const {
  const std::string text = tokenizer_.applyChatTemplate(input.messages, true);
  return {tokenizer_.encode(text, false)};
}

// The processor and the context keep references into the members initialised before them, so the
// declaration order in the class matters. Both pointers are dereferenced here and must not be
// null.
ModelContainer::ModelContainer(ModelConfiguration configuration,
                               std::unique_ptr<TextTokenizer> tokenizer,
                               std::unique_ptr<TokenGenerator> model)
    : configuration_(std::move(configuration)), tokenizer_(std::move(tokenizer)),
      model_(std::move(model)),
      processor_(*tokenizer_), context_{configuration_, *tokenizer_, processor_, *model_} {}

// Both counters start at 0, so the first caller passes at once. If A holds ticket 0 while B draws
// 1 and C draws 2, the end of A's turn raises serving_ to 1 and lets only B through. Work must not
// call perform on its own container: the inner ticket could not come up before the outer turn
// ends.
ModelContainer::Turn::Turn(ModelContainer &container) : container_(container) {
  std::unique_lock lock(container_.turnsLock_);
  const std::uint64_t ticket = container_.nextTicket_++;
  container_.turnsChanged_.wait(lock, [&] { return container_.serving_ == ticket; });
}

ModelContainer::Turn::~Turn() {
  {
    const std::lock_guard lock(container_.turnsLock_);
    ++container_.serving_;
  }
  // All waiters are woken because only one holds the ticket now served; waking a single, wrong one
  // would leave the right one asleep.
  container_.turnsChanged_.notify_all();
}

std::shared_ptr<ModelContainer> loadModelContainer(const ModelConfiguration &configuration,
                                                   SnapshotDownloader &downloader,
                                                   TokenizerLoader &tokenizers,
                                                   const std::function<void(double)> &progress,
                                                   const DecoderLoader &decoders) {
  const auto report = [&](double fraction) {
    if (progress)
      progress(fraction);
  };
  std::filesystem::path folder;
  // A folder wins when both a folder and a repository are set.
  if (configuration.directory) {
    folder = *configuration.directory;
  } else if (configuration.repository) {
    // Weights, configuration, tokenizer and template files.
    static const std::vector<std::string> patterns = {"*.safetensors", "*.json", "*.jinja"};
    // The download fills the first half of the progress range, so a download that is half done
    // reports 0.25.
    folder = downloader.download(*configuration.repository, configuration.revision.value_or("main"),
                                 patterns, [&](double fraction) { report(fraction * 0.5); });
  } else {
    throw LanguageModelError(LanguageModelError::Kind::download,
                             "The model configuration names neither a folder nor a repository.");
  }
  report(0.5);
  auto model = decoders(folder);
  auto tokenizer = tokenizers.load(configuration.tokenizerSource.value_or(folder));
  report(1.0);
  return std::make_shared<ModelContainer>(configuration, std::move(tokenizer), std::move(model));
}

namespace {

// The first parameter that differs stops the check, so the error names just one even if several
// are wrong.
void checkParameters(const GenerateParameters &p) {
  const auto refuse = [](const char *name) {
    throw LanguageModelError(LanguageModelError::Kind::unsupportedParameter,
                             std::string("The decoder chooses greedily and does not offer the "
                                         "generation parameter '") +
                                 name + "'.");
  };
  if (p.temperature != 0)
    refuse("temperature");
  if (p.topP != 1)
    refuse("topP");
  if (p.topK != 0)
    refuse("topK");
  if (p.minP != 0)
    refuse("minP");
  // An optional set to its neutral value, here 1, passes like an absent one, since it changes
  // nothing.
  if (p.repetitionPenalty && *p.repetitionPenalty != 1)
    refuse("repetitionPenalty");
  if (p.presencePenalty && *p.presencePenalty != 0)
    refuse("presencePenalty");
  if (p.frequencyPenalty && *p.frequencyPenalty != 0)
    refuse("frequencyPenalty");
  if (p.maxKVSize)
    refuse("maxKVSize");
  if (p.kvBits)
    refuse("kvBits");
  if (p.prefillStepSize != 512)
    refuse("prefillStepSize");
}

} // namespace

GenerateCompletionInfo generate(const LMInput &input, const GenerateParameters &parameters,
                                ModelContext &context, std::stop_token stop,
                                const std::function<void(const Generation &)> &onEvent) {
  checkParameters(parameters);
  std::set<std::int32_t> endIds(context.model.endTokenIds().begin(),
                                context.model.endTokenIds().end());
  // End tokens that the tokenizer cannot map to an id are skipped without an error.
  if (const auto eos = context.tokenizer.eosToken())
    if (const auto id = context.tokenizer.tokenToId(*eos))
      endIds.insert(*id);
  for (const auto &token : context.configuration.extraEndTokens)
    if (const auto id = context.tokenizer.tokenToId(token))
      endIds.insert(*id);

  // The decoder stops at its own end ids; the others end the generation through this source,
  // which the caller's stop request also reaches.
  std::stop_source inner;
  // If stop was already requested, the callback runs right here. It is declared after inner, so it
  // is removed before the source it uses is destroyed.
  const std::stop_callback forward(stop, [&] { inner.request_stop(); });
  bool ended = false;
  GenerateCompletionInfo info;
  info.promptTokens = input.tokens.size();
  StreamingDetokenizer detokenizer(context.tokenizer);
  const auto emit = [&](std::string text) {
    if (!text.empty() && onEvent)
      onEvent({Generation::Kind::chunk, std::move(text), {}});
  };
  // A negative limit counts as 0, and no limit becomes INT_MAX.
  const int maxTokens = parameters.maxTokens ? std::max(*parameters.maxTokens, 0) : INT_MAX;
  try {
    context.model.generate(
        input.tokens, maxTokens,
        [&](std::int32_t id) {
          // A stop request need not take effect at once, so ids that still arrive after the end
          // token are dropped uncounted.
          if (ended)
            return;
          if (endIds.count(id)) {
            ended = true;
            inner.request_stop();
            return;
          }
          // Each id counts, even when the detokenizer holds its text back and nothing is emitted
          // yet. The end token itself is neither counted nor shown.
          ++info.generatedTokens;
          emit(detokenizer.push(id));
        },
        inner.get_token());
  } catch (const GenerationCancelled &) {
    // A cancellation set off by an end token is a normal finish. If the caller asked to stop as
    // well, the caller's request takes precedence.
    if (!ended || stop.stop_requested())
      throw;
  }
  // The model can also return normally after a stop request; the caller still gets the exception,
  // and neither the remaining text nor the statistics are sent.
  if (stop.stop_requested())
    throw GenerationCancelled();
  // Text still held back has to go out before the statistics, which are the last event.
  emit(detokenizer.finish());
  if (onEvent)
    onEvent({Generation::Kind::info, {}, info});
  return info;
}

} // namespace vkl::lm
