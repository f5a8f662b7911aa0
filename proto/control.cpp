#include "proto/control.h"

#include <utility>

#include "proto/net.h"

namespace zembo_proto {

using zembo_core::Err;
using zembo_core::Result;

namespace {

// Closes the connection when destroyed while armed: an exchange that leaves between writing its
// request and reading the end of its answer would otherwise leave that answer on the stream.
class StepGuard {
 public:
  explicit StepGuard(Transport& t) : t_(t) {}
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;
  ~StepGuard() {
    if (armed_) t_.close(CONTROL_OUT_OF_STEP_CODE, CONTROL_OUT_OF_STEP_REASON);
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  Transport& t_;
  bool armed_ = false;
};

}  // namespace

ControlChannel::ControlChannel(BiStream stream, Transport& transport)
    : stream_(std::move(stream)), transport_(transport) {}

Task<Result<Message, ClientError>> ControlChannel::call(Message request) {
  auto stream = co_await stream_.lock();
  if (transport_.is_closed()) {
    co_return Err{ClientError::from_net(
        NetError::from_stream(StreamError{StreamError::Kind::ConnectionLost, 0, transport_.peer_close_text()}))};
  }
  // Declared after the lock guard, so it closes the connection before the next waiter gets the lock.
  StepGuard guard(transport_);
  guard.arm();
  auto sent = co_await send_message(*stream->send, request);
  if (!sent) {
    // A frame too large to send is refused before its first byte; the stream is still in step.
    if (sent.error().kind == NetError::Kind::Wire) guard.disarm();
    co_return Err{ClientError::from_net(std::move(sent).error())};
  }
  auto answer = co_await recv_message(*stream->recv);
  if (!answer) {
    // A frame that was read whole but does not decode leaves the stream at the next frame's start.
    if (answer.error().kind == NetError::Kind::Frame) guard.disarm();
    co_return Err{ClientError::from_net(std::move(answer).error())};
  }
  if (!answer.value()) co_return Err{ClientError::from_net(NetError::stream_closed())};
  guard.disarm();
  Message m = std::move(*answer.value());
  if (auto* e = std::get_if<Error>(&m)) co_return Err{ClientError::server_error(e->code, std::move(e->message))};
  co_return m;
}

}  // namespace zembo_proto
