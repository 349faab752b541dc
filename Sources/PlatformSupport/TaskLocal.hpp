#pragma once

#include <memory>
#include <utility>

namespace vkl {

namespace detail {
struct TaskLocalBinding;
}

// The task-local values bound on the calling thread, captured as one immutable snapshot. A
// task that starts work on another thread captures this and makes it current there, so the work
// sees the values of the task that started it (TaskGroup does this for its children).
class TaskLocalValues {
public:
  // The values bound on the calling thread now. Never throws.
  static TaskLocalValues current() noexcept;

  // Makes `values` current on this thread until destroyed, then restores the previous ones.
  class Scope {
  public:
    explicit Scope(const TaskLocalValues &values) noexcept;
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

  private:
    std::shared_ptr<const detail::TaskLocalBinding> previous_;
  };

  // The value bound to `key` in this snapshot, or null.
  const void *find(const void *key) const noexcept;

  // A snapshot with `value` bound to `key` on top of this one.
  TaskLocalValues with(const void *key, std::shared_ptr<const void> value) const;

private:
  std::shared_ptr<const detail::TaskLocalBinding> head_;
};

// A value that a task binds for the duration of a call and that every child task started
// within that call inherits. Define one as a long-lived (static) object: it is the key.
// All members are thread-safe.
template <class T> class TaskLocal {
public:
  explicit TaskLocal(T defaultValue = T{}) : default_(std::move(defaultValue)) {}
  TaskLocal(const TaskLocal &) = delete;
  TaskLocal &operator=(const TaskLocal &) = delete;

  // The innermost value bound on this thread or inherited by it, else the default.
  T get() const {
    const void *found = TaskLocalValues::current().find(this);
    return found ? *static_cast<const T *>(found) : default_;
  }

  // Runs `body` with `value` bound and returns what it returns; the binding ends with `body`,
  // also when it throws.
  template <class F> decltype(auto) withValue(T value, F &&body) const {
    const TaskLocalValues::Scope scope(
        TaskLocalValues::current().with(this, std::make_shared<const T>(std::move(value))));
    return std::forward<F>(body)();
  }

private:
  T default_;
};

} // namespace vkl
