/*
 * Turns growing audio into committed and tentative words and queues an update for readers as each
 * pass ends. append and finish change the shared state under stateLock_ and wake the pass thread,
 * which copies the buffer, transcribes the copy without the lock, then locks again to commit
 * words, trim audio and publish. running_ stays set from startPass until the pass has published,
 * so passes never overlap. Locks nest one way: queueLock_ may be taken while stateLock_ is held,
 * and the stream never takes stateLock_.
 */
#include "Sayla/Live.hpp"

#include "AudioIO/Resample.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vkl {
namespace {

using sayla::Word;

// The texts with one space between neighbours (a word of no text keeps its separators).
std::string joined(const std::vector<Word> &words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0)
      text += ' ';
    text += words[i].text;
  }
  return text;
}

// Exact comparison under canonical equivalence: both texts in NFC, then byte equality.
bool sameText(const std::string &a, const std::string &b) {
  if (a == b)
    return true;
  // An accented letter can be one code point in one text and a letter plus a combining mark in the
  // other; NFC makes them equal. An ICU failure counts as different texts.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status))
    return false;
  const icu::UnicodeString left =
      nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), a.size())), status);
  const icu::UnicodeString right =
      nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), b.size())), status);
  return U_SUCCESS(status) && left == right;
}

// Truncation toward zero into a sample index, kept inside what an index can hold.
std::int64_t truncated(double value) {
  // Written as a negated test so that NaN lands here too. Half the limit leaves room for later
  // sums and differences.
  if (!(value > -9.0e18))
    return std::numeric_limits<std::int64_t>::min() / 2;
  if (!(value < 9.0e18))
    return std::numeric_limits<std::int64_t>::max() / 2;
  return static_cast<std::int64_t>(value);
}

} // namespace

std::string Sayla::LiveUpdate::committedText() const { return joined(committedWords); }

std::string Sayla::LiveUpdate::tentativeText() const { return joined(tentativeWords); }

std::string Sayla::LiveUpdate::text() const {
  std::vector<Word> all = committedWords;
  all.insert(all.end(), tentativeWords.begin(), tentativeWords.end());
  return joined(all);
}

std::optional<Sayla::LiveUpdate> LiveUpdateStream::next() {
  std::unique_lock lock(queueLock_);
  // Closing does not discard queued updates, so an empty queue after this wait means the stream
  // has ended.
  changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty())
    return std::nullopt;
  Sayla::LiveUpdate update = std::move(queue_.front());
  queue_.pop_front();
  return update;
}

std::optional<Sayla::LiveUpdate> LiveUpdateStream::tryNext() {
  const std::lock_guard lock(queueLock_);
  if (queue_.empty())
    return std::nullopt;
  Sayla::LiveUpdate update = std::move(queue_.front());
  queue_.pop_front();
  return update;
}

bool LiveUpdateStream::isClosed() const {
  const std::lock_guard lock(queueLock_);
  return closed_;
}

void LiveUpdateStream::send(Sayla::LiveUpdate update) {
  {
    const std::lock_guard lock(queueLock_);
    if (closed_)
      return;
    queue_.push_back(std::move(update));
  }
  changed_.notify_all();
}

void LiveUpdateStream::close() {
  {
    const std::lock_guard lock(queueLock_);
    closed_ = true;
  }
  changed_.notify_all();
}

LiveTranscriber::LiveTranscriber(TranscribeFunction transcribe,
                                 Sayla::LiveConfiguration configuration, double modelRate)
    : transcribe_(std::move(transcribe)), configuration_(std::move(configuration)),
      modelRate_(modelRate) {
  // Started in the body, once every member is initialized, because the loop uses them at once.
  passThread_ = std::thread([this] { passLoop(); });
}

LiveTranscriber::~LiveTranscriber() {
  {
    const std::lock_guard lock(stateLock_);
    stopping_ = true;
  }
  passWanted_.notify_all();
  // Joined before the close, so the update of a pass in flight still reaches the stream; the close
  // then releases readers that are waiting.
  passThread_.join();
  updates_->close();
}

void LiveTranscriber::append(const std::vector<float> &samples, double sampleRate) {
  {
    const std::lock_guard lock(stateLock_);
    if (finishRequested_ || samples.empty())
      return;
  }
  Sayla::requireUsableRate(sampleRate, samples.size(), modelRate_);
  // Resampled outside the lock: a long piece must not hold up the pass's bookkeeping.
  std::vector<float> converted =
      sampleRate != modelRate_ ? Resample::linear(samples, sampleRate, modelRate_) : samples;
  const std::lock_guard lock(stateLock_);
  // finish may have been called during the resampling, and the final pass may already have copied
  // the buffer.
  if (finishRequested_)
    return;
  buffer_.insert(buffer_.end(), converted.begin(), converted.end());
  samplesSinceRun_ += static_cast<std::int64_t>(converted.size());
  runIfDue();
}

void LiveTranscriber::finish() {
  const std::lock_guard lock(stateLock_);
  if (finishRequested_)
    return;
  finishRequested_ = true;
  // A pass that has not copied the buffer yet sees the flag and becomes the final one; otherwise
  // its closing runIfDue starts the final pass.
  if (running_ || done_)
    return;
  startPass();
}

void LiveTranscriber::runIfDue() {
  if (running_ || done_)
    return;
  if (finishRequested_ ||
      static_cast<double>(samplesSinceRun_) / modelRate_ >= configuration_.updateInterval)
    startPass();
}

void LiveTranscriber::startPass() {
  running_ = true;
  // Reset at the start rather than the end, so audio that arrives during the pass counts towards
  // the next one.
  samplesSinceRun_ = 0;
  passPending_ = true;
  passWanted_.notify_all();
}

