/*
 * Turns the allocation log of one run into fixed offsets and serves later runs from them. The
 * PlannedPrediction constructor picks a mode and installs itself as the thread's source; take then
 * goes to the pool, the log or the arena, finish turns a log into a plan, and the destructor
 * restores the previous source and lets go of the arena. Allocations are matched by order alone,
 * so a function stays on its plan only while it asks for the same sizes in the same sequence.
 * StoragePlans::mutex_ guards the map and the entry states, and each entry's idleMutex its spare
 * arenas.
 */
#include "MLRuntime/Internal/StoragePlan.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

namespace vkl::mlrt {

namespace {

thread_local StorageSource *tlSource = nullptr;

// Buffers start on 64-byte boundaries (16 elements).
constexpr size_t kAlignElements = 16;
constexpr std::align_val_t kAlignment{64};
// Room for one control block (pointer, counts, an empty deleter, a two-word allocator).
constexpr size_t kSlotBytes = 64;
// Shape sets planned per function; others run on the buffer pool.
constexpr size_t kMaxPlans = 16;
constexpr size_t kNotFreed = SIZE_MAX;

// Rounds up to a whole number of 16-element units, so 100 becomes 112 and 112 stays as it is.
size_t roundUp(size_t n) { return (n + kAlignElements - 1) / kAlignElements * kAlignElements; }

// Only a ready entry is followed. While one is recording, other predictions of the same shapes use
// the pool; a broken one stays in the map so that its shapes are not recorded again.
enum class State { recording, ready, broken };

} // namespace

// The vectors of sizes, offsets and conflicts are indexed by allocation order. They do not change
// once the plan is ready, so predictions read them without a lock.
struct StoragePlanEntry {
  State state = State::recording;
  std::vector<size_t> sizes, offsets;
  // Per allocation, the earlier ones whose memory it reuses: each must be dead before it is taken.
  std::vector<std::vector<uint32_t>> conflicts;
  std::vector<int64_t> outputAllocation; // per output, the allocation holding it, or -1
  size_t arenaElements = 0;
  std::mutex idleMutex; // guards idle
  std::vector<PlannedPrediction::Arena *> idle;
  ~StoragePlanEntry();
};

// One prediction's memory under a plan: the buffers, the control blocks, and which buffers live.
// `refs` counts live buffers plus one for the prediction; the last release hands it back to its
// plan, or deletes it when the plan no longer wants it or the prediction has already ended.
struct PlannedPrediction::Arena {
  StoragePlanEntry *entry;
  float *base;
  unsigned char *slots;
  std::unique_ptr<std::atomic<bool>[]> alive;
  std::atomic<int64_t> refs{0};
  // Tells the last release to delete the arena without touching entry, which may be gone by then.
  std::atomic<bool> orphaned{false};

