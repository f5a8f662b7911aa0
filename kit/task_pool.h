// The process-wide pool of task threads that every kit Task runs and resumes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zembo_kit {

// Started on first use and kept for the process: its threads are detached and never joined, since
// work may still be finishing while the process exits. The library holding it is therefore never
// unloaded (the kit is linked in, never opened at run time).
class TaskPool {
 public:
  static TaskPool& shared();
  // Runs fn on one of the pool's threads, in no particular order relative to other posts.
  void post(std::function<void()> fn);
  void resume(std::coroutine_handle<> h) {
    post([h] { h.resume(); });
  }
  // On a pool thread: resumes h on this thread once the job it is running returns, without waking
  // another thread (for a continuation that arrives while this thread is polling h's future: this
  // thread is about to be free, and a hop to another one would only add a wake-up). Elsewhere the
  // same as resume().
  void resumeAfterJob(std::coroutine_handle<> h);
  // True on one of the pool's threads.
  static bool onPoolThread();

 private:
  explicit TaskPool(std::size_t threads);
  void run();
  // Waits up to kSpin for a job without sleeping; true when one came.
  bool spinForJob();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::atomic<std::size_t> queued_{0};       // queue_.size(), written under mu_, read by the spinner
  // Threads between jobs that watch the queue instead of sleeping (at most one); guarded by mu_.
  std::size_t spinning_ = 0;
  std::vector<std::thread> threads_;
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