void LiveTranscriber::passLoop() {
  for (;;) {
    {
      std::unique_lock lock(stateLock_);
      passWanted_.wait(lock, [&] { return passPending_ || stopping_; });
      // Tested before the pending pass is taken, so shutdown drops a pass that has not begun.
      if (stopping_)
        return;
      passPending_ = false;
    }
    runOnce();
  }
}

void LiveTranscriber::runOnce() {
  std::vector<float> samples;
  double start = 0;
  bool final = false;
  {
    const std::lock_guard lock(stateLock_);
    // Copied together with the finish flag: append adds nothing once that flag is set, so a final
    // pass holds all remaining audio.
    samples = buffer_;
    start = bufferStart_;
    final = finishRequested_;
  }

  std::vector<Word> words;
  if (!samples.empty()) {
    try {
      const Sayla::Result result = transcribe_(samples, configuration_.vocabulary);
      // Word times count from the buffer's first sample; a word at 1.5 s in a buffer starting at
      // 10 s belongs at 11.5 s of the stream.
      for (const Word &word : result.words)
        words.emplace_back(word.text, word.start + start, word.end + start);
    } catch (...) {
      // A failed pass counts as one that heard nothing.
      words.clear();
    }
  }

  const std::lock_guard lock(stateLock_);
  std::vector<Word> fresh;
  // The buffer can still hold audio of committed words, which are heard again and must not be
  // committed twice. With a committed end of 5.0 and a tolerance of 0.4, words starting before 4.8
  // are skipped.
  const double margin = committedEnd_ - configuration_.agreementTolerance / 2;
  for (Word &word : words)
    if (word.start >= margin)
      fresh.push_back(std::move(word));

  if (final) {
    committed_.insert(committed_.end(), fresh.begin(), fresh.end());
    buffer_.clear();
    done_ = true;
    updates_->send({committed_, {}, true});
    updates_->close();
    running_ = false;
    return;
  }

  std::vector<Word> agreed = agreedPrefix(previous_, fresh, configuration_.agreementTolerance);
  const std::size_t settled = std::min(fresh.size(), agreed.size());
  const double seconds = static_cast<double>(samples.size()) / modelRate_;
  if (seconds > configuration_.commitAfter) {
    // A buffer starting at 10 s and 20 s long, with a holdback of 2, commits words ending by 28 s
    // even without agreement.
    const double latestEnd = start + seconds - configuration_.holdback;
    for (std::size_t i = settled; i < fresh.size(); ++i)
      if (fresh[i].end <= latestEnd)
        agreed.push_back(fresh[i]);
  }
  if (!agreed.empty()) {
    committed_.insert(committed_.end(), agreed.begin(), agreed.end());
    committedEnd_ = agreed.back().end;
  }
  // Only uncommitted words are kept for the next comparison: of five fresh words with three
  // committed, the last two remain tentative.
  const std::size_t dropped = std::min(fresh.size(), agreed.size());
  previous_.assign(fresh.begin() + static_cast<std::ptrdiff_t>(dropped), fresh.end());
  release(samples, start);
  updates_->send({committed_, previous_, false});
  // Cleared before runIfDue, which would otherwise return without starting the next pass.
  running_ = false;
  runIfDue();
}

void LiveTranscriber::release(const std::vector<float> &passed, double from) {
  if (!(static_cast<double>(passed.size()) / modelRate_ > configuration_.commitAfter) ||
      !(from < committedEnd_))
    return;
  const double quiet = quietestPoint(passed, committedEnd_ - from, modelRate_);
  // Never cuts past the committed end, so audio of tentative words stays for the next pass.
  const double cut = std::min(committedEnd_, from + quiet);
  std::int64_t n = truncated(modelRate_ * (cut - from));
  n = std::min(n, static_cast<std::int64_t>(buffer_.size()));
  if (n <= 0)
    return;
  // Indices from the pass's copy still fit, since append only adds at the back. The start moves by
  // the whole samples removed, not by the requested cut, which keeps later word times exact.
  buffer_.erase(buffer_.begin(), buffer_.begin() + n);
  bufferStart_ += static_cast<double>(n) / modelRate_;
}

std::vector<Word> LiveTranscriber::agreedPrefix(const std::vector<Word> &previous,
                                                const std::vector<Word> &fresh, double tolerance) {
  std::size_t i = 0;
  while (i < previous.size() && i < fresh.size() && sameText(previous[i].text, fresh[i].text) &&
         !(std::abs(previous[i].start - fresh[i].start) > tolerance))
    ++i;
  return {fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(i)};
}

double LiveTranscriber::quietestPoint(std::span<const float> samples, double near,
                                      double modelRate) {
  const std::int64_t count = static_cast<std::int64_t>(samples.size());
  const std::int64_t frame = std::max<std::int64_t>(1, truncated(modelRate * kQuietFrameSeconds));
  // At 16000 Hz and near = 5, the search spans samples 64000 to 96000 in frames of 320, unless the
  // audio ends sooner.
  const std::int64_t lo =
      std::max<std::int64_t>(0, truncated((near - kQuietSearchSeconds) * modelRate));
  const std::int64_t hi =
      std::min(count - frame, truncated((near + kQuietSearchSeconds) * modelRate));
  if (lo >= hi)
    return near;
  if (lo + frame > hi)
    return near;
  float quietest = std::numeric_limits<float>::infinity();
  std::int64_t best = lo;
  for (std::int64_t first = lo; first + frame <= hi; first += frame) {
    float energy = 0;
    for (std::int64_t i = first; i < first + frame; ++i) {
      const float x = samples[static_cast<std::size_t>(i)];
      energy += x * x;
    }
    if (energy < quietest) {
      quietest = energy;
      best = first;
    }
  }
  return static_cast<double>(best + frame / 2) / modelRate;
}

} // namespace vkl
