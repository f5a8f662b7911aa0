/*
 * Runs ControlChannel exchanges against a FakePeer that answers each control request with a script
 * of messages, raw bytes, waits and stream finishes. The tests check that concurrent calls each
 * get their own answer in call order, which answers leave the connection open and which close it
 * with the out-of-step code, and that a task dropped in the middle of an exchange closes the
 * connection while one dropped in the lock queue does not. Tasks are polled by hand, and
 * await_requests sleeps until the peer has seen a request, because the client side gives no other
 * sign that bytes were written.
 */
#include "proto/control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proto/requests.h"
#include "proto/testing/fake_peer.h"

namespace zembo_proto {
namespace {

using testing::FakePeer;
using testing::Script;

std::vector<uint8_t> bytes_of(std::initializer_list<uint8_t> b) { return b; }

// Waits until the peer has received n control requests (the client side has no other signal).
void await_requests(const FakePeer& peer, std::size_t n) {
  while (peer.requests().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ControlChannel, TwoStatsStartedTogetherEachGetTheirOwnAnswerInOrder) {
  FakePeer peer;
  peer.put_object("a", std::vector<uint8_t>(1));
  peer.put_object("b", std::vector<uint8_t>(2));
  // The first answer is held back until both requests have been started, so the second one waits
  // for the lock while the first exchange is open.
  auto gate = std::make_shared<Completion>();
  // held is a copy inside the mutable lambda, so only the first request gets this script;
  // returning nullopt lets the peer answer later requests itself, which is why the second stat
  // reports b's stored size of 2.
  peer.on_control = [&, held = false](const Message&) mutable -> std::optional<Script> {
    if (held) return std::nullopt;
    held = true;
    return Script{testing::wait(gate), testing::send(StatOk{1, 0, DurabilityClass::Cached})};
  };
  auto first = stat(peer.control(), "a");
  auto second = stat(peer.control(), "b");
  // One poll each starts the first exchange and leaves the second queued on the lock; neither can
  // finish while the gate is closed.
  ASSERT_FALSE(first.poll(Waker()));
  ASSERT_FALSE(second.poll(Waker()));
  // Opening the gate only after the first request has arrived means the held answer is released
  // after that request was sent.
  await_requests(peer, 1);
  gate->complete();
  testing::drive_all(first, second);
  auto a = first.take();
  auto b = second.take();
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(a->size, 1u);
  EXPECT_EQ(b->size, 2u);
  // The peer received the requests in the order of the calls, each only once.
  EXPECT_EQ(peer.requests(), (std::vector<Message>{Stat{"a"}, Stat{"b"}}));
}

// How one exchange ends for each kind of answer the server may give, and whether the connection is
// closed because the stream may have fallen out of step.
struct AnswerCase {
  const char* name;
  Script answer;
  std::string text;
  bool closes;
};

// A frame's length prefix is four bytes, least significant first; 9 gives 09 00 00 00.
std::vector<uint8_t> frame_prefix(uint32_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

// Cases that stop at a frame boundary (an Error answer, a whole frame that fails to decode, an
// empty frame) keep the connection open. Those that end inside the length or the body, or declare
// a body too long to read, close it with the out-of-step code.
TEST(ControlChannel, AnswersAndTheStateTheyLeave) {
  const std::vector<AnswerCase> cases = {
      {"error answer", {testing::send(Error{404, "x"})}, "server error 404: x", false},
      {"frame that does not decode", {testing::raw(frame_prefix(1)), testing::raw(bytes_of({7}))},
       "frame error: unsupported protocol version 7", false},
      {"empty frame", {testing::raw(frame_prefix(0))}, "frame error: empty frame", false},
      {"stream finished inside the length", {testing::raw(bytes_of({5, 0})), testing::finish()},
       "i/o: stream finished early (2 bytes read)", true},
      {"stream finished inside the body", {testing::raw(frame_prefix(9)), testing::raw(bytes_of({0, 1})), testing::finish()},
       "i/o: stream finished early (2 bytes read)", true},
      {"oversized frame", {testing::raw(frame_prefix(16777217))}, "wire error: declared length 16777217 exceeds limit",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    peer.put_object("k", std::vector<uint8_t>(3));
    // Only the first request gets the case's script; the follow-up stat is answered by the peer
    // from the stored object.
    peer.on_control = [&, first = true](const Message&) mutable -> std::optional<Script> {
      if (!first) return std::nullopt;
      first = false;
      return c.answer;
    };
    auto r = block_on(peer.control().call(Stat{"k"}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(peer.transport().is_closed(), c.closes);
    // After a close the follow-up fails at once without reaching the stream; otherwise it gets the
    // real answer for k, which shows the stream is still in step.
    auto next = block_on(stat(peer.control(), "k"));
    if (c.closes) {
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error().to_string(), "i/o: connection lost");
      EXPECT_EQ(peer.requests().size(), 1u);  // nothing more was sent on the broken stream
      auto reason = peer.transport().close_reason();
      ASSERT_TRUE(reason.has_value());
      // The first element of the close reason is the application error code.
      EXPECT_EQ(reason->first, CONTROL_OUT_OF_STEP_CODE);
    } else {
      ASSERT_TRUE(next.ok()) << next.error().to_string();
      EXPECT_EQ(next->size, 3u);
    }
  }
}

// The answer held back by the gate arrives only after the close, so the next call must not read it
// as its own and fails with connection lost.
TEST(ControlChannel, AbandonedExchangeClosesTheConnectionSoItsAnswerIsNeverTakenByAnother) {
  FakePeer peer;
  peer.put_object("old", std::vector<uint8_t>(1));
  peer.put_object("new", std::vector<uint8_t>(2));
  auto gate = std::make_shared<Completion>();
  peer.on_control = [&, first = true](const Message&) mutable -> std::optional<Script> {
    if (!first) return std::nullopt;
    first = false;
    return Script{testing::wait(gate), testing::send(StatOk{1, 0, DurabilityClass::Cached})};
  };
  {
    auto abandoned = stat(peer.control(), "old");
    ASSERT_FALSE(abandoned.poll(Waker()));
    await_requests(peer, 1);
  }  // destroyed between its request and its answer
  // Destroying the task after its request was sent ran StepGuard's destructor while it was still
  // armed, closing the connection before the gate opened.
  EXPECT_TRUE(peer.transport().is_closed());
  gate->complete();  // the old answer now arrives on the stream
  auto later = block_on(stat(peer.control(), "new"));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(), "i/o: connection lost");
}

// A task destroyed while still queued on the lock has written nothing, so the stream stays in
// step: the holder gets its answer, the connection stays open and a later call succeeds.
TEST(ControlChannel, AbandonedWhileWaitingForTheLockLeavesTheConnectionOpen) {
  FakePeer peer;
  peer.put_object("k", std::vector<uint8_t>(4));
  auto gate = std::make_shared<Completion>();
  peer.on_control = [&, first = true](const Message&) mutable -> std::optional<Script> {
    if (!first) return std::nullopt;
    first = false;
    return Script{testing::wait(gate), testing::send(StatOk{1, 0, DurabilityClass::Cached})};
  };
  auto holder = stat(peer.control(), "k");
  ASSERT_FALSE(holder.poll(Waker()));
  {
    auto waiter = stat(peer.control(), "k");
    ASSERT_FALSE(waiter.poll(Waker()));
  }  // never sent anything
  gate->complete();
  // Drives only the holder, because the waiter no longer exists.
  testing::drive_all(holder);
  EXPECT_TRUE(holder.take().ok());
  EXPECT_FALSE(peer.transport().is_closed());
  auto again = block_on(stat(peer.control(), "k"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size, 4u);
}

// A key of 16777220 bytes makes a request frame too large to send; the Wire error is raised before
// any byte is written, so the next stat works on the same connection.
TEST(ControlChannel, RequestTooLargeToSendIsRefusedWithoutBreakingTheStream) {
  FakePeer peer;
  peer.put_object("k", std::vector<uint8_t>(5));
  auto r = block_on(stat(peer.control(), std::string(16777220, 'x')));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ClientError::Kind::Net);
  EXPECT_EQ(r.error().net.kind, NetError::Kind::Wire);
  EXPECT_FALSE(peer.transport().is_closed());
  auto next = block_on(stat(peer.control(), "k"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->size, 5u);
}

}  // namespace
}  // namespace zembo_proto
