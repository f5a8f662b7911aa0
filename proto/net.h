// Moving one frame over a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "proto/frame.h"
#include "proto/message.h"
#include "async/stream.h"
#include "async/task.h"
#include "proto/wire.h"

namespace zembo_proto {

struct NetError {
  enum class Kind { Wire, Frame, StreamClosed, Io };
  Kind kind = Kind::StreamClosed;
  WireError wire;    // Kind::Wire
  FrameError frame;  // Kind::Frame
  std::string io;    // Kind::Io: the stream error's own text, taken when it occurred

  static NetError from_wire(WireError e) { return {Kind::Wire, e, {}, {}}; }
  static NetError from_frame(FrameError e) { return {Kind::Frame, {}, std::move(e), {}}; }
  static NetError stream_closed() { return {Kind::StreamClosed, {}, {}, {}}; }
  static NetError from_io(std::string text) { return {Kind::Io, {}, {}, std::move(text)}; }
  static NetError from_stream(const StreamError& e) { return from_io(e.to_string()); }

  // "wire error: <..>", "frame error: <..>", "stream closed", "i/o: <..>"
  std::string to_string() const;
  bool operator==(const NetError&) const = default;
};

template <class T>
using NetResult = zembo_core::Result<T, NetError>;

// Writes one frame: the 4-byte little-endian body length, then the body, as two complete writes.
// The message is encoded at the call, so it need not outlive it; the stream must outlive the task.
// A body above FRAME_LIMIT fails with Wire(TooLarge(length)) before anything is written. A write
// failure gives Io with the stream error's text, leaving whatever part of the frame was written.
Task<NetResult<void>> send_message(SendStream& stream, const Message& message);

// Reads one frame. Gives nothing when the stream ended cleanly before the first byte of a frame; an
// end inside the frame or any read error gives Io; a length above limit (at most FRAME_LIMIT) gives
// Wire(TooLarge(N)) before anything is allocated or read further; a body that does not decode gives
// Frame. The body's buffer grows as its bytes arrive, so a declared length costs memory only once the
// peer has sent about that much.
Task<NetResult<std::optional<Message>>> recv_message(RecvStream& stream, uint64_t limit = FRAME_LIMIT);

}  // namespace zembo_proto
