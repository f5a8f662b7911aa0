#include "proto/net.h"

#include <gtest/gtest.h>

#include <thread>

#include "async/memory_stream.h"

namespace zembo_proto {
namespace {

std::vector<uint8_t> le32(uint32_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

// Writes raw bytes and optionally finishes, as a peer that does not follow the framing would.
void write_raw(SendStream& s, std::vector<uint8_t> bytes, bool finish) {
  ASSERT_TRUE(block_on(s.write_all(bytes)).ok());
  if (finish) {
    ASSERT_TRUE(block_on(s.finish()).ok());
  }
}

// An AdminReply whose frame body is exactly `body_len` bytes: version, index, 4-byte count, text.
AdminReply reply_with_body(size_t body_len) { return AdminReply{std::string(body_len - 6, 'j')}; }

std::string recv_error(RecvStream& r) {
  auto got = block_on(recv_message(r));
  if (got.ok()) return got->has_value() ? "message " + debug_string(**got) : "clean end";
  return got.error().to_string();
}

TEST(Net, MessagesRoundTripAndACleanEndGivesNothing) {
  auto pipe = make_memory_pipe();
  std::vector<Message> msgs = {Ack{DurabilityClass::Wal}, List{"home/", "c"}, Error{500, "boom"}};
  for (const auto& m : msgs) ASSERT_TRUE(block_on(send_message(*pipe.send, m)).ok());
  ASSERT_TRUE(block_on(pipe.send->finish()).ok());
  for (const auto& m : msgs) {
    auto got = block_on(recv_message(*pipe.recv));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, m);
  }
  auto end = block_on(recv_message(*pipe.recv));
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(Net, FrameIsLittleEndianLengthThenBody) {
  auto pipe = make_memory_pipe();
  ASSERT_TRUE(block_on(send_message(*pipe.send, Ack{DurabilityClass::Wal})).ok());
  std::vector<uint8_t> raw(7);
  ASSERT_TRUE(block_on(pipe.recv->read_exact(raw)).ok());
  EXPECT_EQ(raw, (std::vector<uint8_t>{3, 0, 0, 0, 0x00, 0x06, 0x02}));
}

TEST(Net, ReceiveFaults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    bool finish;
    std::optional<uint64_t> reset;
    std::string want;
  } cases[] = {
      {"end inside the length", {0x05, 0x00}, true, std::nullopt, "i/o: stream finished early (2 bytes read)"},
      {"end inside the body", {0x0A, 0, 0, 0, 0x00, 0x06, 0x02}, true, std::nullopt,
       "i/o: stream finished early (3 bytes read)"},
      {"reset before a frame", {}, false, 9, "i/o: stream reset by peer: error 9"},
      {"reset inside the body", {0x0A, 0, 0, 0, 0x00}, false, 5, "i/o: stream reset by peer: error 5"},
      {"empty frame", {0, 0, 0, 0}, true, std::nullopt, "frame error: empty frame"},
      {"version 1", {1, 0, 0, 0, 0x01}, true, std::nullopt, "frame error: unsupported protocol version 1"},
      {"version byte only", {1, 0, 0, 0, 0x00}, true, std::nullopt,
       "frame error: malformed frame body: Hit the end of buffer, expected more data"},
      {"bad option tag", {4, 0, 0, 0, 0x00, 0x0D, 0x00, 0x02}, true, std::nullopt,
       "frame error: malformed frame body: Found an Option discriminant that wasn't 0 or 1"},
      {"over the limit", le32(16777217), false, std::nullopt, "wire error: declared length 16777217 exceeds limit"},
      {"u32 max", le32(UINT32_MAX), false, std::nullopt, "wire error: declared length 4294967295 exceeds limit"},
      {"trailing bytes", {5, 0, 0, 0, 0x00, 0x06, 0x02, 0xFF, 0xFF}, true, std::nullopt, "message Ack { class: Wal }"},
  };
  for (const auto& c : cases) {
    auto pipe = make_memory_pipe();
    write_raw(*pipe.send, c.raw, c.finish);
    if (c.reset) pipe.send->reset(*c.reset);
    EXPECT_EQ(recv_error(*pipe.recv), c.want) << c.name;
  }
}

// The body is read in growing pieces; an end inside a later piece counts every byte that arrived.
TEST(Net, EndInsideALargeBodyCountsAcrossPieces) {
  auto pipe = make_memory_pipe();
  std::vector<uint8_t> raw = le32(1000000);
  raw.resize(4 + 300000, 0x41);
  write_raw(*pipe.send, raw, true);
  EXPECT_EQ(recv_error(*pipe.recv), "i/o: stream finished early (300000 bytes read)");
}

// A caller may bound a frame below the protocol's limit (a server reading a Hello before any
// credential is checked): a longer declared length is refused before any of the body is read.
TEST(Net, CallerLimitRefusesLongerFrames) {
  const Message m = AdminReply{std::string(100, 'j')};
  const auto body = encode_frame(m);
  const uint64_t n = body.size();
  for (uint64_t limit : {n + 1, n, n - 1}) {
    SCOPED_TRACE(limit);
    auto pipe = make_memory_pipe();
    auto raw = le32(static_cast<uint32_t>(n));
    raw.insert(raw.end(), body.begin(), body.end());
    write_raw(*pipe.send, raw, true);
    auto got = block_on(recv_message(*pipe.recv, limit));
    if (n <= limit) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(**got, m);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), "wire error: declared length " + std::to_string(n) + " exceeds limit");
    }
  }
}

