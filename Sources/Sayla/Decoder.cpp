// Greedy token-and-duration transducer decoding, several windows side by side, one per lane.
#include "Sayla/Decoder.hpp"

#include "MLRuntime/Float16.hpp"
#include "Sayla/Pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace vkl::sayla {

// Scores are stored class by class, each with its frames side by side: with 4 frames per class,
// class 3 at frame 2 is value 14.
float JointScores::at(std::int64_t cls, std::int64_t t) const {
  return mlrt::halfToFloat(logits_[cls * frames_ + t]);
}

// Scans classes 0 to vocabSize inclusive, so the blank competes like any other token. The strict
// comparison gives ties to the lowest class.
TokenChoice greedyToken(const JointScores &scores, std::int64_t t, std::int64_t vocabSize) {
  TokenChoice best{0, scores.at(0, t)};
  for (std::int64_t cls = 1; cls <= vocabSize; ++cls) {
    const float s = scores.at(cls, t);
    if (s > best.score)
      best = {cls, s};
  }
  return best;
}

// Adds phrase bonuses to the scores and returns the best sum, or the greedy choice if nothing
// beats it. The cheap tests come before booster.step(): with a greedy score of 5.0, margin 3 and
// largest bonus 2, a piece at 3.5 could reach 5.5 and is stepped, while one at 2.5 reaches at most
// 4.5 and is skipped. The greedy token takes part too, so a bonus of its own raises the bar for
// the others.
TokenChoice boostedToken(const JointScores &scores, std::int64_t t, TokenChoice greedy,
                         const Booster &booster, const std::vector<std::int32_t> &states,
                         std::int64_t vocabSize, std::int64_t blank) {
  const float floor = greedy.score - booster.margin;
  // No bonus is larger: a piece this far below the best cannot win.
  const float top = std::max({booster.startBonus, booster.continueBonus, booster.partialBonus});
  TokenChoice pick = greedy;
  for (std::int64_t l = 0; l < vocabSize; ++l) {
    if (l == blank)
      continue;
    const float s = scores.at(l, t);
    if (s >= floor && pick.score < s + top) {
      const float bonus = booster.step(states, l, greedy.token).bonus;
      if (s + bonus > pick.score)
        pick = {l, s + bonus};
    }
  }
  return pick;
}

// Returns an index into the durations, not a number of frames. Duration classes follow the
// vocabSize + 1 token classes: with vocabSize 1024, class 1025 is index 0. Ties go to the lower
// index, and there must be at least one duration.
std::int64_t durationClass(const JointScores &scores, std::int64_t t, std::int64_t vocabSize,
                           std::int64_t durationCount) {
  std::int64_t chosen = 0;
  float best = scores.at(vocabSize + 1, t);
  for (std::int64_t k = 1; k < durationCount; ++k) {
    const float s = scores.at(vocabSize + 1 + k, t);
    if (s > best) {
      best = s;
      chosen = k;
    }
  }
  return chosen;
}

// Everything from the lane's previous window must go, the recurrent state included, or it would
// leak into this one. Frames and counts are never negative, so -1 in the declined pair matches
// nothing.
void Lane::start(std::int64_t window_, std::int64_t end_, std::int64_t blank, State state) {
  window = window_;
  position = 0;
  end = end_;
  label = blank;
  emitted = 0;
  boost.clear();
  trial.reset();
  declinedFrame = -1;
  declinedCount = -1;
  std::fill(state.h.begin(), state.h.end(), Half{0});
  std::fill(state.c.begin(), state.c.end(), Half{0});
}

// Both values must match: reaching the same frame with a different number of tokens is a different
// path, which may be boosted again.
bool Lane::declinedAt(std::int64_t frame, std::int64_t count) const {
  return declinedFrame == frame && declinedCount == count;
}

// Must run before the boosted token is emitted, so that the copies show the lane as it stood
// without it. `position` is where the current step began, while `frame` is where the boosted token
// was picked and may lie later.
void Lane::checkpoint(std::int64_t count, State state, std::int64_t frame, bool atWordEnd) {
  trial = Trial{position,
                label,
                emitted,
                count,
                std::vector<Half>(state.h.begin(), state.h.end()),
                std::vector<Half>(state.c.begin(), state.c.end()),
                boost,
                frame,
                atWordEnd};
}

