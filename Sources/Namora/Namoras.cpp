/*
 * Turns a passage into a card: describe fills the prompt, generate obtains a reply and parse reads
 * the card out of it. generate runs decode on a separate thread and waits for it, while stateLock_
 * guards the suspended flag, the waiters and the flights. A suspension stops the running flights,
 * and their callers loop back to waitWhileSuspended and start over with the same prompt. The lock
 * is not held during decoding.
 */
#include "Namora/Namoras.hpp"

#include "Namora/NamoraAdapters.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <unicode/uchar.h>

#include <thread>

namespace vkl {

// A caller waiting for `resume`.
struct Namoras::Waiter {
  std::condition_variable woken;
  bool released = false;
};

// One generation: how to stop it, and whether a suspension did.
struct Namoras::Flight {
  std::stop_source stop;
  // Tells a suspension from the caller's own stop, since both go through the same stop source.
  bool stoppedBySuspend = false;
};

Namoras::Namoras(const std::filesystem::path &directory, int maxTokens,
                 const lm::DecoderLoader &decoders)
    : maxTokens_(maxTokens) {
  namora::StrictTokenizerLoader tokenizers;
  namora::StoreOnlyDownloader downloader;
  model_ = lm::loadModelContainer(
      lm::ModelConfiguration::fromDirectory(directory), downloader, tokenizers, [](double) {},
      decoders);
}

Namoras::~Namoras() = default;

void Namoras::suspend() {
  const std::lock_guard lock(stateLock_);
  if (suspended_)
    return;
  suspended_ = true;
  for (const auto &flight : inFlight_) {
    flight->stoppedBySuspend = true;
    flight->stop.request_stop();
  }
}

void Namoras::resume() {
  const std::lock_guard lock(stateLock_);
  if (!suspended_)
    return;
  suspended_ = false;
  std::deque<Waiter *> waiters;
  waiters.swap(resumeWaiters_);
  // Notified with the lock still held: a waiter cannot return from its wait until the lock is
  // free, so the stack object behind the pointer still exists during the call.
  for (Waiter *waiter : waiters) {
    waiter->released = true;
    waiter->woken.notify_one();
  }
}

void Namoras::waitWhileSuspended() {
  std::unique_lock lock(stateLock_);
  // A woken caller looks again: the object may have been suspended once more meanwhile.
  while (suspended_) {
    Waiter waiter;
    // The pointer stays valid because the wait ends only after resume has taken it off the queue
    // and set released.
    resumeWaiters_.push_back(&waiter);
    waiter.woken.wait(lock, [&] { return waiter.released; });
  }
}

std::string Namoras::generate(const std::string &prompt, std::stop_token stop) {
  for (;;) {
    waitWhileSuspended();
    // Checked after the wait, and again on every retry, so a caller cancelled during a suspension
    // leaves here instead of starting a generation.
    if (stop.stop_requested())
      throw lm::GenerationCancelled();

    auto flight = std::make_shared<Flight>();
    {
      const std::lock_guard lock(stateLock_);
      // Suspended again between the wait and here: this one starts stopped, and waits.
      if (suspended_) {
        flight->stoppedBySuspend = true;
        flight->stop.request_stop();
      }
      inFlight_.push_back(flight);
    }
    std::string reply;
    std::exception_ptr failure;
    {
      // Order matters: the worker is declared last, so it is joined first and the callback stays
      // registered until decoding has ended. After the block, reply and failure can be read
      // without a lock. A stop requested earlier runs the callback at once.
      const std::stop_callback forward(stop, [&] { flight->stop.request_stop(); });
      std::jthread worker([&] {
        try {
          reply = decode(prompt, flight->stop.get_token());
        } catch (...) {
          // An exception leaving the thread function would end the process, so it is carried over
          // to the caller.
          failure = std::current_exception();
        }
      });
    }
    bool stoppedBySuspend;
    {
      const std::lock_guard lock(stateLock_);
      // Once off the list, this flight is out of reach for a suspension, so the flag read next is
      // final.
      inFlight_.remove(flight);
      stoppedBySuspend = flight->stoppedBySuspend;
    }
    if (!failure)
      return reply;
    try {
      std::rethrow_exception(failure);
    } catch (const lm::GenerationCancelled &) {
      // A suspension sends the same prompt back to be generated again after the resume.
      if (stoppedBySuspend)
        continue;
      throw lm::GenerationCancelled();
    }
  }
}

std::string Namoras::decode(const std::string &prompt, std::stop_token stop) {
  return model_->perform([&](lm::ModelContext &context) {
    if (stop.stop_requested())
      throw lm::GenerationCancelled();
    const lm::LMInput input = context.processor.prepare({{{"user", prompt}}});
    lm::GenerateParameters parameters;
    parameters.maxTokens = maxTokens_;
    parameters.temperature = 0;
    parameters.topP = 1;
    parameters.topK = 0;
    parameters.minP = 0;
    parameters.repetitionPenalty = std::nullopt;
    parameters.presencePenalty = std::nullopt;
    parameters.frequencyPenalty = std::nullopt;
    parameters.repetitionContextSize = parameters.presenceContextSize =
        parameters.frequencyContextSize = 20;
    parameters.maxKVSize = std::nullopt;
    parameters.kvBits = std::nullopt;
    parameters.kvGroupSize = 64;
    parameters.quantizedKVStart = 0;
    parameters.prefillStepSize = 512;
    parameters.seed = std::nullopt;
    std::string reply;
    lm::generate(input, parameters, context, stop, [&](const lm::Generation &event) {
      if (event.kind == lm::Generation::Kind::chunk)
        reply += event.chunk;
    });
    // Without this check, a generation that ended early on a stop without throwing would pass off
    // partial text as the whole reply.
    if (stop.stop_requested())
      throw lm::GenerationCancelled();
    return reply;
  });
}

Card Namoras::describe(const std::string &text, std::stop_token stop) {
  // Only the template's placeholder is replaced; a "{clip}" inside the text stays as it is.
  static constexpr std::string_view placeholder = "{clip}";
  std::string filled;
  std::size_t from = 0;
  for (std::size_t at = prompt.find(placeholder); at != std::string_view::npos;
       at = prompt.find(placeholder, from)) {
    filled.append(prompt.substr(from, at - from));
    filled.append(text);
    from = at + placeholder.size();
  }
  filled.append(prompt.substr(from));
  return parse(generate(filled, stop));
}

Card Namoras::card(const Clip &clip, std::stop_token stop) { return describe(clip.text, stop); }

std::vector<Card> Namoras::cards(const std::vector<Clip> &clips, std::stop_token stop) {
  std::vector<Card> result;
  result.reserve(clips.size());
  for (const auto &clip : clips)
    result.push_back(card(clip, stop));
  return result;
}

namespace {

// The tab and the space separators (category Zs); line breaks and carriage returns stay.
bool isHorizontalSpace(char32_t c) {
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string_view trimHorizontal(std::string_view line) {
  const auto *begin = reinterpret_cast<const unsigned char *>(line.data());
  const auto *end = begin + line.size();
  // Leading spaces.
  while (begin < end) {
    const auto *next = begin;
    if (!isHorizontalSpace(nextScalar(next)))
      break;
    begin = next;
  }
  // Trailing spaces: step back to the start of the last scalar each time.
  while (end > begin) {
    const auto *start = end - 1;
    // Bytes of the form 10xxxxxx continue a scalar. For the ideographic space E3 80 80, start
    // moves back two bytes to E3 before decoding.
    while (start > begin && (*start & 0xC0) == 0x80)
      --start;
    const auto *p = start;
    if (!isHorizontalSpace(nextScalar(p)))
      break;
    end = start;
  }
  return {reinterpret_cast<const char *>(begin), static_cast<std::size_t>(end - begin)};
}

bool startsWithLabel(std::string_view line, std::string_view label) {
  if (line.size() < label.size())
    return false;
  // Only the line is folded, and only its ASCII letters, so labels must be given in upper case:
  // "Title: x" matches "TITLE:".
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    if (c != label[i])
      return false;
  }
  return true;
}

} // namespace

Card Namoras::parse(std::string_view reply) {
  // Repaired first because trimming decodes scalars; the views below point into this string.
  const std::string valid = repairUTF8(reply);
  Card card;
  std::size_t from = 0;
  while (from <= valid.size()) {
    std::size_t end = valid.find('\n', from);
    if (end == std::string::npos)
      end = valid.size();
    const std::string_view piece = std::string_view(valid).substr(from, end - from);
    // Advanced before the skip below, or an empty line would repeat forever. At the last piece
    // this becomes size + 1, which ends the loop.
    from = end + 1;
    if (piece.empty())
      continue;
    const std::string_view line = trimHorizontal(piece);
    // Offsets 6, 12 and 5 are the label lengths. An unlabelled line fills an empty title, and a
    // later label overwrites it: "Ferries" then "TITLE: Harbour" gives "Harbour".
    if (startsWithLabel(line, "TITLE:"))
      card.title = std::string(trimHorizontal(line.substr(6)));
    else if (startsWithLabel(line, "DESCRIPTION:"))
      card.description = std::string(trimHorizontal(line.substr(12)));
    else if (startsWithLabel(line, "DESC:"))
      card.description = std::string(trimHorizontal(line.substr(5)));
    else if (card.title.empty() && !line.empty())
      card.title = std::string(line);
  }
  return card;
}

} // namespace vkl
