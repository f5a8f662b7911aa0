// Tasks of the application's state: coroutines whose body runs on the Qt main thread between its
// waits. Awaiting a kit Task<T> runs it on the kit's pool and resumes the body on the main thread with
// a queued call, never on a pool thread; awaiting another MainTask runs it at once on the main thread.
// Tasks are never cancelled.
//
//   MainTask<T> f(...);          a lazy coroutine; nothing runs until it is awaited or started
//   co_await kitTask;            from a MainTask: hop to the pool, come back to the main thread
//   co_await attempt(kitTask);   the same, giving an Outcome (value or exception) instead of throwing
//   co_await mainTask;           from a MainTask: run it here, continue when it ends
//   startMain(std::move(t));     run it detached: it starts on the next turn of the event loop
//   startMain(std::move(t), f);  the same, and hand its value to f on the main thread
//
// The context: the main-thread resumptions of a task are queued calls addressed to a QObject. A
// coroutine that is a member of a QObject subclass (or whose first argument is a QObject pointer or
// reference, or the first such argument of a lambda) uses that object; any other the application
// object. When the context object is deleted
// while a task waits, the task is never resumed: its frame and what it holds stay allocated, and
// nothing runs on the dead object.
//
// Exceptions: an exception that leaves an awaited MainTask is rethrown in the awaiting task; one that
// leaves a started task stops the process, so bodies catch what they expect.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/zembo_kit.h"

namespace zembo_app {

namespace detail {

// Runs fn on the thread of context (the main thread for the objects of the application) on a later
// turn of its event loop; dropped when context is gone by then.
void postToMain(const QPointer<QObject>& context, std::function<void()> fn);

template <class T>
QObject* asObject(T& x) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_pointer_v<D> && std::is_base_of_v<QObject, std::remove_cv_t<std::remove_pointer_t<D>>>) {
    return const_cast<QObject*>(static_cast<const QObject*>(x));
  } else if constexpr (std::is_base_of_v<QObject, D>) {
    return const_cast<QObject*>(static_cast<const QObject*>(&x));
  } else {
    return nullptr;
  }
}

// The first argument that is a QObject (the object of a member coroutine comes first), else the
// application object.
template <class... A>
QObject* contextOf(A&... args) {
  QObject* found = nullptr;
  ((found = found ? found : asObject(args)), ...);
  return found ? found : QCoreApplication::instance();
}

// Awaits a kit task from a MainTask: runs it on the kit's pool and resumes on the main thread.
template <class T>
struct KitAwaiter {
  zembo_kit::Task<T> task;
  QPointer<QObject> context;
  std::variant<std::monostate, std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr> out;

  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    zembo_kit::startDetached(std::move(task), [this, h](std::exception_ptr e, auto value) {
      // On a pool thread: keep the outcome in the suspended frame, then resume on the main thread.
      if (e) {
        out.template emplace<2>(std::move(e));
      } else if constexpr (std::is_void_v<T>) {
        out.template emplace<1>();
      } else if constexpr (!std::is_same_v<decltype(value), std::nullptr_t>) {
        out.template emplace<1>(std::move(*value));
      }
      postToMain(context, [h] { h.resume(); });
    });
  }
  T await_resume() {
    if (out.index() == 2) std::rethrow_exception(std::get<2>(out));
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(out));
  }
};

}  // namespace detail

// What a kit task ended with: its value, or the exception it ended with. `co_await attempt(task)`
// from a MainTask gives one and never throws, so a body can handle a failure with a co_await after
// it (which a catch block cannot hold).
template <class T>
class Outcome {
 public:
  explicit Outcome(T value) : value_(std::move(value)) {}
  explicit Outcome(std::exception_ptr error) : error_(std::move(error)) {}
  explicit operator bool() const noexcept { return !error_; }  // true when the task succeeded
  T& operator*() { return *value_; }                           // only when it succeeded
  T* operator->() { return &*value_; }
  const std::exception_ptr& error() const noexcept { return error_; }  // null when it succeeded

 private:
  std::optional<T> value_;
  std::exception_ptr error_;
};

template <>
class Outcome<void> {
 public:
  Outcome() = default;
  explicit Outcome(std::exception_ptr error) : error_(std::move(error)) {}
  explicit operator bool() const noexcept { return !error_; }
  const std::exception_ptr& error() const noexcept { return error_; }

