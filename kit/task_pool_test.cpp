#include "kit/task_pool.h"

#include "kit/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <future>
#include <mutex>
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

Task<std::thread::id> where() { co_return std::this_thread::get_id(); }

Task<std::pair<std::thread::id, std::thread::id>> outerAndInner() {
  const auto outer = std::this_thread::get_id();
  const auto inner = co_await where();
  co_return std::pair{outer, inner};
}

// A task starts on the pool, never on the thread that waits for it; one awaited from another task
// starts on that task's pool thread instead of being handed to another.
TEST(TaskPool, TasksRunOnThePoolAndAwaitedOnesStartWhereTheirAwaiterRuns) {
  for (int round = 0; round < 20; ++round) {
    EXPECT_NE(syncWait(where()), std::this_thread::get_id());
    auto [outer, inner] = syncWait(outerAndInner());
    EXPECT_NE(outer, std::this_thread::get_id());
    EXPECT_EQ(inner, outer);
  }
  // Started from a pool thread's job, a task is still handed over: it never runs inside the job.
  std::promise<std::pair<std::thread::id, bool>> started;
  std::atomic<bool> job_returned{false};
  TaskPool::shared().post([&] {
    const auto job_thread = std::this_thread::get_id();
    startDetached(where(), [&, job_thread](std::exception_ptr, std::thread::id* ran_on) {
      started.set_value({*ran_on, *ran_on != job_thread || job_returned.load()});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    job_returned = true;
  });
  EXPECT_TRUE(started.get_future().get().second);
  // The job still refers to this frame until it has returned.
  while (!job_returned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A blocked waiter returns only once the tree finished, however many early wake-ups come first, and
// not while an early wake-up is still between its start and its end (it would touch a waiter gone).
TEST(TaskWaiter, ReturnsOnlyAfterFinishAndAfterEveryEarlyWakeUpHasLeft) {
  for (int round = 0; round < 50; ++round) {
    TaskWaiter w;
    std::atomic<bool> returned{false};
    std::thread blocked([&] {
      w.wait();
      returned = true;
    });
    for (int i = 0; i < 5; ++i) {
      w.beginEarlyWake();
      w.wakeEarly();
    }
    w.beginEarlyWake();
    w.finish();
    std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
    EXPECT_FALSE(returned.load());  // the last early wake-up has begun and not ended
    w.wakeEarly();
    blocked.join();
    EXPECT_TRUE(returned.load());
  }
}

// A resumption that a foreign thread posts right after a job asked for it, or once every pool thread
// has stopped watching and sleeps, is never lost.
TEST(TaskPool, ResumptionsPostedFromOutsideAfterAJobThatAwaitsThemAlwaysRun) {
  constexpr int kRounds = 2000;
  std::mutex mu;
  std::condition_variable cv;
  int requested = 0;  // rounds whose job asked the "core" thread for the next one; guarded by mu
  std::atomic<int> ran{0};
  // Each job leaves its task waiting on the core, asks the core for the next round, and counts
  // itself last: once the count is full, no job touches this frame any more.
  auto job = [&] {
    {
      std::lock_guard<std::mutex> g(mu);
      ++requested;
      cv.notify_one();
    }
    ++ran;
  };
  std::thread core([&] {
    for (int r = 1; r < kRounds; ++r) {
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return requested >= r; });
      }
      if (r % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));  // past any watch
      TaskPool::shared().post(job);
    }
  });
  TaskPool::shared().post(job);
  core.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ran.load() < kRounds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ran.load(), kRounds);
}

}  // namespace
}  // namespace zembo_kit