// Needs an open trial. If the trial opened at 7 tokens and two were emitted since, the lists are
// cut from 9 back to 7 and the lane decodes again from the kept position.
void Lane::undo(Output output, State state) {
  Trial &kept = *trial;
  position = kept.position;
  label = kept.label;
  emitted = kept.emitted;
  boost = kept.boost;
  const auto count = static_cast<std::size_t>(kept.count);
  output.tokens.resize(count);
  output.frames.resize(count);
  output.ends.resize(count);
  std::copy(kept.h.begin(), kept.h.end(), state.h.begin());
  std::copy(kept.c.begin(), kept.c.end(), state.c.begin());
  // Marks the spot where boosting failed, so that the second pass takes the greedy token there;
  // otherwise it could choose the same path and be undone again without end.
  declinedFrame = kept.frame;
  declinedCount = kept.count;
  // Comes last because `kept` refers to the object inside `trial`.
  trial.reset();
}

// Only an emitted token moves the step's output state into the lane's input state, so frames that
// yield blanks leave the state alone. Recorded frames count from the window's start: position 40,
// t 2 and duration 3 give frame 42 and end 45.
void Lane::emit(Output output, State state, State next, std::int64_t token, std::int64_t t,
                std::int64_t duration, std::int64_t forcedAdvanceCount) {
  output.tokens.push_back(token);
  output.frames.push_back(position + t);
  output.ends.push_back(position + t + duration);
  std::copy(next.h.begin(), next.h.end(), state.h.begin());
  std::copy(next.c.begin(), next.c.end(), state.c.begin());
  label = token;
  emitted += 1;
  std::int64_t advance = duration;
  // Zero durations could hold a lane on one frame forever. `emitted` counts tokens since the last
  // blank or forced move; once it reaches the limit, a token of duration 0 advances the lane by
  // one frame, though its recorded end stays equal to its frame.
  if (duration == 0 && emitted >= forcedAdvanceCount) {
    emitted = 0;
    advance = 1;
  }
  position += t + advance;
}

namespace {

// One call of Pipeline::decode: lanes take windows in order, every busy lane is stepped by one
// decode prediction, and each lane then scans its frames up to its next token.
class Decoding {
public:
  // Holds references to the caller's lists and callbacks, so it must not outlive the call. ends,
  // tokens and frames need an entry for each window, since output() indexes them by window without
  // adding any.
  Decoding(const Pipeline &pipeline, const Half *projections,
           const std::vector<std::int64_t> &valids, std::vector<std::vector<std::int64_t>> &ends,
           std::vector<std::vector<std::int64_t>> &tokens,
           std::vector<std::vector<std::int64_t>> &frames,
           const std::function<void(std::int64_t)> &awaitWindow,
           const std::function<bool(std::int64_t)> &isReady)
      : c_(pipeline.assets.configuration), assets_(pipeline.assets), engine_(*pipeline.engine),
        b_(pipeline.buffers), booster_(pipeline.booster), projections_(projections),
        valids_(valids), ends_(ends), tokens_(tokens), frames_(frames), awaitWindow_(awaitWindow),
        isReady_(isReady), windows_(static_cast<std::int64_t>(valids.size())),
        eager_(Pipeline::eagerThroughout()), lanes_(static_cast<std::size_t>(engine_.decodeLanes)) {
    for (auto &lane : lanes_)
      lane.label = c_.blankIdx;
  }

  void run() {
    // Lanes that have not started yet still take part in a full-width step, so their rows are
    // cleared of what an earlier call left.
    for (const Buffer *buffer : {&b_.hIn, &b_.cIn, &b_.embed, &b_.encStep})
      std::memset(buffer->ptr, 0, static_cast<std::size_t>(buffer->count) * sizeof(Half));
    fillIdleLanes();
    std::vector<std::int64_t> active;
    for (;;) {
      if (!findBusyLanes(active))
        return;
      loadInputs(active);
      // Either way the results are at each lane's own index in the full-width output buffers,
      // which the scan below reads.
      if (!engine_.runNarrow(b_.embed, b_.hIn, b_.cIn, b_.encStep, b_.logitsOut, b_.hOut, b_.cOut,
                             active))
        engine_.runFullStep();
      for (std::int64_t i : active) {
        scanToNextToken(i);
        endIfDone(i);
      }
      // Refilling waits until all active lanes are scanned, because startWindow() clears state
      // rows and a new window has no scores in this step.
      fillIdleLanes();
    }
  }

private:
  Lane &lane(std::int64_t i) { return lanes_[static_cast<std::size_t>(i)]; }

  // Views of one lane's rows, not copies: writing through them changes the pipeline's buffers. On
  // hIn and cIn they are the state carried forward, on hOut and cOut the state the last step
  // produced.
  Lane::State rows(const Buffer &h, const Buffer &c, std::int64_t i) const {
    const std::int64_t S = c_.stateSize();
    return {{h.ptr + i * S, static_cast<std::size_t>(S)},
            {c.ptr + i * S, static_cast<std::size_t>(S)}};
  }
  Lane::State state(std::int64_t i) const { return rows(b_.hIn, b_.cIn, i); }

