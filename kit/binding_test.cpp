/*
 * Exercises the binding layer against a fake core library. It covers converters that read encoded
 * buffers, lossy UTF-8 decoding, the odd-handle map, and the translation of call status codes into
 * BindingInternalError. It also covers ZemboError descriptions and ZemboConnection operations that
 * go through the core. Two counters exported by the fake core let the tests check that every
 * handle clone is consumed and that a destroyed coroutine frame drops its pending operation.
 * internalCase turns a thrown BindingInternalError into its Case, so table rows can compare error
 * kinds directly.
 */
#include "kit/internal/binding.h"
#include "kit/testing/progress_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

// Number of connection references the fake core still holds: OperationsThroughTheCore expects 1
// while its instance lives and 0 after releasing it.
extern "C" int64_t zembo_fake_core_live_refs(void);
// Number of operations the fake core keeps suspended for the "hang" key; the frame-destruction
// test waits for 1 and expects 0 once the frame is gone.
extern "C" int64_t zembo_fake_core_live_hangs(void);

namespace zembo_kit {
namespace {

using Case = BindingInternalError::Case;

// Copies the bytes into a buffer made by the core, so converters receive them in the same form as
// a result returned from an export; the size is narrowed to int32, which the short inputs here
// fit.
CoreBuffer core(std::vector<uint8_t> bytes) {
  CoreCallStatus st{0, {0, 0, nullptr}};
  return ffi_zembo_ffi_buffer_from_bytes(BorrowedBytes{static_cast<int32_t>(bytes.size()), bytes.data()}, &st);
}

// Runs f and yields the Case of the BindingInternalError it throws; other exception types pass
// through to gtest, and a normal return records a failure.
template <class F>
Case internalCase(F f) {
  try {
    f();
  } catch (const BindingInternalError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no BindingInternalError";
  return Case::unexpectedNullPointer;
}

TEST(Binding, ReadersOfEncodedValues) {
  // Tag byte 0 is an absent option; tag 1 is followed by a four-byte length, here 0, giving an
  // empty but present string.
  EXPECT_EQ(FfiConverterOptionString::lift(core({0})), std::nullopt);
  EXPECT_EQ(FfiConverterOptionString::lift(core({1, 0, 0, 0, 0})), std::optional<std::string>(""));
  // Only tags 0 and 1 are valid, so 2 is refused.
  EXPECT_EQ(internalCase([] { FfiConverterOptionString::lift(core({2})); }), Case::unexpectedOptionalTag);
  // A count of 1 (0,0,0,1) announces one string of length 5 (0,0,0,5), but only "abc" remains, so
  // the reader runs past the end.
  EXPECT_EQ(internalCase([] { FfiConverterSequenceString::lift(core({0, 0, 0, 1, 0, 0, 0, 5, 'a', 'b', 'c'})); }),
            Case::bufferOverflow);
  // A four-byte zero length and an eight-byte number make a whole record; the trailing 9 is one
  // byte too many, which is reported as incompleteData rather than ignored.
  EXPECT_EQ(internalCase([] { FfiConverterTypeShareLink::lift(core({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9})); }),
            Case::incompleteData);
  // An empty buffer with a null data pointer lifts to the empty string.
  EXPECT_EQ(FfiConverterString::lift(CoreBuffer{0, 0, nullptr}), "");
}

TEST(Binding, InvalidUtf8BecomesReplacementCharacters) {
  struct Row {
    std::vector<uint8_t> in;
    std::string out;
  };
  // U+FFFD is the three bytes EF BF BD; the first row shows that decoding resumes at the byte
  // after a bad one.
  std::vector<Row> rows = {
      {{'a', 0xff, 'b'}, "a\xEF\xBF\xBD" "b"},
      {{0xE2, 0x82}, "\xEF\xBF\xBD"},                          // truncated sequence: one replacement
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three faults
      {{0xC3, 0xA8}, "\xC3\xA8"},                              // valid stays
  };
  for (auto& r : rows) EXPECT_EQ(decodeUtf8Lossy(r.in), r.out);
}

TEST(Binding, HandleMapIssuesOddHandlesAndDetectsStaleOnes) {
  HandleMap<int> m;
  // Handles start at 1 and grow by 2, so each one is odd: 1 and 3 here, then 5 for the clone.
  EXPECT_EQ(m.insert(10), 1u);
  EXPECT_EQ(m.insert(20), 3u);
  EXPECT_EQ(m.clone(1), 5u);
  EXPECT_EQ(m.get(5), 10);
  // Removing handle 1 leaves its clone 5 pointing at the same value, while a second removal of 1
  // is reported as stale.
  EXPECT_EQ(m.remove(1), 10);
  EXPECT_EQ(m.get(5), 10);
  EXPECT_EQ(internalCase([&] { m.remove(1); }), Case::unexpectedStaleHandle);
}

TEST(Binding, CallStatusTranslation) {
  struct Row {
    int8_t code;
    std::vector<uint8_t> buffer;
    Case expected;
    std::string description;
  };
  // Code 2 takes its text from the error buffer, with a default when the buffer is empty; code 1
  // needs an error class that makeCoreCall was not given; any other nonzero code is unknown.
  std::vector<Row> rows = {
      {2, {}, Case::corePanic, "The core panicked without a message"},
      {2, {'b', 'o', 'o', 'm'}, Case::corePanic, "boom"},
      {1, {0, 0, 0, 3}, Case::unexpectedCoreCallError, "CALL_ERROR but no errorClass specified"},
      {7, {}, Case::unexpectedCoreCallStatusCode, "Unexpected CoreCallStatus code"},
  };
  for (auto& r : rows) {
    try {
      // The lambda plays the export: it fills the status and returns 0, and makeCoreCall must
      // throw instead of returning that value.
      makeCoreCall([&](CoreCallStatus* s) {
        s->code = r.code;
        s->errorBuf = r.buffer.empty() ? CoreBuffer{0, 0, nullptr} : core(r.buffer);
        return 0;
      });
      ADD_FAILURE() << "no error for code " << int(r.code);
    } catch (const BindingInternalError& e) {
      EXPECT_EQ(e.kind(), r.expected);
      EXPECT_EQ(e.description(), r.description);
    }
  }
}

TEST(Binding, ZemboErrorDescriptions) {
  struct Row {
    ZemboError error;
    std::string description;
  };
  // Descriptions escape quotes, newline, apostrophe, backslash, tab, carriage return and NUL (as
  // \0), while non-ASCII characters pass through unchanged.
  std::vector<Row> rows = {
      {ZemboError::Connect("connection failed: timed out"),
       "ZemboKit.ZemboError.Connect(message: \"connection failed: timed out\")"},
      {ZemboError::Server("server error 401: invalid credentials"),
       "ZemboKit.ZemboError.Server(message: \"server error 401: invalid credentials\")"},
      {ZemboError::Other("say \"hi\"\nit's a\\b\t\r"),
       "ZemboKit.ZemboError.Other(message: \"say \\\"hi\\\"\\nit\\'s a\\\\b\\t\\r\")"},
      {ZemboError::Other(std::string("nul\0x", 5)), "ZemboKit.ZemboError.Other(message: \"nul\\0x\")"},
      {ZemboError::Other("più"), "ZemboKit.ZemboError.Other(message: \"più\")"},
  };
  for (auto& r : rows) EXPECT_EQ(r.error.description(), r.description);
  // Links with the same url but different expiry times compare unequal.
  EXPECT_NE(ShareLink({"u", 1}), ShareLink({"u", 2}));
}

using Recorder = testing::ProgressRecorder;

TEST(Binding, OperationsThroughTheCore) {
  auto c = syncWait(ZemboConnection::connect("localhost:7443", "x"));
  EXPECT_EQ(c->identity(), std::optional<std::string>("x"));
  EXPECT_EQ(c->grantedToken(), std::optional<std::string>(""));
  EXPECT_EQ(c->homeBucket(), std::nullopt);
  EXPECT_TRUE(c->isAdmin());
  EXPECT_FALSE(c->isClosed());
  // The fake core answers stat with the key's length as size, so "abcd" gives 4; the concurrency
  // test below relies on this.
  EXPECT_EQ(syncWait(c->stat("abcd")), (ObjectStat{4, -5, "wal"}));
  EXPECT_EQ(syncWait(c->list("")), std::vector<std::string>{});
  // The second name carries an invalid byte from the core, which reaches the caller as a
  // replacement character.
  EXPECT_EQ(syncWait(c->list("p/")), (std::vector<std::string>{"p/a", "p/\xEF\xBF\xBD" "b"}));
  // Every call cloned the handle and the core consumed the clone: one reference per instance.
  EXPECT_EQ(zembo_fake_core_live_refs(), 1);

  struct Row {
    std::string key;
    Case expected;
  };
  // These keys make the fake core return a malformed record: an unknown enum tag, or a record with
  // a byte left over.
  for (const Row& r : std::vector<Row>{{"bad-case", Case::unexpectedEnumCase}, {"extra-byte", Case::incompleteData}}) {
    EXPECT_EQ(internalCase([&] { syncWait(c->stat(r.key)); }), r.expected) << r.key;
  }
  try {
    // A panic in the core surfaces as BindingInternalError carrying the core's message, not as
    // ZemboError.
    syncWait(c->stat("panic"));
    ADD_FAILURE();
  } catch (const BindingInternalError& e) {
    EXPECT_EQ(e.description(), "fake core fault");
  }
  try {
    syncWait(c->stat("quote"));
    ADD_FAILURE();
  } catch (const ZemboError& e) {
    EXPECT_EQ(e.kind(), ZemboError::Case::Server);
    EXPECT_EQ(e.description(), "ZemboKit.ZemboError.Server(message: \"server error 500: say \\\"hi\\\"\\n\")");
  }
  try {
    syncWait(ZemboConnection::connect("localhost:7443", "bad"));
    ADD_FAILURE();
  } catch (const ZemboError& e) {
    EXPECT_EQ(e.message(), "server error 401: invalid credentials");
  }
  // Dropping the last owner frees the core object, so the fake core holds no references
  // afterwards.
  c.reset();
  EXPECT_EQ(zembo_fake_core_live_refs(), 0);
}

// Each call's answer comes from a thread of "the core", which wakes the blocked caller in parallel
// with the pool: calls from several threads at once each end with their own value, none hangs, and
// no waiter is touched after its call returned (the sanitizer builds see to that).
TEST(Binding, ConcurrentBlockingCallsEachGetTheirOwnAnswer) {
  auto c = syncWait(ZemboConnection::connect("localhost:7443", "x"));
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Key lengths cycle through 1..37 so that concurrent calls expect different sizes; for
        // example, t=1 and i=5 give (200+5)%37+1 = 21 characters.
        const std::string key(static_cast<std::size_t>(1 + (t * 200 + i) % 37), 'k');
        if (syncWait(c->stat(key)).size != key.size()) ++wrong;
      }
    });
  }
  for (auto& th : callers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // A continuation still registered after every call returned would mean some waiter was never
  // released.
  EXPECT_EQ(pendingContinuationCount(), 0u);
}

