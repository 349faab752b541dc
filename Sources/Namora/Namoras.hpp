#pragma once

#include "LanguageModel/ModelContainer.hpp"
#include "Namora/Card.hpp"
#include "Transcript/Clip.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// Titles and descriptions of passages from a chat language model loaded once from a snapshot
// folder. Generation is greedy, so one text gives the same card every time.
//
// All members may be called from any thread. The bookkeeping (suspension, waiters, generations
// in flight) sits behind one mutex; each generation runs on a thread of its own inside the
// model's exclusive section, so `suspend` and `resume` are answered while a reply is generated.
// Concurrent descriptions queue at the model.
class Namoras {
public:
  // The instruction; "{clip}" is replaced by the passage.
  static constexpr std::string_view prompt =
      "Write a factual title (3-8 words) and a 1-2 sentence description for this passage."
      "Be specific enough to identify this passage. No emoji, no hashtags, no hype."
      "Write in the same language as the passage.\n\nPASSAGE:\n{clip}";

  // Loads the model of the snapshot folder (its seven files already placed by the model store)
  // with a reply budget of `maxTokens` tokens. Throws the generation layer's errors: a missing
  // or unreadable file, an unknown model configuration, a tokenizer that cannot be read.
  Namoras(const std::filesystem::path &directory, int maxTokens);
  // The same with another decoder than our own.
  Namoras(const std::filesystem::path &directory, int maxTokens, const lm::DecoderLoader &decoders);
  ~Namoras();
  Namoras(const Namoras &) = delete;
  Namoras &operator=(const Namoras &) = delete;

  // The card of `text`, which is put into the prompt unchanged (not trimmed, not shortened).
  // Waits while suspended. Throws lm::GenerationCancelled when `stop` is requested (after the
  // resume, when suspended), lm::LanguageModelError (missingChatTemplate) for a snapshot
  // without a chat template, and the generation layer's errors unchanged.
  Card describe(const std::string &text, std::stop_token stop = {});
  // describe(clip.text).
  Card card(const Clip &clip, std::stop_token stop = {});
  // One card per clip, in order, each generated after the previous one; the first failure
  // ends the call and no cards are returned.
  std::vector<Card> cards(const std::vector<Clip> &clips, std::stop_token stop = {});

  // Stops every generation in flight; their callers wait and generate again after `resume`.
  // Later calls wait before they start. Does nothing when already suspended.
  void suspend();
  // Wakes every waiting caller in arrival order. Does nothing when not suspended.
  void resume();

  int maxTokens() const { return maxTokens_; }

  // The card a reply describes (see the labels TITLE:, DESCRIPTION: and DESC:). Never throws.
  static Card parse(std::string_view reply);

private:
  struct Waiter;
  struct Flight;

  void waitWhileSuspended();
  std::string generate(const std::string &prompt, std::stop_token stop);
  std::string decode(const std::string &prompt, std::stop_token stop);

  std::shared_ptr<lm::ModelContainer> model_;
  int maxTokens_;

  std::mutex stateLock_;
  bool suspended_ = false;
  std::deque<Waiter *> resumeWaiters_;
  // Every generation started and not yet finished; a suspension stops all of them.
  std::list<std::shared_ptr<Flight>> inFlight_;
};

} // namespace vkl
