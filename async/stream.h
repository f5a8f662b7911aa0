// The byte-stream halves that frames travel on. The QUIC endpoint implements them over QUIC streams;
// memory_stream.h implements them in memory for tests of the layers above.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "async/task.h"

namespace zembo_proto {

// A failure of one stream operation, with the transport's text for it.
struct StreamError {
  enum class Kind {
    FinishedEarly,    // the stream ended before all expected bytes arrived; value = bytes read
    Reset,            // the peer reset the stream; value = its application error code
    Stopped,          // the peer asked us to stop sending; value = its application error code
    ConnectionLost,   // the connection is gone; reason says why when the peer closed it
    ClosedStream,     // the stream was already closed on this side
    ZeroRttRejected,  // data of an early attempt was rejected
  };
  StreamError(Kind k, uint64_t v = 0, std::string r = {}) : kind(k), value(v), reason(std::move(r)) {}

  Kind kind;
  uint64_t value = 0;
  // ConnectionLost: the transport's text for the peer's close of the connection ("closed by peer:
  // error 1: server busy"), which then stands in place of "connection lost"; empty when the peer
  // gave no close (a timeout, a local close).
  std::string reason;

  std::string to_string() const;  // the texts of the transport, e.g. "stream finished early (2 bytes read)"
  bool operator==(const StreamError&) const = default;
};

using StreamResult = zembo_core::Result<void, StreamError>;

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Writes all of data (suspending while the transport has no room). data must stay valid until the
  // task finishes. On failure part of data may have been written.
  virtual Task<StreamResult> write_all(std::span<const uint8_t> data) = 0;
  // Writes all of data, taking the buffer over: a transport that must keep bytes until the peer
  // acknowledges them keeps this buffer instead of a copy. The default writes it with write_all.
  virtual Task<StreamResult> write_owned(std::vector<uint8_t> data) { co_return co_await write_all(data); }
  // Ends the stream cleanly after what was written.
  virtual Task<StreamResult> finish() = 0;
  // Abandons the stream with an application error code; never waits.
  virtual void reset(uint64_t code) = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Fills all of buf (suspending while no data is there). When the stream ends cleanly first, fails
  // with FinishedEarly carrying the number of bytes placed in buf: 0 means the stream had ended
  // before this read took anything. buf must stay valid until the task finishes.
  virtual Task<StreamResult> read_exact(std::span<uint8_t> buf) = 0;
  // Asks the peer to stop sending, with an application error code; never waits.
  virtual void stop(uint64_t code) = 0;
};

}  // namespace zembo_proto