TEST(Binding, ProgressArrivesOffTheCallingThreadAndEachTransferGetsItsOwnHandle) {
  auto c = syncWait(ZemboConnection::connect("localhost:7443", "p"));
  auto rec = std::make_shared<Recorder>();
  // Each transfer reports (1,2) and then (2,2), so the two transfers together give the four
  // reports checked below.
  EXPECT_EQ(syncWait(c->putFile("/tmp/x", "k", rec)), (PutSummary{2, 2, 1, 1, "cached"}));
  EXPECT_EQ(syncWait(c->getFile("k", "/tmp/y", rec)), 2u);
  EXPECT_EQ(rec->reports, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 2}, {1, 2}, {2, 2}}));
  // The recorder saw only other threads, so no report arrived on the thread that waited.
  EXPECT_EQ(rec->threads.count(std::this_thread::get_id()), 0u);
  // No progress object: the transfer still runs and reports nowhere.
  EXPECT_EQ(syncWait(c->putFile("/tmp/x", "k", nullptr)), (PutSummary{2, 2, 1, 1, "cached"}));
  EXPECT_EQ(syncWait(c->getFile("k", "/tmp/y", nullptr)), 2u);
  // The core freed every handle when the transfers ended.
  EXPECT_EQ(FfiConverterTypeTransferProgress::handleMap().count(), 0u);
  // Each lowering registers the same object under a fresh handle, so two lowerings give two
  // distinct odd handles.
  uint64_t h1 = FfiConverterTypeTransferProgress::lower(rec);
  uint64_t h2 = FfiConverterTypeTransferProgress::lower(rec);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(h1 % 2, 1u);
  // The vtable entries are called directly, as the core would call them.
  const auto* table = FfiConverterTypeTransferProgress::vtable();
  table->free(h1);
  CoreCallStatus st{0, {0, 0, nullptr}};
  table->onProgress(h2, 5, 5, nullptr, &st);
  EXPECT_EQ(st.code, 0);
  table->free(h2);
  // A call on a freed handle reports code 2 with the case name as text instead of throwing through
  // the C boundary.
  table->onProgress(h2, 6, 6, nullptr, &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(FfiConverterString::lift(st.errorBuf), "unexpectedStaleHandle");
  ::testing::internal::CaptureStdout();
  // free takes no status, so a double free can only be reported by writing text that names
  // TransferProgress.
  table->free(h2);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("TransferProgress"), std::string::npos);
}

