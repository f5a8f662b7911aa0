// The process-wide pool of task threads that every kit Task runs and resumes on.
#pragma once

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
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace zembo_kit
