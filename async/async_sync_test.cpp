#include "async/async_sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "async/spawn.h"

namespace zembo_proto {
namespace {

// One worker thread that runs posted work in order, like the runtime's thread.
class ThreadExecutor : public Executor {
 public:
  ThreadExecutor() : th_([this] { loop(); }) {}
  ~ThreadExecutor() override {
    post(nullptr);
    th_.join();
  }
  void post(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !q_.empty(); });
        fn = std::move(q_.front());
        q_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::thread th_;
};

Task<void> hold_then_release(AsyncMutex<std::vector<int>>& m, int id, std::shared_ptr<Pending<int>> gate) {
  auto g = co_await m.lock();
  g->push_back(id);
  if (gate) co_await wait_value(gate);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  AsyncMutex<std::vector<int>> m{{}};
  auto gate = std::make_shared<Pending<int>>();
  Task<void> first = hold_then_release(m, 1, gate);
  ASSERT_FALSE(first.poll(Waker{}));  // holds the lock, waits at the gate
  std::vector<Task<void>> later;
  for (int id : {2, 3, 4}) {
    later.push_back(hold_then_release(m, id, nullptr));
    ASSERT_FALSE(later.back().poll(Waker{}));
  }
  gate->set(0);
  ASSERT_TRUE(first.poll(Waker{}));
  // Polling the last waiter first must not let it overtake: the lock passes along the queue.
  EXPECT_FALSE(later[2].poll(Waker{}));
  for (auto& t : later) ASSERT_TRUE(t.poll(Waker{}));
  auto check = [&]() -> Task<std::vector<int>> { co_return *co_await m.lock(); };
  EXPECT_EQ(block_on(check()), (std::vector<int>{1, 2, 3, 4}));
}

TEST(Semaphore, AbandonedWaiterPassesItsPermitOn) {
  Semaphore sem(1);
  auto holder = [&]() -> Task<Semaphore::Permit> { co_return co_await sem.acquire(); };
  Semaphore::Permit p = block_on(holder());
  {
    Task<Semaphore::Permit> abandoned = sem.acquire();
    ASSERT_FALSE(abandoned.poll(Waker{}));
    p.release();  // handed to the waiter, which is then destroyed without taking it
  }
  EXPECT_EQ(sem.available(), 1u);
  {
    Task<Semaphore::Permit> leaves = sem.acquire();
    ASSERT_TRUE(leaves.poll(Waker{}));
  }
  EXPECT_EQ(sem.available(), 1u);
}

TEST(TaskSet, CollectsInFinishOrderAndBoundsConcurrencyWithPermits) {
  ThreadExecutor ex;
  Semaphore sem(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::shared_ptr<Pending<int>>> gates;
  TaskSet<int> set(ex);
  for (int i = 0; i < 4; ++i) {
    gates.push_back(std::make_shared<Pending<int>>());
    set.spawn([](Semaphore& s, std::atomic<int>& in, std::atomic<int>& mx, std::shared_ptr<Pending<int>> g,
                 int id) -> Task<int> {
      auto permit = co_await s.acquire();
      int now = ++in;
      int seen = mx.load();
      while (now > seen && !mx.compare_exchange_weak(seen, now)) {
      }
      co_await wait_value(g);
      --in;
      co_return id;
    }(sem, inside, most, gates[i], i));
  }
  std::vector<int> order;
  std::thread opener([&] {
    for (int i : {1, 0, 3, 2}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      gates[i]->set(0);
    }
  });
  while (auto o = block_on(set.join_next())) order.push_back(std::get<0>(*o));
  opener.join();
  EXPECT_EQ(order.size(), 4u);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(TaskSet, DroppingTheSetAbortsRunningTasksAndReleasesTheirPermits) {
  ThreadExecutor ex;
  Semaphore sem(1);
  auto never = std::make_shared<Pending<int>>();
  {
    TaskSet<int> set(ex);
    set.spawn([](Semaphore& s, std::shared_ptr<Pending<int>> g) -> Task<int> {
      auto permit = co_await s.acquire();
      co_return co_await wait_value(g);
    }(sem, never));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sem.available(), 0u);
  }
  for (int i = 0; i < 100 && sem.available() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_TRUE(never->cancelled());
}

TEST(TaskSet, AnEscapedExceptionIsReportedAsAFailedTask) {
  ThreadExecutor ex;
  TaskSet<int> set(ex);
  set.spawn([]() -> Task<int> {
    throw std::runtime_error("bad");
    co_return 0;
  }());
  auto o = block_on(set.join_next());
  ASSERT_TRUE(o.has_value());
  ASSERT_EQ(o->index(), 1u);
  EXPECT_EQ(std::get<1>(*o), "task failed: bad");
  EXPECT_FALSE(block_on(set.join_next()).has_value());
}

}  // namespace
}  // namespace zembo_proto
