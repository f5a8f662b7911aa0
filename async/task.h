// Poll-driven coroutines for the core's operation bodies.
//
// A Task<T> is a lazy C++20 coroutine that never runs by itself: whoever owns the outermost task
// drives it with poll(waker) on a thread of its choice (the exported interface polls on the caller's
// thread, the runtime polls spawned tasks on its own thread, tests use block_on). A poll runs the
// body on the polling thread until it finishes or must wait for something that another thread will
// finish (a stream read, a timer, a lock); the waiting point registers the poll's Waker with that
// Completion and the poll returns false. When the Completion fires, the Waker is woken (from any
// thread) and the owner polls again. Awaiting another Task<U> from inside a task runs it inline, as
// part of the same poll.
//
// Destroying a task that has not finished destroys its frames innermost-last, running the destructors
// of their locals, which is how an abandoned operation releases what it holds (awaiters cancel their
// Completion, RAII guards give back locks and permits).
//
// Contract for owners: one thread polls a given task at a time; a wake may arrive while a poll is
// still running (from the runtime thread), and then the owner must poll once more after it returns.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/task_promise.h"

namespace zembo_proto {

// What a Waker wakes. Shared ownership keeps a late wake from another thread safe.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() = 0;  // any thread, any number of times
};

// A copyable, thread-safe handle that asks a task's owner to poll again.
class Waker {
 public:
  Waker() = default;  // wakes nothing
  explicit Waker(std::shared_ptr<WakeTarget> target) : target_(std::move(target)) {}
  void wake() const {
    if (target_) target_->wake();
  }
  explicit operator bool() const { return target_ != nullptr; }

 private:
  std::shared_ptr<WakeTarget> target_;
};

// One-shot completion shared by a waiting task and whoever finishes the operation it waits for.
// Thread-safe; wakers are always called with no lock held.
class Completion {
 public:
  virtual ~Completion() = default;

  // Finishes the operation and wakes the registered waker. Returns false, doing nothing, when it was
  // already completed or the waiter has gone (cancel), so the completer may drop what it would deliver.
  bool complete() {
    Waker w;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (done_ || cancelled_) return false;
      done_ = true;
      w = std::move(waker_);
    }
    w.wake();
    return true;
  }

  // Stores w to be woken at completion, replacing an earlier one. Returns true, storing nothing,
  // when the operation has already completed.
  bool register_waker(const Waker& w) {
    std::lock_guard<std::mutex> l(mu_);
    if (done_) return true;
    waker_ = w;
    return false;
  }

  bool done() const {
    std::lock_guard<std::mutex> l(mu_);
    return done_;
  }

  // The waiter gave up; complete() becomes a no-op and the stored waker is dropped.
  void cancel() {
    Waker dropped;
    std::lock_guard<std::mutex> l(mu_);
    cancelled_ = true;
    dropped = std::move(waker_);
  }

  bool cancelled() const {
    std::lock_guard<std::mutex> l(mu_);
    return cancelled_;
  }

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  bool cancelled_ = false;
  Waker waker_;
};