  explicit Arena(StoragePlanEntry *owner)
      : entry(owner), base(static_cast<float *>(::operator new(
                          std::max<size_t>(owner->arenaElements, 1) * 4, kAlignment))),
        slots(static_cast<unsigned char *>(
            ::operator new(std::max<size_t>(owner->sizes.size(), 1) * kSlotBytes, kAlignment))),
        alive(new std::atomic<bool>[owner->sizes.size()]) {
    for (size_t k = 0; k < owner->sizes.size(); ++k)
      alive[k].store(false);
  }
  ~Arena() {
    ::operator delete(base, kAlignment);
    ::operator delete(slots, kAlignment);
  }
};

StoragePlanEntry::~StoragePlanEntry() {
  for (auto *arena : idle)
    delete arena;
}

namespace {

using Arena = PlannedPrediction::Arena;

void release(Arena *arena) {
  if (arena->refs.fetch_sub(1) != 1)
    return;
  if (arena->orphaned.load()) {
    delete arena;
    return;
  }
  // The last reference to an arena that is not orphaned is dropped by the prediction's destructor,
  // while plans_ still keeps the entry alive.
  std::lock_guard lock(arena->entry->idleMutex);
  arena->entry->idle.push_back(arena);
}

// Puts each buffer's control block in its arena slot; freeing the block is the buffer's death.
template <class U> struct SlotAllocator {
  using value_type = U;
  Arena *arena;
  size_t slot;
  SlotAllocator(Arena *a, size_t s) noexcept : arena(a), slot(s) {}
  template <class V>
  SlotAllocator(const SlotAllocator<V> &other) noexcept : arena(other.arena), slot(other.slot) {}
  U *allocate(size_t n) {
    // A control block too big for its slot is refused here; planned catches the exception and
    // falls back to the pool.
    if (n * sizeof(U) > kSlotBytes || alignof(U) > alignof(std::max_align_t))
      throw std::bad_alloc();
    return reinterpret_cast<U *>(arena->slots + slot * kSlotBytes);
  }
  void deallocate(U *, size_t) noexcept {
    // The flag must be cleared before the release, after which the arena may be deleted or serving
    // another prediction.
    arena->alive[slot].store(false);
    release(arena);
  }
  template <class V> bool operator==(const SlotAllocator<V> &other) const noexcept {
    return arena == other.arena && slot == other.slot;
  }
};

// The arena or the caller owns the memory, so dropping a buffer gives up only its control block.
struct NoDelete {
  void operator()(void *) const noexcept {}
};

} // namespace

// Shared with the deleters of the recorded buffers, which may run after the prediction has ended
// or on another thread.
struct PlannedPrediction::Recording {
  // Every take and every free uses up one clock tick, so no two events tie.
  struct Row {
    size_t count, born, died;
    const void *data;
  };
  std::mutex mutex; // guards clock, rows
  size_t clock = 0;
  std::vector<Row> rows;
};

namespace {

using Row = PlannedPrediction::Recording::Row;

// Lifetimes are half-open; a row that was not freed has the largest possible end and overlaps
// everything born after it.
bool liveTogether(const Row &a, const Row &b) { return a.born < b.died && b.born < a.died; }

// Offsets for every row, largest first, each at the lowest place free of rows alive with it.
void place(const std::vector<Row> &rows, StoragePlanEntry &plan) {
  // Example: A (100 elements) lives over ticks 0 to 2, B (40) over 1 to 4, and C (100) from 3 on.
  // A and C go first and both get offset 0, since A died before C was born. B lives alongside
  // both, finds [0, 112) taken and lands at 112. The arena is then 112 + 48 = 160 elements, and C
  // lists A as a conflict.
  const size_t n = rows.size();
  plan.sizes.resize(n);
  plan.offsets.assign(n, 0);
  std::vector<size_t> order(n);
  for (size_t k = 0; k < n; ++k) {
    plan.sizes[k] = rows[k].count;
    order[k] = k;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rows[a].count > rows[b].count; });
  std::vector<size_t> placed;
  std::vector<std::pair<size_t, size_t>> taken;
  for (size_t i : order) {
    taken.clear();
    for (size_t j : placed)
      if (liveTogether(rows[i], rows[j]))
        taken.emplace_back(plan.offsets[j], plan.offsets[j] + roundUp(rows[j].count));
    std::sort(taken.begin(), taken.end());
    // at starts at 0 and moves only to rounded-up ends, so every offset stays on a 16-element
    // boundary.
    size_t at = 0;
    for (const auto &[begin, end] : taken) {
      if (at + rows[i].count <= begin)
        break;
      at = std::max(at, end);
    }
    plan.offsets[i] = at;
    plan.arenaElements = std::max(plan.arenaElements, at + roundUp(rows[i].count));
    placed.push_back(i);
  }
  // Sharing relies on the recorded order of frees, but in another run an earlier buffer may live
  // longer. planned checks these pairs before it reuses memory.
  plan.conflicts.assign(n, {});
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < i; ++j)
      if (plan.offsets[i] < plan.offsets[j] + rows[j].count &&
          plan.offsets[j] < plan.offsets[i] + rows[i].count)
        plan.conflicts[i].push_back(static_cast<uint32_t>(j));
}

