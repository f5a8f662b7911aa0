#include "proto/net.h"

#include <algorithm>
#include <array>
#include <span>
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

// The first piece of a frame body read at once; later pieces are as large as what has arrived.
constexpr std::size_t kFirstPiece = 64 * 1024;

Task<NetResult<void>> send_body(SendStream& stream, std::vector<uint8_t> body) {
  if (body.size() > FRAME_LIMIT) co_return Err{NetError::from_wire(WireError::too_large(body.size()))};
  const auto n = static_cast<uint32_t>(body.size());
  // One write of the whole frame: written as length and body, a request posted from another thread
  // could leave as two packets, its length alone in the first.
  std::vector<uint8_t> frame;
  frame.reserve(4 + body.size());
  frame.insert(frame.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 24)});
  frame.insert(frame.end(), body.begin(), body.end());
  if (auto r = co_await stream.write_owned(std::move(frame)); !r) co_return Err{NetError::from_stream(r.error())};
  co_return NetResult<void>{};
}

}  // namespace

Task<NetResult<void>> send_message(SendStream& stream, const Message& message) {
  return send_body(stream, encode_frame(message));
}

Task<NetResult<std::optional<Message>>> recv_message(RecvStream& stream, uint64_t limit) {
  std::array<uint8_t, 4> prefix{};
  if (auto r = co_await stream.read_exact(prefix); !r) {
    const StreamError& e = r.error();
    if (e.kind == StreamError::Kind::FinishedEarly && e.value == 0) co_return std::optional<Message>{};
    co_return Err{NetError::from_stream(e)};
  }
  const uint64_t n = uint64_t{prefix[0]} | uint64_t{prefix[1]} << 8 | uint64_t{prefix[2]} << 16 |
                     uint64_t{prefix[3]} << 24;
  if (n > std::min<uint64_t>(limit, FRAME_LIMIT)) co_return Err{NetError::from_wire(WireError::too_large(n))};
  // Read in pieces that double with what has arrived: a peer that declares 16 MiB and sends nothing
  // costs one small piece, and a real body is copied only a few times as its buffer grows.
  std::vector<uint8_t> body;
  while (body.size() < n) {
    const std::size_t at = body.size();
    const std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(n - at, std::max(at, kFirstPiece)));
    body.resize(at + piece);
    if (auto r = co_await stream.read_exact(std::span<uint8_t>(body).subspan(at, piece)); !r) {
      StreamError e = r.error();
      // Counted over the whole body, as one read of it would have.
      if (e.kind == StreamError::Kind::FinishedEarly) e.value += at;
      co_return Err{NetError::from_stream(e)};
    }
  }
  auto m = decode_frame(body);
  if (!m) co_return Err{NetError::from_frame(std::move(m).error())};
  co_return std::optional<Message>(std::move(m).value());
}

}  // namespace zembo_proto
