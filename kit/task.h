// Asynchronous operations of the kit: Task<T> is a lazy C++20 coroutine whose first step leaves the
// caller's thread for a process-wide pool of task threads, where it also resumes after every wait.
// Nothing of it ever runs on the caller's (UI) thread, and nothing is resumed inline from a callback
// of the core: resumptions are posted to the pool.
//
//   co_await task          from another Task: starts on the awaiting task's pool thread, which it
//                          continues on when it ends
//   syncWait(task)         blocks the calling thread until it ends (tests, command-line tools); the
//                          core's continuations of the task wake it in parallel with the pool
//   startDetached(task, f) runs it and hands the outcome to f on a pool thread
//
// Errors are exceptions (ZemboError, BindingInternalError), rethrown where the task is awaited.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "core/task_promise.h"
#include "kit/task_pool.h"

namespace zembo_kit {

template <class T = void>
class Task;

// True for the promise of a kit Task.
template <class P>
inline constexpr bool kAwaitedFromTask = false;
template <class T>
inline constexpr bool kAwaitedFromTask<zembo_core::TaskPromise<Task<T>, T>> = true;

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = zembo_core::TaskPromise<Task<T>, T>;

  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    std::coroutine_handle<promise_type> h;
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) {
      h.promise().continuation = awaiting;
      // Awaited from another task, it is already on the pool: it starts here, as a call would, and
      // spares a hand-over to another pool thread on every step of a composed operation. Anything
      // else (syncWait, startDetached, other kinds of coroutine) hands it over, even from a pool
      // thread, so that it never runs inside its starter's code.
      if (kAwaitedFromTask<P> && TaskPool::onPoolThread()) return h;
      TaskPool::shared().resume(h);  // the first step leaves the awaiting thread
      return std::noop_coroutine();
    }
    T await_resume() { return h.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

 private:
  std::coroutine_handle<promise_type> h_;
};

namespace detail {

// A coroutine that starts at once and frees itself at its end; it runs the awaited task and hands
// over the outcome.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <class T>
struct Outcome {
  std::variant<std::monostate, T, std::exception_ptr> v;
};
template <>
struct Outcome<void> {
  std::variant<std::monostate, std::monostate, std::exception_ptr> v;
};

template <class T, class F>
Detached runDetached(Task<T> task, F done) {
  Outcome<T> out;
  {
    // The finished task is destroyed before the outcome is handed on, so that once the receiver
    // has it nothing on this thread still holds the task's copy of an exception.
    Task<T> running = std::move(task);
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(running);
        out.v.template emplace<1>();
      } else {
        out.v.template emplace<1>(co_await std::move(running));
      }
    } catch (...) {
      out.v.template emplace<2>(std::current_exception());
    }
  }
  done(std::move(out));
}

}  // namespace detail

// Runs task on the pool; done receives the value (or nothing for void) or the exception, on a pool
// thread.
template <class T, class F>
void startDetached(Task<T> task, F done) {
  TaskPool::WaiterScope scope(nullptr);  // a tree of its own, even when started inside another
  detail::runDetached(std::move(task), [done = std::move(done)](detail::Outcome<T> out) mutable {
    if (out.v.index() == 2) {
      done(std::get<2>(std::move(out.v)), nullptr);
    } else if constexpr (std::is_void_v<T>) {
      done(std::exception_ptr{}, nullptr);
    } else {
      T value = std::get<1>(std::move(out.v));
      done(std::exception_ptr{}, &value);
    }
  });
}

// Blocks the calling thread until task ends; returns its value or rethrows its exception. Never call
// it on a pool thread (it would hold one of the threads that the task needs).
template <class T>
T syncWait(Task<T> task) {
  TaskWaiter waiter;
  detail::Outcome<T> result;
  {
    TaskPool::WaiterScope scope(&waiter);
    detail::runDetached(std::move(task), [&](detail::Outcome<T> out) {
      result = std::move(out);
      waiter.finish();
    });
  }
  waiter.wait();
  if (result.v.index() == 2) std::rethrow_exception(std::get<2>(result.v));
  if constexpr (!std::is_void_v<T>) return std::get<1>(std::move(result.v));
}

}  // namespace zembo_kit
