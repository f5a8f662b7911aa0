// Tasks that run on an executor of their own (the QUIC runtime's thread), rather than inside the poll
// of the task that started them, and the set that an upload keeps of them.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/task.h"

namespace zembo_proto {

// Runs posted work, in order, on one thread.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> fn) = 0;  // any thread; never runs fn inline
  // True when called on the thread that runs the posted work; false where that cannot be told.
  virtual bool runs_here() const { return false; }
};

// How a spawned task ended: its value, or a description of why it did not return one (an exception
// escaped it, or it was aborted).
template <class T>
using TaskOutcome = std::variant<T, std::string>;

namespace detail {

template <class T>
class Spawned : public WakeTarget, public std::enable_shared_from_this<Spawned<T>> {
 public:
  using Done = std::function<void(TaskOutcome<T>)>;

  Spawned(Executor& ex, Task<T> task, Done done) : ex_(ex), task_(std::move(task)), done_(std::move(done)) {}

  void wake() override { schedule(); }

  void schedule() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (scheduled_ || finished_) return;
      scheduled_ = true;
    }
    ex_.post([self = this->shared_from_this()] { self->run(); });
  }

  void abort() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (finished_) return;
      aborted_ = true;
    }
    // The frame is destroyed on the executor's thread, which owns what it holds (streams).
    ex_.post([self = this->shared_from_this()] { self->run(); });
  }

 private:
  void run() {
    {
      std::lock_guard<std::mutex> l(mu_);
      scheduled_ = false;
      if (finished_) return;
      if (aborted_) finished_ = true;
    }
    if (finished()) {
      task_ = Task<T>();
      finish(TaskOutcome<T>(std::in_place_index<1>, "task aborted"));
      return;
    }
    std::optional<TaskOutcome<T>> outcome;
    try {
      if (task_.poll(Waker(this->shared_from_this()))) outcome.emplace(std::in_place_index<0>, task_.take());
    } catch (const std::exception& e) {
      outcome.emplace(std::in_place_index<1>, std::string("task failed: ") + e.what());
    } catch (...) {
      outcome.emplace(std::in_place_index<1>, "task failed");
    }
    if (!outcome) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      finished_ = true;
    }
    task_ = Task<T>();
    finish(std::move(*outcome));
  }

  bool finished() {
    std::lock_guard<std::mutex> l(mu_);
    return finished_;
  }

  void finish(TaskOutcome<T> outcome) {
    if (auto d = std::exchange(done_, nullptr)) d(std::move(outcome));
  }

  Executor& ex_;
  Task<T> task_;  // touched only on the executor's thread
  Done done_;
  std::mutex mu_;
  bool scheduled_ = false;
  bool aborted_ = false;
  bool finished_ = false;
};

}  // namespace detail

// A set of tasks spawned on one executor, collected in the order they finish. Destroying the set
// aborts every task still running: each stops at its current waiting point, on the executor's
// thread, releasing what it holds.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(Executor& ex) : ex_(ex), shared_(std::make_shared<Shared>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    for (auto& t : tasks_) t->abort();
  }

  // Starts task on the executor at once; it runs independently of whoever polls the set.
  void spawn(Task<T> task) {
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      ++shared_->running;
    }
    auto spawned = std::make_shared<detail::Spawned<T>>(
        ex_, std::move(task), [shared = shared_](TaskOutcome<T> outcome) {
          std::shared_ptr<Completion> wake;
          {
            std::lock_guard<std::mutex> l(shared->mu);
            --shared->running;
            shared->finished.push_back(std::move(outcome));
            wake = std::exchange(shared->waiter, nullptr);
          }
          if (wake) wake->complete();
        });
    tasks_.push_back(spawned);
    spawned->schedule();
  }

  // The outcome of the next task to finish, or nothing when no task is left to finish.
  Task<std::optional<TaskOutcome<T>>> join_next() {
    while (true) {
      std::shared_ptr<Completion> wait;
      {
        std::lock_guard<std::mutex> l(shared_->mu);
        if (!shared_->finished.empty()) {
          TaskOutcome<T> o = std::move(shared_->finished.front());
          shared_->finished.pop_front();
          co_return std::optional<TaskOutcome<T>>(std::move(o));
        }
        if (shared_->running == 0) co_return std::nullopt;
        wait = std::make_shared<Completion>();
        shared_->waiter = wait;
      }
      co_await wait_for(wait);
    }
  }

 private:
  struct Shared {
    std::mutex mu;
    std::size_t running = 0;
    std::deque<TaskOutcome<T>> finished;
    std::shared_ptr<Completion> waiter;
  };

  Executor& ex_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<detail::Spawned<T>>> tasks_;
};

}  // namespace zembo_proto