TEST(Net, OversizedLengthLeavesTheBodyUnread) {
  auto pipe = make_memory_pipe();
  auto raw = le32(16777217);
  raw.insert(raw.end(), {1, 2, 3});
  write_raw(*pipe.send, raw, true);
  EXPECT_EQ(recv_error(*pipe.recv), "wire error: declared length 16777217 exceeds limit");
  std::vector<uint8_t> rest(3);
  ASSERT_TRUE(block_on(pipe.recv->read_exact(rest)).ok());
  EXPECT_EQ(rest, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Net, FrameLimitIsExactlySixteenMebibytes) {
  ASSERT_EQ(encode_frame(reply_with_body(FRAME_LIMIT)).size(), FRAME_LIMIT);
  {
    auto pipe = make_memory_pipe();
    std::thread sender([&] {
      EXPECT_TRUE(block_on(send_message(*pipe.send, reply_with_body(FRAME_LIMIT))).ok());
      EXPECT_TRUE(block_on(pipe.send->finish()).ok());
    });
    auto got = block_on(recv_message(*pipe.recv));
    sender.join();
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::get<AdminReply>(**got).json.size(), FRAME_LIMIT - 6);
  }
  {
    // One byte more is refused before anything is written: the peer sees a clean end, no frame.
    auto pipe = make_memory_pipe();
    auto sent = block_on(send_message(*pipe.send, reply_with_body(FRAME_LIMIT + 1)));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(), "wire error: declared length 16777217 exceeds limit");
    ASSERT_TRUE(block_on(pipe.send->finish()).ok());
    EXPECT_EQ(recv_error(*pipe.recv), "clean end");
  }
}

TEST(Net, SendFailureCarriesTheStreamText) {
  auto pipe = make_memory_pipe();
  pipe.recv->stop(7);
  auto sent = block_on(send_message(*pipe.send, Ack{}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), "i/o: sending stopped by peer: error 7");

  auto closed = make_memory_pipe();
  ASSERT_TRUE(block_on(closed.send->finish()).ok());
  auto again = block_on(send_message(*closed.send, Ack{}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "i/o: closed stream");
}

TEST(Net, MessageNeedNotOutliveTheCall) {
  auto pipe = make_memory_pipe();
  Task<NetResult<void>> t = send_message(*pipe.send, Message{Error{1, std::string(1000, 'e')}});
  // the temporary message is gone; the task still sends what it was at the call
  ASSERT_TRUE(block_on(std::move(t)).ok());
  auto got = block_on(recv_message(*pipe.recv));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(std::get<Error>(**got).message, std::string(1000, 'e'));
}

TEST(Net, SmallWindowCarriesManyFramesBetweenThreads) {
  auto pipe = make_memory_pipe(7);
  const int count = 200;
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(block_on(send_message(*pipe.send, Error{static_cast<uint16_t>(i), std::string(i, 'x')})).ok());
    }
    ASSERT_TRUE(block_on(pipe.send->finish()).ok());
  });
  for (int i = 0; i < count; ++i) {
    auto got = block_on(recv_message(*pipe.recv));
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(**got, Message(Error{static_cast<uint16_t>(i), std::string(i, 'x')}));
  }
  auto end = block_on(recv_message(*pipe.recv));
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  sender.join();
}

TEST(NetError, Texts) {
  EXPECT_EQ(NetError::from_wire(WireError::truncated()).to_string(), "wire error: truncated header");
  EXPECT_EQ(NetError::from_frame(FrameError::empty()).to_string(), "frame error: empty frame");
  EXPECT_EQ(NetError::stream_closed().to_string(), "stream closed");
  EXPECT_EQ(NetError::from_stream(StreamError{StreamError::Kind::ConnectionLost}).to_string(), "i/o: connection lost");
  EXPECT_EQ(NetError::from_io("0-RTT rejected").to_string(), "i/o: 0-RTT rejected");
}

}  // namespace
}  // namespace zembo_proto
