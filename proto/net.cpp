#include "proto/net.h"

#include <array>
#include <vector>

namespace zembo_proto {

using zembo_core::Err;

std::string NetError::to_string() const {
  switch (kind) {
    case Kind::Wire: return "wire error: " + wire.to_string();
    case Kind::Frame: return "frame error: " + frame.to_string();
    case Kind::StreamClosed: return "stream closed";
    case Kind::Io: return "i/o: " + io;
  }
  return "i/o: " + io;
}

namespace {

Task<NetResult<void>> send_body(SendStream& stream, std::vector<uint8_t> body) {
  if (body.size() > FRAME_LIMIT) co_return Err{NetError::from_wire(WireError::too_large(body.size()))};
  const auto n = static_cast<uint32_t>(body.size());
  std::array<uint8_t, 4> prefix{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 24)};
  if (auto r = co_await stream.write_all(prefix); !r) co_return Err{NetError::from_stream(r.error())};
  if (auto r = co_await stream.write_all(body); !r) co_return Err{NetError::from_stream(r.error())};
  co_return NetResult<void>{};
}

}  // namespace

Task<NetResult<void>> send_message(SendStream& stream, const Message& message) {
  return send_body(stream, encode_frame(message));
}

Task<NetResult<std::optional<Message>>> recv_message(RecvStream& stream) {
  std::array<uint8_t, 4> prefix{};
  if (auto r = co_await stream.read_exact(prefix); !r) {
    const StreamError& e = r.error();
    if (e.kind == StreamError::Kind::FinishedEarly && e.value == 0) co_return std::optional<Message>{};
    co_return Err{NetError::from_stream(e)};
  }
  const uint64_t n = uint64_t{prefix[0]} | uint64_t{prefix[1]} << 8 | uint64_t{prefix[2]} << 16 |
                     uint64_t{prefix[3]} << 24;
  if (n > FRAME_LIMIT) co_return Err{NetError::from_wire(WireError::too_large(n))};
  std::vector<uint8_t> body(n);
  if (n > 0) {
    if (auto r = co_await stream.read_exact(body); !r) co_return Err{NetError::from_stream(r.error())};
  }
  auto m = decode_frame(body);
  if (!m) co_return Err{NetError::from_frame(std::move(m).error())};
  co_return std::optional<Message>(std::move(m).value());
}

}  // namespace zembo_proto
