// Asynchronous synchronisation for tasks: a FIFO lock and a counting semaphore. Waiting suspends the
// task (no thread blocks); waiters are served strictly in the order in which they started waiting.
// A waiter whose task is destroyed while it waits gives up its place; if it had already been handed
// the lock or a permit, that is passed on, so an abandoned task never leaks one.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "async/task.h"

namespace zembo_proto {

// Counting semaphore with FIFO hand-off. A released permit goes to the oldest live waiter.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Holds one permit until destroyed (or release()d). Movable, so it can live in a coroutine frame.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (auto* s = std::exchange(sem_, nullptr)) s->give_back();
    }
    explicit operator bool() const { return sem_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* s) : sem_(s) {}
    Semaphore* sem_ = nullptr;
  };

  // Waits for a permit. The semaphore must outlive every Permit and every waiting acquire().
  Task<Permit> acquire() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (available_ > 0 && waiters_.empty()) {
        --available_;
        co_return Permit(this);
      }
      w = std::make_shared<Waiter>();
      waiters_.push_back(w);
    }
    Guard guard{this, w};
    co_await wait_for(w);
    guard.granted = true;
    co_return Permit(this);
  }

  std::size_t available() const {
    std::lock_guard<std::mutex> l(mu_);
    return available_;
  }

 private:
  struct Waiter : Completion {
    bool handed = false;  // under the semaphore's lock: a permit was passed to this waiter
  };

  // Runs when the waiting frame goes away: leaves the queue, or passes on a permit it was handed
  // but never took.
  struct Guard {
    Semaphore* sem;
    std::shared_ptr<Waiter> w;
    bool granted = false;
    ~Guard() {
      if (granted) return;
      bool handed;
      {
        std::lock_guard<std::mutex> l(sem->mu_);
        handed = w->handed;
        if (!handed) {
          for (auto it = sem->waiters_.begin(); it != sem->waiters_.end(); ++it) {
            if (*it == w) {
              sem->waiters_.erase(it);
              break;
            }
          }
        }
      }
      if (handed) sem->give_back();
    }
  };

  void give_back() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard<std::mutex> l(mu_);
      while (!waiters_.empty() && !next) {
        next = waiters_.front();
        waiters_.pop_front();
      }
      if (next) next->handed = true;
      if (!next) {
        ++available_;
        return;
      }
    }
    // The permit passes straight to the waiter: available_ is not raised in between, so a newcomer
    // cannot overtake the queue.
    next->complete();
  }

  mutable std::mutex mu_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// An asynchronous lock over a value: lock() gives a guard through which the value is reached; the
// next waiter (in arrival order) gets it when the guard is destroyed.
template <class T>
class AsyncMutex {
 public:
  explicit AsyncMutex(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    Guard(AsyncMutex* owner, Semaphore::Permit p) : owner_(owner), permit_(std::move(p)) {}
    AsyncMutex* owner_;
    Semaphore::Permit permit_;
  };

  Task<Guard> lock() {
    Semaphore::Permit p = co_await sem_.acquire();
    co_return Guard(this, std::move(p));
  }

 private:
  Semaphore sem_{1};
  T value_;
};

}  // namespace zembo_proto