// A completion that carries a value: the completer calls set(v), the waiter awaits wait(p).
template <class T>
class Pending : public Completion {
 public:
  // Stores the value and completes. Returns false (value dropped) when already done or cancelled.
  bool set(T v) {
    {
      std::lock_guard<std::mutex> l(value_mu_);
      if (value_.has_value()) return false;
      value_.emplace(std::move(v));
    }
    return complete();
  }
  // Only after done(): the stored value, moved out.
  T take() {
    std::lock_guard<std::mutex> l(value_mu_);
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex value_mu_;
  std::optional<T> value_;
};

namespace detail {

struct TaskContext {
  Waker waker;                             // the waker of the poll in progress
  std::coroutine_handle<> resume_at;       // innermost suspended frame
  std::shared_ptr<Completion> waiting_on;  // what resume_at waits for; null: poll again at once
};

}  // namespace detail

template <class T = void>
class Task;

namespace detail {

// What every frame of one outermost task shares while it is polled.
struct TaskFrame {
  TaskContext* ctx = nullptr;
};

template <class T>
using Promise = zembo_core::TaskPromise<Task<T>, T, TaskFrame>;

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  Task() = default;  // empty: valid() is false
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, nullptr)), ctx_(std::move(o.ctx_)), started_(o.started_) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
      ctx_ = std::move(o.ctx_);
      started_ = o.started_;
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const { return h_ != nullptr; }

  // Advances the task on this thread until it finishes (true) or waits (false; w will be woken).
  bool poll(const Waker& w) {
    if (h_.done()) return true;
    if (!ctx_) ctx_ = std::make_unique<detail::TaskContext>();
    ctx_->waker = w;
    if (!started_) {
      started_ = true;
      h_.promise().ctx = ctx_.get();
      ctx_->resume_at = h_;
    } else if (ctx_->waiting_on && !ctx_->waiting_on->register_waker(w)) {
      return false;
    }
    ctx_->waiting_on.reset();
    std::exchange(ctx_->resume_at, nullptr).resume();
    return h_.done();
  }

  bool done() const { return h_ && h_.done(); }

  // After poll() returned true: the result; an exception that escaped the body is rethrown here.
  T take() { return h_.promise().take(); }

  // co_await std::move(task) (or a call's prvalue) runs it as part of the awaiting task.
  struct Awaiter {
    std::coroutine_handle<promise_type> child;
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child.promise().ctx = parent.promise().ctx;
      child.promise().continuation = parent;
      return child;
    }
    T await_resume() { return child.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

 private:
  void reset() {
    if (h_) h_.destroy();
    h_ = nullptr;
  }

  std::coroutine_handle<promise_type> h_;
  std::unique_ptr<detail::TaskContext> ctx_;  // only when polled as the outermost task
  bool started_ = false;
};

// co_await wait_for(c): suspends the current task until c completes. If the awaiting frame is
// destroyed first, c is cancelled so that its completer can drop what it would have delivered.
class WaitFor {
 public:
  explicit WaitFor(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  WaitFor(WaitFor&& o) noexcept : c_(std::move(o.c_)) {}
  ~WaitFor() {
    if (c_ && !c_->done()) c_->cancel();
  }
  bool await_ready() const { return c_->done(); }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    detail::TaskContext* ctx = h.promise().ctx;
    if (c_->register_waker(ctx->waker)) return false;
    ctx->resume_at = h;
    ctx->waiting_on = c_;
    return true;
  }
  void await_resume() const {}

 private:
  std::shared_ptr<Completion> c_;
};

inline WaitFor wait_for(std::shared_ptr<Completion> c) { return WaitFor(std::move(c)); }

// co_await wait_value(p): suspends until p is set and gives its value.
template <class T>
class WaitValue {
 public:
  explicit WaitValue(std::shared_ptr<Pending<T>> p) : p_(p), wait_(std::move(p)) {}
  bool await_ready() const { return wait_.await_ready(); }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    return wait_.await_suspend(h);
  }
  T await_resume() { return p_->take(); }

 private:
  std::shared_ptr<Pending<T>> p_;
  WaitFor wait_;
};

template <class T>
WaitValue<T> wait_value(std::shared_ptr<Pending<T>> p) {
  return WaitValue<T>(std::move(p));
}

// co_await yield_now(): gives the poller back control once; the task is woken at once and continues
// at the next poll. Long CPU-bound loops use it so one poll does not hold its thread too long.
struct YieldNow {
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    detail::TaskContext* ctx = h.promise().ctx;
    ctx->resume_at = h;
    ctx->waiting_on = nullptr;
    ctx->waker.wake();
  }
  void await_resume() const noexcept {}
};
inline YieldNow yield_now() { return {}; }

// A waker target that a thread can sleep on.
class ThreadParker : public WakeTarget {
 public:
  void wake() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  void park() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Drives a task to its end on the calling thread, sleeping while it waits. For tests, tools and
// callers that are allowed to block; never on the runtime thread.
template <class T>
T block_on(Task<T> task) {
  auto parker = std::make_shared<ThreadParker>();
  Waker w(parker);
  while (!task.poll(w)) parker->park();
  return task.take();
}

}  // namespace zembo_proto
