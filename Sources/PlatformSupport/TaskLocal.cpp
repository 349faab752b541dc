/*
 * Keeps, for each thread, a pointer to the head of an immutable linked list of bindings. Adding a
 * binding makes a new head that shares the older nodes, so a snapshot is one pointer copy and
 * threads can share it without a lock.
 */
#include "PlatformSupport/TaskLocal.hpp"

namespace vkl {

namespace detail {
// One binding of an immutable list; the newest binding of a key hides older ones.
struct TaskLocalBinding {
  const void *key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const TaskLocalBinding> parent;
};
} // namespace detail

namespace {
thread_local std::shared_ptr<const detail::TaskLocalBinding> tCurrentBindings;
}

TaskLocalValues TaskLocalValues::current() noexcept {
  TaskLocalValues values;
  values.head_ = tCurrentBindings;
  return values;
}

TaskLocalValues::Scope::Scope(const TaskLocalValues &values) noexcept
    : previous_(std::exchange(tCurrentBindings, values.head_)) {}

// Scopes on a thread must end in reverse order of their start, or an older list would be restored
// too early.
TaskLocalValues::Scope::~Scope() { tCurrentBindings = std::move(previous_); }

const void *TaskLocalValues::find(const void *key) const noexcept {
  // Runs from newest to oldest: a key bound to 1 and then to 2 gives 2.
  for (const detail::TaskLocalBinding *b = head_.get(); b != nullptr; b = b->parent.get())
    if (b->key == key)
      return b->value.get();
  return nullptr;
}

TaskLocalValues TaskLocalValues::with(const void *key, std::shared_ptr<const void> value) const {
  TaskLocalValues values;
  values.head_ = std::make_shared<const detail::TaskLocalBinding>(
      detail::TaskLocalBinding{key, std::move(value), head_});
  return values;
}

} // namespace vkl
