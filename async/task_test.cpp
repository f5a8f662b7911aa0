#include "async/task.h"

#include <gtest/gtest.h>

#include <thread>

#include "async/memory_stream.h"

namespace zembo_proto {
namespace {

Task<int> add_later(std::shared_ptr<Pending<int>> p, int k) {
  int v = co_await wait_value(p);
  co_return v + k;
}

Task<int> nested(std::shared_ptr<Pending<int>> a, std::shared_ptr<Pending<int>> b) {
  int x = co_await add_later(a, 1);
  int y = co_await add_later(b, 10);
  co_return x + y;
}

struct CountingWaker : WakeTarget {
  std::atomic<int> wakes{0};
  void wake() override { ++wakes; }
};

TEST(Task, PollsThroughNestedWaitsAndWakesOncePerCompletion) {
  auto a = std::make_shared<Pending<int>>();
  auto b = std::make_shared<Pending<int>>();
  auto counter = std::make_shared<CountingWaker>();
  Waker w(counter);
  Task<int> t = nested(a, b);
  EXPECT_FALSE(t.poll(w));
  EXPECT_FALSE(t.poll(w));  // a spurious poll changes nothing
  EXPECT_EQ(counter->wakes, 0);
  a->set(1);
  EXPECT_EQ(counter->wakes, 1);
  EXPECT_FALSE(t.poll(w));
  b->set(2);
  EXPECT_EQ(counter->wakes, 2);
  ASSERT_TRUE(t.poll(w));
  EXPECT_EQ(t.take(), 14);
}

TEST(Task, AlreadyCompletedWaitDoesNotSuspend) {
  auto a = std::make_shared<Pending<int>>();
  a->set(5);
  Task<int> t = add_later(a, 2);
  ASSERT_TRUE(t.poll(Waker{}));
  EXPECT_EQ(t.take(), 7);
}

TEST(Task, DestroyingAWaitingTaskCancelsItsCompletion) {
  auto a = std::make_shared<Pending<int>>();
  {
    Task<int> t = add_later(a, 1);
    EXPECT_FALSE(t.poll(Waker{}));
  }
  EXPECT_TRUE(a->cancelled());
  EXPECT_FALSE(a->set(3));
}

Task<int> throws() {
  co_await yield_now();
  throw std::runtime_error("boom");
}

TEST(Task, ExceptionReachesTheOwner) {
  EXPECT_THROW(block_on(throws()), std::runtime_error);
}

TEST(Task, BlockOnWaitsForAnotherThread) {
  auto a = std::make_shared<Pending<int>>();
  std::thread th([a] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->set(41);
  });
  EXPECT_EQ(block_on(add_later(a, 1)), 42);
  th.join();
}

TEST(MemoryPipe, ReadsAcrossWritesAndReportsEarlyEnd) {
  auto pipe = make_memory_pipe(3);  // smaller than the write: the writer must wait for the reader
  std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7};
  std::thread writer([&] {
    ASSERT_TRUE(block_on(pipe.send->write_all(data)).ok());
    ASSERT_TRUE(block_on(pipe.send->finish()).ok());
  });
  std::vector<uint8_t> got(5);
  ASSERT_TRUE(block_on(pipe.recv->read_exact(got)).ok());
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  std::vector<uint8_t> rest(4);
  auto r = block_on(pipe.recv->read_exact(rest));
  writer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "stream finished early (2 bytes read)");
}

TEST(MemoryPipe, ResetIsSeenByTheReader) {
  auto pipe = make_memory_pipe();
  pipe.send->reset(7);
  std::vector<uint8_t> b(1);
  auto r = block_on(pipe.recv->read_exact(b));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "stream reset by peer: error 7");
}

}  // namespace
}  // namespace zembo_proto