// A coroutine that starts at once and is destroyed by its owner, never resumed to its end.
struct Owned {
  // initial_suspend is suspend_never, so the body runs at once up to its first co_await;
  // final_suspend is suspend_always, so the frame outlives the body until its owner destroys it.
  struct promise_type {
    Owned get_return_object() { return Owned{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> h;
};

Owned statAndForget(std::shared_ptr<ZemboConnection> c, std::string key) { (void)co_await c->stat(std::move(key)); }

TEST(Binding, AFrameDestroyedWhileWaitingFreesItsFutureAndIsNeverResumed) {
  auto c = syncWait(ZemboConnection::connect("localhost:7443", "h"));
  // Later checks compare against this count because the suspended call adds one continuation.
  const std::size_t pendingBefore = pendingContinuationCount();
  Owned op = statAndForget(c, "hang");
  // Waits until the call is suspended in its poll: the operation exists in the core and its
  // continuation is registered.
  for (int i = 0; i < 5000 && (zembo_fake_core_live_hangs() != 1 || pendingContinuationCount() == pendingBefore); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(zembo_fake_core_live_hangs(), 1);
  // Destroying the suspended frame destroys the awaited task and, with it, the core future.
  op.h.destroy();
  // The future was freed with the frame: the core dropped the operation and called the withdrawn
  // continuation back, which resumed nothing.
  EXPECT_EQ(zembo_fake_core_live_hangs(), 0);
  // The core's callback for the withdrawn continuation may arrive a little later, so the count is
  // polled back to its earlier value.
  for (int i = 0; i < 5000 && pendingContinuationCount() != pendingBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pendingContinuationCount(), pendingBefore);
  // The connection is still usable.
  EXPECT_EQ(syncWait(c->stat("ab")), (ObjectStat{2, -5, "wal"}));
}

TEST(BindingDeathTest, ContractFaultsStopTheProcess) {
  // The binding's pool threads make fork-only death tests unreliable; "threadsafe" re-executes the
  // test binary in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* mode;
    const char* text;
  };
  for (const Row& r : std::vector<Row>{
           {"version31", "ZemboKit/ZemboFFI.generated:[0-9]+: Fatal error: .*contract version mismatch"},
           {"checksum", "ZemboKit/ZemboFFI.generated:[0-9]+: Fatal error: .*API checksum mismatch"},
           {"cancelled", "ZemboKit/ZemboFFI.generated:[0-9]+: Fatal error: Cancellation not supported yet"},
       }) {
    // setenv runs inside the child, so each fault mode affects only the process that is expected
    // to die.
    EXPECT_DEATH(
        {
          setenv("ZEMBO_FAKE_CORE", r.mode, 1);
          syncWait(ZemboConnection::connect("localhost:7443", "x"));
        },
        r.text)
        << r.mode;
  }
}

}  // namespace
}  // namespace zembo_kit
