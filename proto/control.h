// The control channel of one connection: every request that is not a chunk transfer travels on the
// connection's one control stream as an exchange of one request frame and one answer frame. Answers
// are matched to requests only by their order, so exchanges run one at a time under a FIFO lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "async/async_sync.h"
#include "async/channel.h"
#include "proto/client_error.h"
#include "proto/message.h"
#include "async/task.h"

namespace zembo_proto {

// Application error code and reason with which a connection is closed when its control stream has
// fallen out of step (see ControlChannel::call).
inline constexpr uint64_t CONTROL_OUT_OF_STEP_CODE = 0x5a01;
inline constexpr std::string_view CONTROL_OUT_OF_STEP_REASON = "control stream out of step";

class ControlChannel {
 public:
  // stream is the connection's control stream, after the handshake; transport is the connection it
  // belongs to, which must outlive this object.
  ControlChannel(BiStream stream, Transport& transport);
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // One exchange: waits for the lock (waiters are served in the order they started waiting; no
  // thread blocks), sends request, receives one answer and releases the lock on every outcome.
  //  - an Error answer gives ServerError(code, message); any other message is the answer;
  //  - a send or receive failure gives Net with its NetError; a stream that ended before the answer
  //    gives Net(StreamClosed), "stream closed".
  //
  // Keeping the stream in step: once part of a request may be on the stream, the exchange either
  // reads its whole answer or closes the connection (CONTROL_OUT_OF_STEP_CODE), so that no later
  // exchange can ever take an earlier request's answer for its own. That happens when writing the
  // request fails part-way, when reading the answer fails (inside a frame, or with a declared length
  // above the frame limit, whose body then stays unread), when the stream ended before the answer
  // (the peer will never answer on it again, and closing tells callers through is_closed() to
  // reconnect) and when the calling task is destroyed in the middle of the exchange. A request that
  // is refused before any byte is written (too large to send) and an answer frame that was read
  // whole but does not decode leave the stream in step and the connection open.
  //
  // Once the connection is closed, a call fails at once without touching the stream, with "i/o: "
  // and the peer's close ("i/o: closed by peer: error 1: server busy") when the peer closed it, and
  // with "i/o: connection lost" otherwise.
  Task<zembo_core::Result<Message, ClientError>> call(Message request);

  Transport& transport() { return transport_; }

 private:
  AsyncMutex<BiStream> stream_;
  Transport& transport_;
};

}  // namespace zembo_proto
