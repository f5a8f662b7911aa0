#include "kit/task_pool.h"

#include <algorithm>

namespace zembo_kit {

namespace {
thread_local bool tls_on_pool = false;
thread_local std::vector<std::coroutine_handle<>> tls_after_job;  // resumed by run() after the job
}

TaskPool& TaskPool::shared() {
  // Never destroyed: pool threads may still be finishing work while the process exits.
  static TaskPool* pool = new TaskPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
  return *pool;
}

TaskPool::TaskPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    threads_.back().detach();
  }
}

bool TaskPool::onPoolThread() { return tls_on_pool; }

namespace {
// How long a thread that has run out of jobs keeps watching for the next one before it sleeps: the
// continuation of a call to a local server, which the thread has just sent, comes back within it.
constexpr unsigned kSpinMicros = 100;
}  // namespace

void TaskPool::post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(fn));
    queued_.store(queue_.size(), std::memory_order_release);
    // A spinning thread takes one job; a sleeping one is woken for each job beyond that.
    wake = queue_.size() > spinning_;
  }
  if (wake) cv_.notify_one();
}

bool TaskPool::spinForJob() {
  return spinUntil([this] { return queued_.load(std::memory_order_acquire) != 0; }, kSpinMicros);
}

void TaskPool::resumeAfterJob(std::coroutine_handle<> h) {
  if (tls_on_pool) {
    tls_after_job.push_back(h);
  } else {
    resume(h);
  }
}

void TaskPool::run() {
  tls_on_pool = true;
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (queue_.empty() && spinning_ == 0) {
        spinning_ = 1;
        l.unlock();
        spinForJob();
        l.lock();
        // Counted out under the lock: a post that counted on this thread finds the job taken below.
        spinning_ = 0;
      }
      cv_.wait(l, [&] { return !queue_.empty(); });
      fn = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
    }
    fn();
    while (!tls_after_job.empty()) {
      auto h = tls_after_job.back();
      tls_after_job.pop_back();
      h.resume();
    }
  }
}

}  // namespace zembo_kit
