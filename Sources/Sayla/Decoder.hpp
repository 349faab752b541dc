#pragma once

#include "Sayla/Assets.hpp"
#include "Sayla/Booster.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The steps of greedy token-and-duration decoding, one frame and one lane at a time; the
// pipeline's decode() drives them over several windows side by side.
namespace vkl::sayla {

// The joint scores of one lane after a decode step: class-major, `frames` frames per class
// (pieces and blank first, then the duration classes).
class JointScores {
public:
  JointScores(const Half *logits, std::int64_t frames) : logits_(logits), frames_(frames) {}

  // The score of class `cls` at frame offset `t`.
  float at(std::int64_t cls, std::int64_t t) const;

private:
  const Half *logits_;
  std::int64_t frames_;
};

// A token and the score it was chosen with.
struct TokenChoice {
  std::int64_t token = 0;
  float score = 0;
  bool operator==(const TokenChoice &) const = default;
};

// The best of classes 0 … vocabSize (the pieces and blank) at offset `t`; ties go to the lower id.
TokenChoice greedyToken(const JointScores &scores, std::int64_t t, std::int64_t vocabSize);

// The token `booster` prefers to the non-blank `greedy` at offset `t`: a piece below vocabSize,
// never blank, scoring within the booster's margin of `greedy` whose bonus from `states` lifts
// it above the best so far (scored with that bonus). `greedy` itself when none does.
TokenChoice boostedToken(const JointScores &scores, std::int64_t t, TokenChoice greedy,
                         const Booster &booster, const std::vector<std::int32_t> &states,
                         std::int64_t vocabSize, std::int64_t blank);

// The best duration class (of `durationCount`) at offset `t`; ties go to the lower class.
std::int64_t durationClass(const JointScores &scores, std::int64_t t, std::int64_t vocabSize,
                           std::int64_t durationCount);

// What one decode lane works on and where it stands, with the checkpoint of a boosted path that
// is still on trial.
struct Lane {
  // The lane's state taken just before a boosted token is emitted.
  struct Trial {
    std::int64_t position = 0;
    std::int64_t label = 0;
    std::int64_t emitted = 0;
    std::int64_t count = 0; // tokens of the window before the boosted one
    std::vector<Half> h;
    std::vector<Half> c;
    std::vector<std::int32_t> boost;
    std::int64_t frame = 0;
    bool atWordEnd = false;
  };

  // The lists of the window the lane decodes.
  struct Output {
    std::vector<std::int64_t> &tokens;
    std::vector<std::int64_t> &frames;
    std::vector<std::int64_t> &ends;
  };

  // The lane's rows of the recurrent state.
  struct State {
    std::span<Half> h;
    std::span<Half> c;
  };

  std::int64_t window = -1; // -1: idle
  std::int64_t position = 0;
  std::int64_t end = 0;
  std::int64_t label = 0;
  std::int64_t emitted = 0; // zero-duration tokens in a row
  std::vector<std::int32_t> boost;
  std::optional<Trial> trial;
  // Where the last boosted path was undone: the same frame with the same tokens is not boosted
  // again, or the lane would retry it forever.
  std::int64_t declinedFrame = -1;
  std::int64_t declinedCount = -1;

  bool busy() const { return window >= 0; }

  // Starts `window`, decoding frames [0, end) from blank with a zeroed `state`.
  void start(std::int64_t window, std::int64_t end, std::int64_t blank, State state);

  // Whether a boosted path was undone at `frame` after `count` tokens of the window.
  bool declinedAt(std::int64_t frame, std::int64_t count) const;

  // Keeps the lane's state before a boosted token at `frame`, `count` tokens into the window.
  void checkpoint(std::int64_t count, State state, std::int64_t frame, bool atWordEnd);

  // Goes back to the checkpoint: the window's lists lose what came after it, the state returns,
  // and the frame is marked declined. Requires a trial.
  void undo(Output output, State state);

  // Appends `token` at offset `t` with duration `duration`, takes `next` as the lane's state and
  // moves past the token; after `forcedAdvanceCount` zero-duration tokens in a row the lane moves
  // on by one frame.
  void emit(Output output, State state, State next, std::int64_t token, std::int64_t t,
            std::int64_t duration, std::int64_t forcedAdvanceCount);
};

} // namespace vkl::sayla