  Lane::Output output(const Lane &lane) {
    const auto w = static_cast<std::size_t>(lane.window);
    return {tokens_[w], frames_[w], ends_[w]};
  }

  void wait(std::int64_t w) const {
    if (awaitWindow_)
      awaitWindow_(w);
  }
  bool ready(std::int64_t w) const { return !isReady_ || isReady_(w); }

  // The end is kept between 1 and encFrames, so a window with 0 valid frames still gets one frame
  // scored. Advancing `next_` here makes each window start exactly once, in order.
  void startWindow(std::int64_t i, std::int64_t w) {
    const std::int64_t end =
        std::max<std::int64_t>(1, std::min(valids_[static_cast<std::size_t>(w)], c_.encFrames));
    lane(i).start(w, end, c_.blankIdx, state(i));
    ++next_;
  }

  void fillIdleLanes() {
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(lanes_.size()); ++i) {
      if (lane(i).busy())
        continue;
      const std::int64_t remaining = windows_ - next_;
      if (remaining <= 0)
        continue;
      // With many windows left and eager mode off, the lane skips this test and blocks in wait()
      // below, even while other lanes are busy.
      if (eager_ || remaining <= Pipeline::kEagerWindowThreshold) {
        // Busy lanes go on decoding; this lane takes only a window that is already encoded.
        if (!ready(next_))
          return;
      }
      wait(next_);
      startWindow(i, next_);
    }
  }

