#include "ffi/future.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "ffi/zembo_ffi.h"
#include "proto/testing/deadline.h"

namespace zembo_ffi {
namespace {

using zembo_proto::Pending;
using zembo_proto::Task;

struct Call {
  uint64_t data;
  int8_t code;
  bool operator==(const Call&) const = default;
};
std::mutex calls_mu;
std::vector<Call> calls;

void record(uint64_t data, int8_t code) {
  std::lock_guard<std::mutex> l(calls_mu);
  calls.push_back({data, code});
}
std::vector<Call> take_calls() {
  std::lock_guard<std::mutex> l(calls_mu);
  return std::exchange(calls, {});
}

Task<uint64_t> wait_then(std::shared_ptr<Pending<uint64_t>> p) { co_return co_await zembo_proto::wait_value(p); }

uint64_t u64_future(std::shared_ptr<Pending<uint64_t>> p) {
  return CoreFuture::create(ResultKind::U64, std::make_unique<TaskOperation<uint64_t>>(
                                                 wait_then(std::move(p)), [](uint64_t&& v) { return Outcome::value_u64(v); }));
}

class FutureTest : public ::testing::Test {
 protected:
  void SetUp() override { take_calls(); }
};

TEST_F(FutureTest, PollAfterTheResultIsStoredAnswersReadyBeforeReturning) {
  auto p = std::make_shared<Pending<uint64_t>>();
  uint64_t f = u64_future(p);
  ffi_zembo_ffi_future_poll_u64(f, record, 7);
  EXPECT_TRUE(take_calls().empty());  // stored, waiting
  p->set(42);                           // the waker fires: the stored continuation is called with 1
  EXPECT_EQ(take_calls(), (std::vector<Call>{{7, 1}}));
  ffi_zembo_ffi_future_poll_u64(f, record, 8);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{8, 0}}));
  ffi_zembo_ffi_future_poll_u64(f, record, 9);  // a poll after the result is stored
  EXPECT_EQ(take_calls(), (std::vector<Call>{{9, 0}}));
  CoreCallStatus st{0, {0, 0, nullptr}};
  EXPECT_EQ(ffi_zembo_ffi_future_complete_u64(f, &st), 42u);
  EXPECT_EQ(st.code, 0);
  ffi_zembo_ffi_future_free_u64(f);
}

TEST_F(FutureTest, AWakeBetweenPollsMakesTheNextPollAnswerPollAgainAtOnce) {
  auto p = std::make_shared<Pending<uint64_t>>();
  auto q = std::make_shared<Pending<uint64_t>>();
  // Two waits: the first completion wakes the future between polls, but the body is not finished.
  auto body = [](std::shared_ptr<Pending<uint64_t>> a, std::shared_ptr<Pending<uint64_t>> b) -> Task<uint64_t> {
    uint64_t x = co_await zembo_proto::wait_value(a);
    co_return x + co_await zembo_proto::wait_value(b);
  };
  uint64_t f = CoreFuture::create(ResultKind::U64, std::make_unique<TaskOperation<uint64_t>>(
                                                       body(p, q), [](uint64_t&& v) { return Outcome::value_u64(v); }));
  ffi_zembo_ffi_future_poll_u64(f, record, 1);
  // Take the stored continuation away with a wake, then wake again while nothing is stored.
  p->set(1);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{1, 1}}));
  ffi_zembo_ffi_future_poll_u64(f, record, 2);  // advances to the second wait, stores 2
  EXPECT_TRUE(take_calls().empty());
  q->set(2);  // fires: 2 called with 1, state empty
  EXPECT_EQ(take_calls(), (std::vector<Call>{{2, 1}}));
  ffi_zembo_ffi_future_poll_u64(f, record, 3);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{3, 0}}));
  CoreCallStatus st{0, {0, 0, nullptr}};
  EXPECT_EQ(ffi_zembo_ffi_future_complete_u64(f, &st), 3u);
  ffi_zembo_ffi_future_free_u64(f);
}

// A body that wakes its own waker and keeps waiting: the wake lands while no continuation is
// stored (state woken), so the poll's callback must run at once with 1.
struct WakeSelf {
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto* ctx = h.promise().ctx;
    ctx->resume_at = h;
    ctx->waiting_on = std::make_shared<zembo_proto::Completion>();  // never completes
    ctx->waker.wake();
  }
  void await_resume() const noexcept {}
};

