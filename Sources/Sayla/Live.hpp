#pragma once

#include "Sayla/Sayla.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vkl {

// The updates of one live transcription, in pass order. The transcriber writes, any number of
// readers take; it outlives the transcriber when a reader keeps it. Thread-safe.
class LiveUpdateStream {
public:
  // The next update, waiting for it; none once the stream has ended and every update was taken.
  std::optional<Sayla::LiveUpdate> next();
  // The next update when one is waiting, or none at once.
  std::optional<Sayla::LiveUpdate> tryNext();
  // Whether the stream has ended (updates may still be waiting to be taken).
  bool isClosed() const;

  // Writer side: adds an update (ignored once closed), ends the stream.
  void send(Sayla::LiveUpdate update);
  void close();

private:
  mutable std::mutex queueLock_; // guards queue_ and closed_
  std::condition_variable changed_;
  std::deque<Sayla::LiveUpdate> queue_;
  bool closed_ = false;
};

// Turns audio that arrives in pieces into a growing transcript. Each pass transcribes the buffer
// of recent audio; words two passes agree on are committed and never change, the rest stay
// tentative; past `commitAfter` seconds of buffer older words commit by age and the audio before a
// quiet point behind them is dropped. Passes run one at a time on the transcriber's own thread
// and each ends with one update on `updates()`; the last one is final and ends the stream.
// append and finish may be called from any thread.
class LiveTranscriber {
public:
  // Transcribes mono samples at the model rate with phrases to boost; throws on failure.
  using TranscribeFunction = std::function<Sayla::Result(
      const std::vector<float> &samples, const std::vector<std::string> &vocabulary)>;

  // Length of the frames the quiet point is searched with.
  static constexpr double kQuietFrameSeconds = 0.02;
  // How far before and after the committed end the quiet point is searched.
  static constexpr double kQuietSearchSeconds = 1.0;

  LiveTranscriber(TranscribeFunction transcribe, Sayla::LiveConfiguration configuration,
                  double modelRate);
  // Ends the stream of updates; a pass in flight is waited for, none is started.
  ~LiveTranscriber();
  LiveTranscriber(const LiveTranscriber &) = delete;
  LiveTranscriber &operator=(const LiveTranscriber &) = delete;

  // The stream of updates; readable without going through the transcriber.
  std::shared_ptr<LiveUpdateStream> updates() const { return updates_; }

  // Buffers the next mono samples, given at `sampleRate` Hz (resampled linearly to the model
  // rate when it differs), and starts a pass when one is due. Ignored once finish was called, or
  // when `samples` is empty. Throws SaylaError.invalidAudio, buffering nothing, for a rate the
  // facade refuses (Sayla::requireUsableRate).
  void append(const std::vector<float> &samples, double sampleRate);
  // Asks for the final pass: at once when no pass runs, else right after the running one. A
  // second call does nothing.
  void finish();

  // The prefix of `fresh` that agrees with `previous`: equal texts (canonically equivalent) whose
  // starts differ by at most `tolerance`. Pure.
  static std::vector<sayla::Word> agreedPrefix(const std::vector<sayla::Word> &previous,
                                               const std::vector<sayla::Word> &fresh,
                                               double tolerance);
  // Seconds from the first sample to the centre of the quietest 20 ms frame within a second of
  // `near`; `near` itself when that range holds no frame. The earliest of equally quiet frames
  // wins. Pure.
  static double quietestPoint(std::span<const float> samples, double near, double modelRate);

private:
  void runIfDue();  // with stateLock_ held
  void startPass(); // with stateLock_ held
  void passLoop();  // the pass thread
  void runOnce();   // one pass, started with stateLock_ not held
  void release(const std::vector<float> &passed, double from); // with stateLock_ held

  const TranscribeFunction transcribe_;
  const Sayla::LiveConfiguration configuration_;
  const double modelRate_;
  const std::shared_ptr<LiveUpdateStream> updates_ = std::make_shared<LiveUpdateStream>();

  std::mutex stateLock_; // guards every field below
  std::condition_variable passWanted_;
  std::vector<float> buffer_;
  double bufferStart_ = 0;
  std::vector<sayla::Word> committed_;
  double committedEnd_ = 0;
  std::vector<sayla::Word> previous_;
  std::int64_t samplesSinceRun_ = 0;
  bool running_ = false;
  bool finishRequested_ = false;
  bool done_ = false;
  bool passPending_ = false; // a pass was started and the pass thread has not taken it yet
  bool stopping_ = false;
  std::thread passThread_;
};

} // namespace vkl