  // The busy lanes into `active`; with none busy, an idle lane waits for the next window. False
  // when every window is done.
  bool findBusyLanes(std::vector<std::int64_t> &active) {
    active.clear();
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(lanes_.size()); ++i)
      if (lane(i).busy())
        active.push_back(i);
    if (!active.empty())
      return true;
    if (next_ >= windows_)
      return false;
    const auto idle =
        std::find_if(lanes_.begin(), lanes_.end(), [](const Lane &l) { return !l.busy(); });
    // Blocking costs nothing here, as no lane has work to do. Without this wait, run() would stop
    // with windows still to come whenever the next one was not ready.
    wait(next_);
    const std::int64_t i = idle - lanes_.begin();
    startWindow(i, next_);
    active.push_back(i);
    return true;
  }

  // Inputs of every busy lane: the last token's embedding and the next frames of its window.
  void loadInputs(const std::vector<std::int64_t> &active) {
    const std::int64_t W = c_.decodeWidth, J = c_.jointHidden, E = c_.encFrames, P = c_.predHidden;
    for (std::int64_t i : active) {
      const Lane &l = lane(i);
      // The embedding table has one row of P values per token class: label 5 with P 640 starts at
      // value 3200. After start() the label is the blank, so the blank's row feeds the first step.
      std::copy_n(assets_.embedding.data() + l.label * P, P, b_.embed.ptr + i * P);
      const std::int64_t n = std::min(l.end - l.position, W);
      const Half *window = projections_ + l.window * J * E;
      // Projections are stored by window, then feature, then frame, so each feature's next frames
      // are one contiguous run. Near the window's end the rest is zeroed: end 188, position 186
      // and width 4 copy 2 frames and clear 2.
      for (std::int64_t j = 0; j < J; ++j) {
        Half *row = b_.encStep.ptr + (i * J + j) * W;
        std::copy_n(window + j * E + l.position, n, row);
        std::fill(row + n, row + W, Half{0});
      }
    }
  }

  // Walks lane i's scored frames past blanks to its next token and emits it, unless the booster
  // rejects the path on trial, which undoes it instead.
  void scanToNextToken(std::int64_t i) {
    Lane &l = lane(i);
    const JointScores scores(b_.logitsOut.ptr + i * c_.jointWidth() * c_.decodeWidth,
                             c_.decodeWidth);
    const std::int64_t V = c_.vocabSize;
    const std::int64_t blank = c_.blankIdx;
    // The same count as in loadInputs(), so scores of zero-filled frames are not read.
    const std::int64_t n = std::min(l.end - l.position, c_.decodeWidth);
    std::int64_t t = 0;
    while (t < n) {
      const TokenChoice greedy = greedyToken(scores, t, V);
      const auto count = static_cast<std::int64_t>(output(l).tokens.size());
      TokenChoice pick = greedy;
      // Boosting competes only where the greedy choice is a token; a blank stays a blank. A frame
      // declined by undo() takes its greedy token.
      if (booster_ && greedy.token != blank && !l.declinedAt(l.position + t, count))
        pick = boostedToken(scores, t, greedy, *booster_, l.boost, V, blank);
      // The duration comes from the frame's own duration scores and does not depend on whether the
      // token was boosted.
      const std::int64_t d = c_.durations[static_cast<std::size_t>(
          durationClass(scores, t, V, static_cast<std::int64_t>(c_.durations.size())))];
      if (pick.token == blank) {
        l.emitted = 0;
        // At least one frame, or a blank with duration 0 would loop here forever. A long duration
        // may carry t past the scored frames.
        t += std::max<std::int64_t>(1, d);
        continue;
      }
      // Must precede emit(), because a checkpoint taken inside has to save the state and token
      // count from before this token.
      if (booster_ && !followBoost(i, pick.token, greedy.token, count, t))
        return;
      l.emit(output(l), state(i), rows(b_.hOut, b_.cOut, i), pick.token, t, d,
             Pipeline::kForcedAdvanceCount);
      return;
    }
    // Only blanks were found: label and state stay, and the next step scores later frames with
    // them. The position may now lie past the window's end, which endIfDone() handles.
    l.position += t;
  }

  // Steps lane i's phrase matches by `pick` and judges the path on trial; a boosted pick over
  // the greedy `chosen` opens a trial. False when the path was rejected and undone.
  bool followBoost(std::int64_t i, std::int64_t pick, std::int64_t chosen, std::int64_t count,
                   std::int64_t t) {
    Lane &l = lane(i);
    Booster::Step s = booster_->step(l.boost, pick, chosen);
    if (l.trial) {
      // The verdict is given the word-end flag from before this pick; while it is pending, the
      // flag is updated for the next one.
      switch (booster_->verdict(pick, s, l.trial->atWordEnd)) {
      case Booster::Verdict::pending:
        l.trial->atWordEnd = s.atWordEnd;
        break;
      case Booster::Verdict::accept:
        l.trial.reset();
        break;
      case Booster::Verdict::reject:
        l.undo(output(l), state(i));
        return false;
      }
    }
    // While a trial is pending, another boosted pick joins it, so an undo goes back to the first
    // one. If the trial was accepted just above, this pick may open a new one.
    if (pick != chosen && !l.trial)
      l.checkpoint(count, state(i), l.position + t, s.atWordEnd);
    // Comes after the checkpoint, which has to keep the matches from before the pick. A rejected
    // path has already returned, so the matches undo() restored are not overwritten.
    l.boost = std::move(s.states);
    return true;
  }

  // A lane past its window's end frees itself, unless a boosted path is still short of a word
  // end: that path is undone and the lane goes on from its checkpoint.
  void endIfDone(std::int64_t i) {
    Lane &l = lane(i);
    if (l.position < l.end)
      return;
    if (l.trial && booster_ && !l.trial->atWordEnd) {
      // The kept position lies before the end, so the lane is active again in the next round and
      // may still replace the tokens just removed.
      l.undo(output(l), state(i));
    } else {
      l.trial.reset();
      // Frees the lane for the next window; its tokens are already in the caller's lists, so
      // nothing has to be copied out.
      l.window = -1;
    }
  }

  const Configuration &c_;
  const Assets &assets_;
  const CoreMLEngine &engine_;
  const PipelineBuffers &b_;
  // Copied once per call: every window of one call is decoded with the same booster.
  const std::optional<Booster> booster_;
  const Half *projections_;
  const std::vector<std::int64_t> &valids_;
  std::vector<std::vector<std::int64_t>> &ends_;
  std::vector<std::vector<std::int64_t>> &tokens_;
  std::vector<std::vector<std::int64_t>> &frames_;
  const std::function<void(std::int64_t)> &awaitWindow_;
  const std::function<bool(std::int64_t)> &isReady_;
  const std::int64_t windows_;
  const bool eager_;
  std::vector<Lane> lanes_;
  std::int64_t next_ = 0; // the next window to start
};

} // namespace

void Pipeline::decode(const Half *projections, const std::vector<std::int64_t> &valids,
                      std::vector<std::vector<std::int64_t>> &ends,
                      std::vector<std::vector<std::int64_t>> &tokens,
                      std::vector<std::vector<std::int64_t>> &frames,
                      const std::function<void(std::int64_t)> &awaitWindow,
                      const std::function<bool(std::int64_t)> &isReady) {
  Decoding(*this, projections, valids, ends, tokens, frames, awaitWindow, isReady).run();
}

} // namespace vkl::sayla