TEST_F(FutureTest, WokenStateCallsTheNextCallbackWithOne) {
  auto body = []() -> Task<uint64_t> {
    co_await WakeSelf{};
    co_return 0;
  };
  uint64_t f = CoreFuture::create(ResultKind::U64, std::make_unique<TaskOperation<uint64_t>>(
                                                       body(), [](uint64_t&& v) { return Outcome::value_u64(v); }));
  ffi_zembo_ffi_future_poll_u64(f, record, 5);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{5, 1}}));
  ffi_zembo_ffi_future_free_u64(f);
  EXPECT_TRUE(take_calls().empty());  // nothing was stored, nothing to cancel
}

TEST_F(FutureTest, CompleteTwiceGivesStatusThree) {
  auto p = std::make_shared<Pending<uint64_t>>();
  p->set(1);
  uint64_t f = u64_future(p);
  ffi_zembo_ffi_future_poll_u64(f, record, 1);
  CoreCallStatus st{0, {0, 0, nullptr}};
  EXPECT_EQ(ffi_zembo_ffi_future_complete_u64(f, &st), 1u);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(ffi_zembo_ffi_future_complete_u64(f, &st), 0u);
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(st.errorBuf.len, 0u);
  ffi_zembo_ffi_future_free_u64(f);
}

TEST_F(FutureTest, CompleteBeforeReadyAbandonsTheOperation) {
  auto p = std::make_shared<Pending<uint64_t>>();
  uint64_t f = u64_future(p);
  ffi_zembo_ffi_future_poll_u64(f, record, 1);
  CoreCallStatus st{0, {0, 0, nullptr}};
  ffi_zembo_ffi_future_complete_u64(f, &st);
  EXPECT_EQ(st.code, 3);
  EXPECT_TRUE(p->cancelled());
  ffi_zembo_ffi_future_free_u64(f);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{1, 0}}));  // free cancels the stored continuation
}

TEST_F(FutureTest, FreeWithAStoredContinuationCallsItOnceWithZero) {
  auto p = std::make_shared<Pending<uint64_t>>();
  uint64_t f = u64_future(p);
  ffi_zembo_ffi_future_poll_u64(f, record, 11);
  ffi_zembo_ffi_future_free_u64(f);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{11, 0}}));
  EXPECT_TRUE(p->cancelled());
  p->set(3);  // a late completion reaches nothing
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(FutureTest, ANewCallbackReplacesAStoredOneWhichIsCalledWithOne) {
  auto p = std::make_shared<Pending<uint64_t>>();
  uint64_t f = u64_future(p);
  ffi_zembo_ffi_future_poll_u64(f, record, 1);
  ffi_zembo_ffi_future_poll_u64(f, record, 2);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{1, 1}}));
  p->set(0);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{2, 1}}));
  ffi_zembo_ffi_future_free_u64(f);
}

TEST_F(FutureTest, FaultsBecomeStatusTwo) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
  };
  std::vector<Case> cases = {
      {"text", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"non-text", [] { throw 42; }, "Unknown panic!"},
  };
  for (auto& c : cases) {
    auto body = [](std::function<void()> t) -> Task<uint64_t> {
      t();
      co_return 0;
    };
    uint64_t f = CoreFuture::create(ResultKind::U64, std::make_unique<TaskOperation<uint64_t>>(
                                                         body(c.thrower), [](uint64_t&& v) { return Outcome::value_u64(v); }));
    ffi_zembo_ffi_future_poll_u64(f, record, 1);
    CoreCallStatus st{0, {0, 0, nullptr}};
    ffi_zembo_ffi_future_complete_u64(f, &st);
    EXPECT_EQ(st.code, 2) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(st.errorBuf.data), st.errorBuf.len), c.message) << c.name;
    ffi_zembo_ffi_buffer_free(st.errorBuf, nullptr);
    ffi_zembo_ffi_future_free_u64(f);
  }
}

TEST_F(FutureTest, ConversionFailureEndsAtTheFirstPollWithItsMessage) {
  uint64_t f = CoreFuture::create(ResultKind::Buffer, std::make_unique<FailedOperation>(
                                                          "Failed to convert arg 'admin':\nunexpected byte for Boolean"));
  ffi_zembo_ffi_future_poll_buffer(f, record, 1);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{1, 0}}));
  CoreCallStatus st{0, {0, 0, nullptr}};
  CoreBuffer b = ffi_zembo_ffi_future_complete_buffer(f, &st);
  EXPECT_EQ(b.len, 0u);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(st.errorBuf.data), st.errorBuf.len),
            "Failed to convert arg 'admin':\nunexpected byte for Boolean");
  ffi_zembo_ffi_buffer_free(st.errorBuf, nullptr);
  ffi_zembo_ffi_future_free_buffer(f);
}

