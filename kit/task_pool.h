// The process-wide pool of task threads that every kit Task runs and resumes on.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zembo_kit {

// A thread blocked until one tree of tasks ends (syncWait). A resumption of that tree that comes
// from outside the pool (a continuation from the core) wakes it early as well, so that its own
// wake-up runs in parallel with the pool thread's last step instead of after it. Nothing of the tree
// ever runs on the blocked thread.
class TaskWaiter {
 public:
  TaskWaiter() = default;
  TaskWaiter(const TaskWaiter&) = delete;
  TaskWaiter& operator=(const TaskWaiter&) = delete;

  // Any thread, around handing a resumption of the tree to the pool: beginEarlyWake() before the
  // hand-over, while the tree surely still waits for it, and wakeEarly() after it. wait() does not
  // return while one is between the two, so that the wake-up never touches a waiter that is gone.
  void beginEarlyWake() noexcept { waking_.fetch_add(1, std::memory_order_relaxed); }
  void wakeEarly() noexcept;
  // The tree's last act, after its outcome is stored. Once it has begun, nothing of this object may
  // be touched but the address that the wake-up goes to.
  void finish() noexcept;
  // The blocked thread: returns once finish() ran, with everything written before it visible.
  void wait() noexcept;

 private:
  void waitFinished() noexcept;
  // Bit 0: finished; the other bits count early wake-ups, so that one that comes between the
  // waiter's look and its sleep makes the sleep return at once.
  std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> waking_{0};  // early wake-ups begun and not yet done
};

// Started on first use and kept for the process: its threads are detached and never joined, since
// work may still be finishing while the process exits. The library holding it is therefore never
// unloaded (the kit is linked in, never opened at run time).
class TaskPool {
 public:
  static TaskPool& shared();
  // Runs fn on one of the pool's threads, in no particular order relative to other posts; fn belongs
  // to no tree that a thread waits for.
  void post(std::function<void()> fn);
  // Resumes h on the pool. On a thread inside a WaiterScope (the one starting a tree for syncWait),
  // h belongs to that scope's tree; elsewhere to none.
  void resume(std::coroutine_handle<> h);
  // Resumes h on the pool as part of the tree that waiter (may be null) waits for.
  void resumeFor(std::coroutine_handle<> h, TaskWaiter* waiter);
  // On a pool thread: resumes h on this thread once the job it is running returns, without waking
  // another thread (for a continuation that arrives while this thread is polling h's future: this
  // thread is about to be free, and a hop to another one would only add a wake-up). Elsewhere the
  // same as resume().
  void resumeAfterJob(std::coroutine_handle<> h);
  // True on one of the pool's threads.
  static bool onPoolThread();
  // The waiter of the tree whose job this pool thread runs, or the one a WaiterScope set on this
  // thread; null for none.
  static TaskWaiter* currentWaiter();

  // Marks what the current thread hands to the pool while it lives as belonging to waiter's tree
  // (null: to none).
  class WaiterScope {
   public:
    explicit WaiterScope(TaskWaiter* waiter);
    ~WaiterScope();
    WaiterScope(const WaiterScope&) = delete;
    WaiterScope& operator=(const WaiterScope&) = delete;

   private:
    TaskWaiter* saved_;
  };

 private:
  // One pool thread's place to sleep; woken by the post that picks it.
  struct Worker {
    std::atomic<uint32_t> woken{0};
  };
  struct Job {
    std::function<void()> fn;
    TaskWaiter* waiter = nullptr;  // the tree it belongs to, or null
  };

  explicit TaskPool(std::size_t threads);
  void run(Worker& me);
  void push(Job job);
  // Called and returns with l held: watches the queue for up to kSpinMicros without sleeping.
  void watch(std::unique_lock<std::mutex>& l);
  static void wakeWorker(Worker* w);

  std::mutex mu_;
  std::deque<Job> queue_;                // guarded by mu_
  std::atomic<std::size_t> queued_{0};   // queue_.size(), written under mu_, read by the watcher
  std::size_t watching_ = 0;             // threads between jobs watching the queue (at most one); mu_
  std::vector<Worker*> idle_;            // sleeping threads, the last to fall asleep last; mu_
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Waits up to about `micros` microseconds for ready() to become true, without sleeping; returns
// ready(). For a waiter whose wake-up would cost more than the wait: a thread that sleeps must be
// woken by a system call and then scheduled, which on a busy or virtual machine takes tens of
// microseconds, as long as a whole exchange with a local server.
template <class Ready>
bool spinUntil(Ready ready, unsigned micros) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    std::this_thread::yield();
    if (i % 8 == 0 && std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace zembo_kit
