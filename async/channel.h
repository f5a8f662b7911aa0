// What the request layer needs of a connected client: the control stream, and the QUIC connection
// for opening chunk streams. The QUIC endpoint implements Transport; tests implement it in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "async/spawn.h"
#include "async/stream.h"
#include "async/task.h"

namespace zembo_proto {

// The two halves of one bidirectional stream.
struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a new bidirectional stream, waiting (not failing) while the peer's stream credit is
  // exhausted. Fails with the connection error's text ("connection lost", "timed out", ...).
  virtual Task<zembo_core::Result<BiStream, std::string>> open_bi() = 0;
  // The executor (the runtime's thread) on which upload chunk tasks are spawned.
  virtual Executor& executor() = 0;
  // True once the connection has a close reason (either side, reset, lost, timed out).
  virtual bool is_closed() const = 0;
  // Once the peer has closed the connection, at application or transport level: the transport's
  // text for it, with the peer's code and reason ("closed by peer: error 1: server busy"). Empty
  // while the connection is open and when it ended otherwise.
  virtual std::string peer_close_text() const { return {}; }
  // Closes the connection with an application error code and reason; never waits.
  virtual void close(uint64_t app_error_code, std::string_view reason) = 0;
  // The path's round trip as the transport last estimated it (smoothed), in nanoseconds; 0 where
  // there is no path to measure (in memory). Any thread.
  virtual uint64_t smoothed_rtt_ns() const { return 0; }
};

// A smoothed round trip below this is loopback's or a local network's: there acknowledgements come
// back sooner than a pacing timer would fire, and the last piece of a chunk takes longer to arrive
// than a request's round trip. Over longer paths the sender paces more and downloads ask sooner.
inline constexpr uint64_t kLocalPathRttNs = 1000000;

}  // namespace zembo_proto