TEST_F(FutureTest, ACallbackMayPollAgainFromInsideItself) {
  static uint64_t future;
  static int depth;
  depth = 0;
  auto p = std::make_shared<Pending<uint64_t>>();
  future = u64_future(p);
  p->set(5);
  auto reentrant = [](uint64_t, int8_t code) {
    if (code == 1 && depth++ < 3) ffi_zembo_ffi_future_poll_u64(future, record, 99);
    record(0, code);
  };
  ffi_zembo_ffi_future_poll_u64(future, reentrant, 0);
  auto seen = take_calls();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().code, 0);
  ffi_zembo_ffi_future_free_u64(future);
}

// An operation whose step first runs caller code (as a download's progress into the kit does, on the
// polling thread), then waits for p.
class HookedOperation : public Operation {
 public:
  HookedOperation(std::function<void()> hook, std::shared_ptr<Pending<uint64_t>> p)
      : hook_(std::move(hook)), body_(wait_then(std::move(p)), [](uint64_t&& v) { return Outcome::value_u64(v); }) {}
  bool step(const zembo_proto::Waker& w, Outcome* out) override {
    if (auto h = std::exchange(hook_, nullptr)) h();
    return body_.step(w, out);
  }

 private:
  std::function<void()> hook_;
  TaskOperation<uint64_t> body_;
};

// Code called from inside a step may poll, complete or free the very future being stepped.
TEST_F(FutureTest, PollCompleteAndFreeFromInsideAStep) {
  struct Case {
    const char* what;
    std::function<void(uint64_t f)> inside;
    std::vector<Call> calls;  // continuations called by the outer poll (data 1) and inside (data 2)
    bool abandoned;           // the operation is gone when the outer poll returns
    bool freed;
  };
  const std::vector<Case> cases = {
      {"poll", [](uint64_t f) { ffi_zembo_ffi_future_poll_u64(f, record, 2); }, {{2, 1}, {1, 1}}, false, false},
      {"complete",
       [](uint64_t f) {
         CoreCallStatus st{0, {0, 0, nullptr}};
         ffi_zembo_ffi_future_complete_u64(f, &st);
         EXPECT_EQ(st.code, 3);  // nothing to take yet; the operation is abandoned
       },
       {{1, 0}}, true, false},
      {"free", [](uint64_t f) { ffi_zembo_ffi_future_free_u64(f); }, {{1, 0}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    take_calls();
    auto p = std::make_shared<Pending<uint64_t>>();
    uint64_t f = 0;
    f = CoreFuture::create(ResultKind::U64, std::make_unique<HookedOperation>([&] { c.inside(f); }, p));
    zembo_proto::testing::finishes_within(std::chrono::seconds(10), c.what,
                                          [&] { ffi_zembo_ffi_future_poll_u64(f, record, 1); });
    EXPECT_EQ(take_calls(), c.calls);
    EXPECT_EQ(p->cancelled(), c.abandoned);
    if (c.freed) continue;
    p->set(5);
    ffi_zembo_ffi_future_poll_u64(f, record, 3);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{3, 0}}));
    CoreCallStatus st{0, {0, 0, nullptr}};
    const uint64_t v = ffi_zembo_ffi_future_complete_u64(f, &st);
    EXPECT_EQ(st.code, c.abandoned ? 3 : 0);
    if (!c.abandoned) {
      EXPECT_EQ(v, 5u);
    }
    ffi_zembo_ffi_future_free_u64(f);
  }
}

// A step's result that arrives after complete abandoned the operation from inside that step is
// dropped, not stored for a later complete.
TEST_F(FutureTest, AResultReachedAfterCompleteInsideTheStepIsDropped) {
  auto p = std::make_shared<Pending<uint64_t>>();
  p->set(9);
  uint64_t f = 0;
  f = CoreFuture::create(ResultKind::U64, std::make_unique<HookedOperation>(
                                              [&] {
                                                CoreCallStatus st{0, {0, 0, nullptr}};
                                                ffi_zembo_ffi_future_complete_u64(f, &st);
                                                EXPECT_EQ(st.code, 3);
                                              },
                                              p));
  zembo_proto::testing::finishes_within(std::chrono::seconds(10), "complete inside",
                                        [&] { ffi_zembo_ffi_future_poll_u64(f, record, 1); });
  EXPECT_EQ(take_calls(), (std::vector<Call>{{1, 0}}));
  CoreCallStatus st{0, {0, 0, nullptr}};
  ffi_zembo_ffi_future_complete_u64(f, &st);
  EXPECT_EQ(st.code, 3);
  ffi_zembo_ffi_future_free_u64(f);
}

}  // namespace
}  // namespace zembo_ffi