const void *storageOf(const Tensor &t) {
  return t.f ? static_cast<const void *>(t.f.get()) : static_cast<const void *>(t.i.get());
}

} // namespace

StorageSource *currentStorageSource() { return tlSource; }

StoragePlans::StoragePlans(std::shared_ptr<BufferPool> fallback) : fallback_(std::move(fallback)) {}
StoragePlans::~StoragePlans() = default;

bool StoragePlans::hasPlan(const std::vector<Shape> &inputShapes) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(inputShapes);
  return it != entries_.end() && it->second->state == State::ready;
}

// Gives 0 for an unknown shape set and for one still being recorded.
size_t StoragePlans::arenaBytes(const std::vector<Shape> &inputShapes) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(inputShapes);
  return it == entries_.end() ? 0 : it->second->arenaElements * 4;
}

PlannedPrediction::PlannedPrediction(std::shared_ptr<StoragePlans> plans,
                                     std::vector<Shape> inputShapes,
                                     std::vector<OutputTarget> targets)
    : plans_(std::move(plans)), key_(std::move(inputShapes)), targets_(std::move(targets)),
      previous_(tlSource) {
  {
    std::lock_guard lock(plans_->mutex_);
    auto it = plans_->entries_.find(key_);
    if (it == plans_->entries_.end()) {
      // Recording and broken entries count toward the limit too.
      if (plans_->entries_.size() < kMaxPlans) {
        entry_ = plans_->entries_.emplace(key_, std::make_unique<StoragePlanEntry>())
                     .first->second.get();
        recording_ = std::make_shared<Recording>();
        mode_ = Mode::recording;
      }
    } else if (it->second->state == State::ready) {
      // A ready entry is not erased or replaced later, only marked broken, so the pointer stays
      // valid after the lock is dropped.
      entry_ = it->second.get();
      mode_ = Mode::following;
    }
  }
  if (mode_ == Mode::following) {
    {
      std::lock_guard lock(entry_->idleMutex);
      if (!entry_->idle.empty()) {
        arena_ = entry_->idle.back();
        entry_->idle.pop_back();
      }
    }
    if (!arena_)
      arena_ = new Arena(entry_);
    // An idle arena has no live buffers, so its alive flags are all false already. The single
    // reference is the prediction's own.
    arena_->orphaned.store(false);
    arena_->refs.store(1);
  }
  // Installed last, so a constructor that throws leaves the thread's source unchanged.
  tlSource = this;
}

PlannedPrediction::~PlannedPrediction() {
  tlSource = previous_;
  if (mode_ == Mode::recording) {
    // The prediction failed before its end: nothing is planned for these shapes yet.
    std::lock_guard lock(plans_->mutex_);
    plans_->entries_.erase(key_);
  }
  if (planned_) {
    // The recording's buffers went back to the pool; the plan's arenas take over from them.
    plans_->fallback_->trim();
  }
  if (arena_) {
    // Buffers that outlive the prediction take the arena with them.
    if (arena_->refs.load() > 1)
      arena_->orphaned.store(true);
    release(arena_);
  }
}

std::shared_ptr<void> PlannedPrediction::take(size_t count) {
  switch (mode_) {
  case Mode::recording:
    return recorded(count);
  case Mode::following:
    return planned(count);
  case Mode::pooled:
    break;
  }
  return fromPool(count);
}

// The deleter holds its own reference to the pool, so a buffer may outlive the prediction and its
// plans.
std::shared_ptr<void> PlannedPrediction::fromPool(size_t count) {
  std::shared_ptr<BufferPool> pool = plans_->fallback_;
  void *p = pool->take(count);
  return std::shared_ptr<void>(p, [pool, count](void *q) { pool->give(q, count); });
}

