// The promise of a lazy task coroutine, shared by the task types built on it (the core's poll-driven
// tasks and the kit's pool-driven ones): the body starts only when first resumed, its end transfers
// control to the awaiting frame (or to nothing for the outermost one), and a value or an escaped
// exception waits in the promise for whoever takes the result.
//
// TaskT is the task type (constructible from its coroutine handle), T its value type, Extra a
// per-frame base of the task type's own (e.g. the context of the poll in progress).
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace zembo_core {

struct NoPromiseExtra {};

template <class Extra>
struct TaskPromiseBase : Extra {
  std::coroutine_handle<> continuation;  // the awaiting frame; null for the outermost one
  std::exception_ptr exception;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto c = h.promise().continuation;
      return c ? c : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class TaskT, class T, class Extra = NoPromiseExtra>
struct TaskPromise : TaskPromiseBase<Extra> {
  std::optional<T> value;
  TaskT get_return_object() noexcept { return TaskT(std::coroutine_handle<TaskPromise>::from_promise(*this)); }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  // After the body ended: its value, or the exception that escaped it rethrown.
  T take() {
    if (this->exception) std::rethrow_exception(this->exception);
    return std::move(*value);
  }
};

template <class TaskT, class Extra>
struct TaskPromise<TaskT, void, Extra> : TaskPromiseBase<Extra> {
  TaskT get_return_object() noexcept { return TaskT(std::coroutine_handle<TaskPromise>::from_promise(*this)); }
  void return_void() noexcept {}
  void take() {
    if (this->exception) std::rethrow_exception(this->exception);
  }
};

}  // namespace zembo_core
