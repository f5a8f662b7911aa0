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

void TaskPool::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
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
      cv_.wait(l, [&] { return !queue_.empty(); });
      fn = std::move(queue_.front());
      queue_.pop_front();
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