 private:
  std::exception_ptr error_;
};

// A kit task to be awaited for its Outcome rather than its value.
template <class T>
struct Attempt {
  zembo_kit::Task<T> task;
};
template <class T>
Attempt<T> attempt(zembo_kit::Task<T> task) {
  return Attempt<T>{std::move(task)};
}

namespace detail {

template <class T>
struct AttemptAwaiter : KitAwaiter<T> {
  Outcome<T> await_resume() {
    if (this->out.index() == 2) return Outcome<T>(std::get<2>(this->out));
    if constexpr (std::is_void_v<T>) {
      return Outcome<T>();
    } else {
      return Outcome<T>(std::move(std::get<1>(this->out)));
    }
  }
};

struct MainPromiseBase {
  QPointer<QObject> context;
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;
  bool detached = false;

  MainPromiseBase() : context(QCoreApplication::instance()) {}
  template <class... A>
  explicit MainPromiseBase(A&... args) : context(contextOf(args...)) {}

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      if (p.detached) {
        // Nobody owns a started task's frame but the task itself.
        if (p.exception) std::terminate();
        h.destroy();
        return std::noop_coroutine();
      }
      return p.continuation ? p.continuation : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }

  template <class U>
  KitAwaiter<U> await_transform(zembo_kit::Task<U>&& t) {
    return KitAwaiter<U>{std::move(t), context, {}};
  }
  template <class U>
  AttemptAwaiter<U> await_transform(Attempt<U>&& a) {
    return AttemptAwaiter<U>{{std::move(a.task), context, {}}};
  }
  template <class A>
  A&& await_transform(A&& a) noexcept {
    return std::forward<A>(a);
  }
};

}  // namespace detail

template <class T = void>
class MainTask;

namespace detail {
template <class T>
struct MainPromise : MainPromiseBase {
  using MainPromiseBase::MainPromiseBase;
  std::optional<T> value;
  MainTask<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};
template <>
struct MainPromise<void> : MainPromiseBase {
  using MainPromiseBase::MainPromiseBase;
  MainTask<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};
}  // namespace detail

template <class T>
class [[nodiscard]] MainTask {
 public:
  using promise_type = detail::MainPromise<T>;

  explicit MainTask(std::coroutine_handle<promise_type> h) : h_(h) {}
  MainTask(MainTask&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  MainTask& operator=(MainTask&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  MainTask(const MainTask&) = delete;
  MainTask& operator=(const MainTask&) = delete;
  ~MainTask() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    std::coroutine_handle<promise_type> h;
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
      h.promise().continuation = awaiting;
      return h;  // runs here, on the main thread
    }
    T await_resume() { return h.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

  // Gives up ownership: the frame frees itself when the body ends. For startMain.
  std::coroutine_handle<promise_type> release() && { return std::exchange(h_, nullptr); }

 private:
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
MainTask<T> MainPromise<T>::get_return_object() noexcept {
  return MainTask<T>(std::coroutine_handle<MainPromise<T>>::from_promise(*this));
}
inline MainTask<void> MainPromise<void>::get_return_object() noexcept {
  return MainTask<void>(std::coroutine_handle<MainPromise<void>>::from_promise(*this));
}
}  // namespace detail

// Starts task detached on a later turn of the main thread's event loop (the task's context's thread).
inline void startMain(MainTask<void> task) {
  auto h = std::move(task).release();
  h.promise().detached = true;
  detail::postToMain(h.promise().context, [h] { h.resume(); });
}

namespace detail {
template <class T, class F>
MainTask<void> awaitAndHand(QObject* context, MainTask<T> task, F done) {
  // The awaited task may answer to another context (the Store) and so come back after this one is
  // gone: the hand-over is then dropped, the task itself still ends.
  const QPointer<QObject> alive(context);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    if (alive) done();
  } else {
    T value = co_await std::move(task);
    if (alive) done(std::move(value));
  }
}
}  // namespace detail

// Starts task detached and hands its value to done on the main thread (done() for MainTask<void>).
// context: the object whose deletion drops the hand-over (usually the caller, e.g. a view).
template <class T, class F>
void startMain(QObject* context, MainTask<T> task, F done) {
  startMain(detail::awaitAndHand<T, F>(context, std::move(task), std::move(done)));
}

}  // namespace zembo_app
