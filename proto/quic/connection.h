// One QUIC connection and its bidirectional streams, in either role. Every method may be called
// from any thread: the work is posted to the runtime thread, and the returned tasks wait for it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "async/channel.h"
#include "async/stream.h"
#include "async/task.h"

namespace zembo_proto::quic {

class ConnectionCore;  // the runtime thread's side of a connection
class ReadAhead;

// The send half of a bidirectional QUIC stream. Dropping it before finish() resets the stream
// (code 0) so the peer is not left waiting.
class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<ConnectionCore> core, int64_t id);
  ~QuicSendStream() override;
  // Copies data, so an abandoned write never leaves the transport reading freed memory. Completes
  // once the transport has taken every byte (flow control is the back-pressure), except that a write
  // that keeps what this stream has handed over and not yet seen sent within kEagerBytes completes
  // at once: such a write's failure is reported by the next write or finish instead. A request of an
  // exchange thus leaves without its caller waiting for the runtime thread before it reads.
  Task<StreamResult> write_all(std::span<const uint8_t> data) override;
  // Keeps data itself (no copy) until the transport is done with it; completes as write_all does.
  Task<StreamResult> write_owned(std::vector<uint8_t> data) override;
  // Completes once the end of stream has been sent, after every earlier write; fails with the first
  // failure of an earlier write that completed at once.
  Task<StreamResult> finish() override;
  void reset(uint64_t code) override;
  int64_t id() const { return id_; }

  static constexpr size_t kEagerBytes = 64 * 1024;

 private:
  // Forgets the writes that completed at once and have been sent; the first failure among them.
  std::optional<StreamError> settle();

  std::shared_ptr<ConnectionCore> core_;
  int64_t id_;
  bool done_ = false;  // finished or reset: the destructor has nothing to do
  struct Eager {
    std::shared_ptr<Pending<StreamResult>> done;
    size_t bytes;
  };
  std::deque<Eager> eager_;  // writes that completed at once, oldest first
  size_t eager_bytes_ = 0;   // their bytes
  std::optional<StreamError> eager_failure_;
};

// The receive half of a bidirectional QUIC stream. Dropping it before the end of the stream asks
// the peer to stop sending (code 0) and gives the unread bytes' flow-control credit back.
class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream(std::shared_ptr<ConnectionCore> core, int64_t id);
  ~QuicRecvStream() override;
  Task<StreamResult> read_exact(std::span<uint8_t> buf) override;
  void stop(uint64_t code) override;
  int64_t id() const { return id_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
  int64_t id_;
  bool stopped_ = false;
  std::shared_ptr<ReadAhead> ahead_;  // bytes that arrived with the last read, beyond it
};

// The application's handle on a connection. Dropping it closes the connection (application
// code 0, no reason) unless it is already closed; streams still held then fail with
// "connection lost". Once the peer has closed the connection, stream operations fail with the
// peer's close text instead ("closed by peer: error 7: bye").
class Connection final : public Transport {
 public:
  explicit Connection(std::shared_ptr<ConnectionCore> core);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a bidirectional stream, waiting (not failing) while the peer's stream credit is used up.
  // Fails with the connection's close text once the connection is closed.
  Task<zembo_core::Result<BiStream, std::string>> open_bi() override;

  // The next stream the peer opened, in the order opened; nullopt once the connection is closed.
  Task<std::optional<BiStream>> accept_bi();

  // Closes the connection at application level; the peer sees "closed by peer: ...".
  void close(uint64_t app_error_code, std::string_view reason) override;

  // True once the connection has a close reason: closed by either side, reset, lost or timed out.
  bool is_closed() const override;
  std::string peer_close_text() const override;
  uint64_t smoothed_rtt_ns() const override;
  Executor& executor() override;  // the runtime thread
  // Why the connection closed, in the transport's texts ("timed out", "closed by peer: error 7:
  // bye", ...); empty while it is open.
  std::string close_reason() const;

  // The peer's address when the connection was set up (IPv4 peers of a dual-stack socket as
  // IPv4-mapped IPv6 addresses).
  sockaddr_storage peer_address() const;

  // Negotiated TLS parameters, for logs and benchmarks, e.g. "(TLS1.3)-(ECDHE-SECP256R1)-...".
  std::string tls_description() const;

 private:
  std::shared_ptr<ConnectionCore> core_;
};

}  // namespace zembo_proto::quic
