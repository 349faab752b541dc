// Greedy token-and-duration transducer decoding, several windows side by side, one per lane.
#include "MLRuntime/Float16.hpp"
#include "Sayla/Pipeline.hpp"

#include <algorithm>
#include <cstring>

namespace vkl::sayla {
namespace {

struct Lane {
  std::int64_t window = -1;
  std::int64_t position = 0;
  std::int64_t end = 0;
  std::int64_t label = 0;
  std::int64_t emitted = 0;
  std::vector<std::int32_t> boost;
  std::optional<Pipeline::Trial> trial;
  std::int64_t declinedFrame = -1;
  std::int64_t declinedCount = -1;
};

} // namespace

void Pipeline::decode(const Half *projections, const std::vector<std::int64_t> &valids,
                      std::vector<std::vector<std::int64_t>> &ends,
                      std::vector<std::vector<std::int64_t>> &tokens,
                      std::vector<std::vector<std::int64_t>> &frames,
                      const std::function<void(std::int64_t)> &awaitWindow,
                      const std::function<bool(std::int64_t)> &isReady) {
  const Configuration &c = assets.configuration;
  const std::int64_t V = c.vocabSize;
  const std::int64_t blank = c.blankIdx;
  const std::int64_t W = c.decodeWidth;
  const std::int64_t E = c.encFrames;
  const std::int64_t J = c.jointHidden;
  const std::int64_t P = c.predHidden;
  const std::int64_t S = c.stateSize();
  const std::int64_t K = c.jointWidth();
  const std::int64_t D = static_cast<std::int64_t>(c.durations.size());
  const std::int64_t L = engine->decodeLanes;
  const std::int64_t windows = static_cast<std::int64_t>(valids.size());
  const PipelineBuffers &b = buffers;

  const auto wait = [&](std::int64_t w) {
    if (awaitWindow)
      awaitWindow(w);
  };
  const auto ready = [&](std::int64_t w) { return !isReady || isReady(w); };

  for (const Buffer *buffer : {&b.hIn, &b.cIn, &b.embed, &b.encStep})
    std::memset(buffer->ptr, 0, static_cast<std::size_t>(buffer->count) * sizeof(Half));
  const std::optional<Booster> boosterCopy = booster;
  const Booster *boosting = boosterCopy ? &*boosterCopy : nullptr;
  const bool eager = eagerThroughout();

  std::vector<Lane> lanes(static_cast<std::size_t>(L));
  for (auto &lane : lanes)
    lane.label = blank;
  std::int64_t next = 0;

  const auto startWindow = [&](Lane &lane, std::int64_t laneIndex, std::int64_t w) {
    lane.window = w;
    lane.position = 0;
    lane.end = std::max<std::int64_t>(1, std::min(valids[static_cast<std::size_t>(w)], E));
    lane.label = blank;
    lane.emitted = 0;
    lane.boost.clear();
    lane.trial.reset();
    lane.declinedFrame = -1;
    lane.declinedCount = -1;
    std::fill_n(b.hIn.ptr + laneIndex * S, S, Half{0});
    std::fill_n(b.cIn.ptr + laneIndex * S, S, Half{0});
    ++next;
  };

  const auto fillIdle = [&] {
    for (std::int64_t i = 0; i < L; ++i) {
      Lane &lane = lanes[static_cast<std::size_t>(i)];
      if (lane.window >= 0)
        continue;
      const std::int64_t remaining = windows - next;
      if (remaining <= 0)
        continue;
      if (eager || remaining <= kEagerWindowThreshold) {
        // Busy lanes go on decoding; this lane takes only a window that is already encoded.
        if (!ready(next))
          return;
      }
      wait(next);
      startWindow(lane, i, next);
    }
  };

  const auto undo = [&](Lane &lane, std::int64_t laneIndex) {
    Trial &trial = *lane.trial;
    lane.position = trial.position;
    lane.label = trial.label;
    lane.emitted = trial.emitted;
    lane.boost = trial.boost;
    const auto w = static_cast<std::size_t>(lane.window);
    tokens[w].resize(static_cast<std::size_t>(trial.count));
    frames[w].resize(static_cast<std::size_t>(trial.count));
    ends[w].resize(static_cast<std::size_t>(trial.count));
    std::copy(trial.h.begin(), trial.h.end(), b.hIn.ptr + laneIndex * S);
    std::copy(trial.c.begin(), trial.c.end(), b.cIn.ptr + laneIndex * S);
    lane.declinedFrame = trial.frame;
    lane.declinedCount = trial.count;
    lane.trial.reset();
  };

  fillIdle();
  std::vector<std::int64_t> active;
  for (;;) {
    active.clear();
    for (std::int64_t i = 0; i < L; ++i)
      if (lanes[static_cast<std::size_t>(i)].window >= 0)
        active.push_back(i);
    if (active.empty()) {
      if (next >= windows)
        return;
      const auto idle = std::find_if(lanes.begin(), lanes.end(),
                                     [](const Lane &lane) { return lane.window < 0; });
      wait(next);
      const std::int64_t i = idle - lanes.begin();
      startWindow(*idle, i, next);
      active.push_back(i);
    }

    // Inputs of every busy lane: the last token's embedding and the next frames of its window.
    for (std::int64_t i : active) {
      const Lane &lane = lanes[static_cast<std::size_t>(i)];
      std::copy_n(assets.embedding.data() + lane.label * P, P, b.embed.ptr + i * P);
      const std::int64_t n = std::min(lane.end - lane.position, W);
      const Half *window = projections + lane.window * J * E;
      for (std::int64_t j = 0; j < J; ++j) {
        Half *row = b.encStep.ptr + (i * J + j) * W;
        std::copy_n(window + j * E + lane.position, n, row);
        std::fill(row + n, row + W, Half{0});
      }
    }

    if (!engine->runNarrow(b.embed, b.hIn, b.cIn, b.encStep, b.logitsOut, b.hOut, b.cOut, active))
      engine->runFullStep();

    for (std::int64_t i : active) {
      Lane &lane = lanes[static_cast<std::size_t>(i)];
      const auto w = static_cast<std::size_t>(lane.window);
      const Half *logits = b.logitsOut.ptr + i * K * W;
      const auto score = [&](std::int64_t cls, std::int64_t t) {
        return mlrt::halfToFloat(logits[cls * W + t]);
      };
      const std::int64_t n = std::min(lane.end - lane.position, W);
      std::int64_t t = 0;
      bool emittedToken = false;
      bool rejected = false;
      while (t < n) {
        std::int64_t chosen = 0;
        float best = score(0, t);
        for (std::int64_t cls = 1; cls <= V; ++cls) {
          const float s = score(cls, t);
          if (s > best) {
            best = s;
            chosen = cls;
          }
        }
        std::int64_t pick = chosen;
        const auto count = static_cast<std::int64_t>(tokens[w].size());
        if (boosting && chosen != blank &&
            !(lane.declinedFrame == lane.position + t && lane.declinedCount == count)) {
          const float floor = best - boosting->margin;
          const float top =
              std::max({boosting->startBonus, boosting->continueBonus, boosting->partialBonus});
          for (std::int64_t l = 0; l < V; ++l) {
            if (l == blank)
              continue;
            const float s = score(l, t);
            if (s >= floor && best < s + top) {
              const float bonus = boosting->step(lane.boost, l, chosen).bonus;
              if (s + bonus > best) {
                pick = l;
                best = s + bonus;
              }
            }
          }
        }
        std::int64_t durationClass = 0;
        float bestDuration = score(V + 1, t);
        for (std::int64_t k = 1; k < D; ++k) {
          const float s = score(V + 1 + k, t);
          if (s > bestDuration) {
            bestDuration = s;
            durationClass = k;
          }
        }
        const std::int64_t d = c.durations[static_cast<std::size_t>(durationClass)];
        if (pick == blank) {
          lane.emitted = 0;
          t += std::max<std::int64_t>(1, d);
          continue;
        }

        // Emission of `pick` at offset t with duration d.
        if (boosting) {
          Booster::Step s = boosting->step(lane.boost, pick, chosen);
          if (lane.trial) {
            switch (boosting->verdict(pick, s, lane.trial->atWordEnd)) {
            case Booster::Verdict::pending:
              lane.trial->atWordEnd = s.atWordEnd;
              break;
            case Booster::Verdict::accept:
              lane.trial.reset();
              break;
            case Booster::Verdict::reject:
              undo(lane, i);
              rejected = true;
              break;
            }
          }
          if (rejected)
            break;
          if (pick != chosen && !lane.trial) {
            lane.trial = Trial{lane.position,
                               lane.label,
                               lane.emitted,
                               count,
                               std::vector<Half>(b.hIn.ptr + i * S, b.hIn.ptr + (i + 1) * S),
                               std::vector<Half>(b.cIn.ptr + i * S, b.cIn.ptr + (i + 1) * S),
                               lane.boost,
                               lane.position + t,
                               s.atWordEnd};
          }
          lane.boost = std::move(s.states);
        }
        tokens[w].push_back(pick);
        frames[w].push_back(lane.position + t);
        ends[w].push_back(lane.position + t + d);
        std::copy_n(b.hOut.ptr + i * S, S, b.hIn.ptr + i * S);
        std::copy_n(b.cOut.ptr + i * S, S, b.cIn.ptr + i * S);
        lane.label = pick;
        lane.emitted += 1;
        std::int64_t advance = d;
        if (d == 0 && lane.emitted >= kForcedAdvanceCount) {
          lane.emitted = 0;
          advance = 1;
        }
        lane.position += t + advance;
        emittedToken = true;
        break;
      }
      if (!emittedToken && !rejected)
        lane.position += t;

      // End check.
      if (lane.position >= lane.end) {
        if (lane.trial && boosting && !lane.trial->atWordEnd) {
          undo(lane, i);
        } else {
          lane.trial.reset();
          lane.window = -1;
        }
      }
    }
    fillIdle();
  }
}

} // namespace vkl::sayla
