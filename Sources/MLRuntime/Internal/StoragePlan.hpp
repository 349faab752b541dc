#pragma once

// Tensor storage planned once per set of input shapes. The first prediction of a shape set runs
// on the buffer pool and records, for each allocation in order, its size and when it was freed;
// from those lifetimes every allocation gets an offset in one arena, buffers that are never alive
// together sharing memory. Later predictions of the same shapes take every buffer from an arena of
// their own (kept for the next one), so a steady stream of them asks the system for nothing.
// Each buffer's control block sits in the arena too. A prediction that strays from its plan (a
// size differs, or a buffer is still alive where the plan reuses its memory) takes the rest of its
// storage from the pool, and the plan of that shape set is dropped for good.

#include "MLRuntime/Internal/Tensor.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vkl::mlrt {

// Where newFloat/newInt take storage while a prediction runs on this thread.
class StorageSource {
public:
  virtual ~StorageSource() = default;
  // Storage for `count` 4-byte elements (count >= 1).
  virtual std::shared_ptr<void> take(size_t count) = 0;
};
// The source active on this thread, or null.
StorageSource *currentStorageSource();

struct StoragePlanEntry;

// The plans of one compiled function, by input shapes. Thread-safe.
class StoragePlans {
public:
  explicit StoragePlans(std::shared_ptr<BufferPool> fallback);
  ~StoragePlans();
  StoragePlans(const StoragePlans &) = delete;
  StoragePlans &operator=(const StoragePlans &) = delete;

  // For tests: whether the shape set has a usable plan, and the bytes of its arena.
  bool hasPlan(const std::vector<Shape> &inputShapes) const;
  size_t arenaBytes(const std::vector<Shape> &inputShapes) const;

private:
  friend class PlannedPrediction;
  std::shared_ptr<BufferPool> fallback_;
  mutable std::mutex mutex_; // guards entries_
  std::map<std::vector<Shape>, std::unique_ptr<StoragePlanEntry>> entries_;
};

// Caller memory an output may be computed in: `count` 4-byte elements at `data` (null: none).
struct OutputTarget {
  void *data = nullptr;
  int64_t count = 0;
};

// Makes newFloat/newInt on this thread follow the plan of `inputShapes` while the object lives
// (recording one when the set has none yet). `targets` holds one entry per function output.
class PlannedPrediction final : public StorageSource {
public:
  PlannedPrediction(std::shared_ptr<StoragePlans> plans, std::vector<Shape> inputShapes,
                    std::vector<OutputTarget> targets);
  ~PlannedPrediction() override;
  PlannedPrediction(const PlannedPrediction &) = delete;
  PlannedPrediction &operator=(const PlannedPrediction &) = delete;

  std::shared_ptr<void> take(size_t count) override;
  // Called with the outputs once the function ran: a recording becomes the shape set's plan.
  void finish(const std::vector<Tensor> &outputs);

  struct Arena;
  struct Recording;

private:
  enum class Mode { pooled, recording, following };
  std::shared_ptr<void> fromPool(size_t count);
  std::shared_ptr<void> recorded(size_t count);
  std::shared_ptr<void> planned(size_t count);
  void stray();

  std::shared_ptr<StoragePlans> plans_;
  std::vector<Shape> key_;
  std::vector<OutputTarget> targets_;
  StorageSource *previous_;
  Mode mode_ = Mode::pooled;
  StoragePlanEntry *entry_ = nullptr; // the plan followed or recorded
  Arena *arena_ = nullptr;
  std::shared_ptr<Recording> recording_;
  size_t next_ = 0;
  bool planned_ = false; // this prediction's recording became a plan
};

} // namespace vkl::mlrt
