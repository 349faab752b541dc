#pragma once

#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace vkl {

// Runs `operation` on a thread of its own and blocks the calling thread until it has produced
// its value, which is returned. The work never needs the calling thread, and it starts with no
// task-local values of the caller. Should the operation throw after all, the exception is
// rethrown here. Any thread may call it.
template <class F> std::invoke_result_t<F> blockingValue(F operation) {
  std::packaged_task<std::invoke_result_t<F>()> task(std::move(operation));
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

// The same for an operation of one argument: the argument is moved into the work once, so a
// value that is not safe to share between threads is handed over rather than shared.
template <class A, class F> std::invoke_result_t<F, A> blockingValue(A argument, F operation) {
  return blockingValue(
      [argument = std::move(argument), operation = std::move(operation)]() mutable {
        return operation(std::move(argument));
      });
}

} // namespace vkl
