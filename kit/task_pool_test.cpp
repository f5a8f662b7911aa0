#include "kit/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <coroutine>
#include <future>
#include <thread>

namespace zembo_kit {
namespace {

// A coroutine that records the thread it resumes on and then ends.
struct Probe {
  struct promise_type {
    Probe get_return_object() { return Probe{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> h;
};

Probe record(std::promise<std::thread::id>* where, std::atomic<bool>* job_returned, bool* after_job) {
  *after_job = job_returned->load();
  where->set_value(std::this_thread::get_id());
  co_return;
}

// Handed over from a pool thread's job, a coroutine runs on that same thread once the job has
// returned, never inside it; from another thread it goes to the pool as resume() does.
TEST(TaskPool, ResumeAfterJobRunsOnTheSameThreadAfterTheJob) {
  std::promise<std::thread::id> where, job_thread;
  std::atomic<bool> returned{false};
  bool after_job = false;
  Probe p = record(&where, &returned, &after_job);
  TaskPool::shared().post([&] {
    job_thread.set_value(std::this_thread::get_id());
    TaskPool::shared().resumeAfterJob(p.h);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no other thread takes it meanwhile
    returned = true;
  });
  EXPECT_EQ(where.get_future().get(), job_thread.get_future().get());
  EXPECT_TRUE(after_job);

  std::promise<std::thread::id> elsewhere;
  std::atomic<bool> unused{true};
  bool ignored = false;
  Probe q = record(&elsewhere, &unused, &ignored);
  TaskPool::shared().resumeAfterJob(q.h);
  EXPECT_NE(elsewhere.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace zembo_kit