std::shared_ptr<void> PlannedPrediction::recorded(size_t count) {
  std::shared_ptr<BufferPool> pool = plans_->fallback_;
  void *p = pool->take(count);
  size_t row;
  {
    std::lock_guard lock(recording_->mutex);
    row = recording_->rows.size();
    recording_->rows.push_back({count, recording_->clock++, kNotFreed, p});
  }
  return std::shared_ptr<void>(p, [pool, count, row, recording = recording_](void *q) {
    {
      std::lock_guard lock(recording->mutex);
      // Stamped before the buffer returns to the pool; otherwise a new take could log the same
      // address as born before this row died.
      recording->rows[row].died = recording->clock++;
    }
    pool->give(q, count);
  });
}

std::shared_ptr<void> PlannedPrediction::planned(size_t count) {
  // Needs no lock: the source is thread-local, so only the prediction's own thread allocates
  // through it.
  const size_t i = next_++;
  const StoragePlanEntry &plan = *entry_;
  if (i >= plan.sizes.size() || plan.sizes[i] != count) {
    stray();
    return fromPool(count);
  }
  for (uint32_t j : plan.conflicts[i]) {
    if (arena_->alive[j].load()) {
      stray();
      return fromPool(count);
    }
  }
  void *where = arena_->base + plan.offsets[i];
  // An output goes straight into the caller's memory when the element counts match exactly;
  // otherwise it stays in the arena.
  for (size_t k = 0; k < targets_.size() && k < plan.outputAllocation.size(); ++k)
    if (plan.outputAllocation[k] == static_cast<int64_t>(i) && targets_[k].data &&
        static_cast<size_t>(targets_[k].count) == count)
      where = targets_[k].data;
  // Marked and counted before the pointer exists, because the control block's deallocation undoes
  // both. If creating it throws, the handler must undo them by hand.
  arena_->alive[i].store(true);
  arena_->refs.fetch_add(1);
  try {
    return std::shared_ptr<void>(where, NoDelete{}, SlotAllocator<void>(arena_, i));
  } catch (const std::bad_alloc &) {
    arena_->alive[i].store(false);
    release(arena_);
    stray();
    return fromPool(count);
  }
}

// Buffers already handed out stay valid, since the prediction keeps its own arena reference until
// its destructor.
void PlannedPrediction::stray() {
  mode_ = Mode::pooled;
  // The arena goes when its last buffer does; the plan's idle arenas go now.
  arena_->orphaned.store(true);
  std::vector<Arena *> idle;
  {
    std::lock_guard lock(plans_->mutex_);
    entry_->state = State::broken;
  }
  {
    std::lock_guard lock(entry_->idleMutex);
    idle.swap(entry_->idle);
  }
  for (auto *arena : idle)
    delete arena;
}

void PlannedPrediction::finish(const std::vector<Tensor> &outputs) {
  if (mode_ != Mode::recording)
    return;
  std::vector<Row> rows;
  {
    // Copied because buffers still alive will write to the shared rows when they are freed.
    std::lock_guard lock(recording_->mutex);
    rows = recording_->rows;
  }
  auto plan = std::make_unique<StoragePlanEntry>();
  place(rows, *plan);
  for (const Tensor &t : outputs) {
    int64_t found = -1;
    const void *data = storageOf(t);
    // The pool reuses addresses, so several rows can hold this one; only the row not yet freed is
    // the output's. The count must cover the whole allocation, and a row already claimed by an
    // earlier output is skipped.
    for (size_t r = 0; data && r < rows.size() && found < 0; ++r)
      if (rows[r].data == data && rows[r].died == kNotFreed &&
          rows[r].count == static_cast<size_t>(std::max<int64_t>(t.count(), 1)) &&
          std::find(plan->outputAllocation.begin(), plan->outputAllocation.end(), int64_t(r)) ==
              plan->outputAllocation.end())
        found = static_cast<int64_t>(r);
    plan->outputAllocation.push_back(found);
  }
  plan->state = State::ready;
  {
    std::lock_guard lock(plans_->mutex_);
    plans_->entries_[key_] = std::move(plan);
  }
  // Leaving recording mode keeps the destructor from erasing the new plan. The entry that entry_
  // pointed to has been replaced, and pooled mode does not use it.
  mode_ = Mode::pooled;
  planned_ = true;
}

} // namespace vkl::mlrt
