// Internal: the runtime thread's state of one QUIC connection, shared by the client and server
// roles. Everything here runs on the runtime thread unless marked otherwise.
#pragma once

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/random.h"
#include "core/unique_fd.h"
#include "proto/quic/runtime.h"
#include "async/stream.h"
#include "async/task.h"

namespace zembo_proto::quic {

class ConnectionCore;

// A UDP socket shared by the connections that send through it: the client's own socket, or the
// server's listening socket.
class UdpSocket {
 public:
  explicit UdpSocket(int fd);
  ~UdpSocket();
  int fd() const { return fd_.get(); }
  // Sends packets laid out in slots of slot bytes to dest (null on a connected socket). Returns
  // how many were sent, or -1 when the socket is full (EAGAIN); other errors count as losses.
  // Runs of equal-sized packets leave in one segmented send (UDP GSO) while the kernel and the
  // path accept it; the first refusal turns that off for the socket's life.
  int send(const uint8_t* base, size_t slot, const size_t* lens, size_t n, const sockaddr* dest,
           socklen_t destlen);
  bool segments() const { return gso_; }  // segmentation offload still in use
  // The socket was full: c is flushed again once it drains.
  void wait_writable(const std::shared_ptr<ConnectionCore>& c);
  void on_writable();

 private:
  zembo_core::UniqueFd fd_;
  bool gso_ = false;
  bool waiting_ = false;
  std::vector<std::weak_ptr<ConnectionCore>> blocked_;
};

// Where a read's bytes go: the reader's own memory, filled by the runtime thread straight from the
// packets. The reader detaches it when it stops waiting (finished or abandoned); nothing is
// written after that, so an abandoned read never touches memory its owner has freed.
class ReadTarget {
 public:
  ReadTarget(uint8_t* dest, size_t want) : dest_(dest), want_(want) {}
  size_t want() const { return want_; }
  // Runtime thread: writes n bytes at offset at (at + n <= want()); false, writing nothing, once
  // the reader has detached.
  bool put(size_t at, const uint8_t* data, size_t n);
  void detach();  // any thread

 private:
  std::mutex mu_;
  uint8_t* dest_;
  const size_t want_;
};

// Bytes of a stream that arrived beyond what its last read asked for, handed to the reader together
// with that read: the next read takes them without a trip to the runtime thread. A request/answer
// exchange reads a frame's length and then its body, which most often came in the same packet.
class ReadAhead {
 public:
  static constexpr size_t kMax = 64 * 1024;  // bytes held at most; the rest waits in the stream
  // Runtime thread: how many bytes fit now.
  size_t room();
  void put(const uint8_t* data, size_t n);  // runtime thread; n <= room()
  // Reader: moves up to dest.size() bytes into dest; returns how many.
  size_t take(std::span<uint8_t> dest);

 private:
  std::mutex mu_;
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

struct ReadOutcome {
  size_t got = 0;  // bytes written into the target
  StreamResult result;
};

struct StreamState {
  int64_t id = -1;
  // Send side. Buffers stay until acknowledged: the transport does not copy stream data.
  std::deque<std::pair<uint64_t, std::shared_ptr<const std::vector<uint8_t>>>> sendq;
  uint64_t queued = 0, sent = 0;
  bool fin_queued = false, fin_sent = false, shut_wr = false, blocked = false, reset_sent = false;
  struct WriteWaiter {
    uint64_t end;
    bool fin;
    std::shared_ptr<Pending<StreamResult>> done;
  };
  std::deque<WriteWaiter> writers;
  std::optional<uint64_t> stopped_code;
  // Receive side. Bytes in rbuf are not yet credited back to the peer.
  std::vector<uint8_t> rbuf;
  size_t rpos = 0;
  bool eof = false, reset = false;
  uint64_t reset_code = 0;
  struct ReadReq {
    std::shared_ptr<ReadTarget> target;
    size_t got = 0;
    std::shared_ptr<Pending<ReadOutcome>> done;
    std::shared_ptr<ReadAhead> ahead;  // may be null: nothing is read ahead
  };
  std::optional<ReadReq> reader;
  bool send_released = false, recv_released = false, closed = false;

  // A stream the transport has closed has nothing left to send, whatever was queued on it: the
  // transport no longer knows it, and writing to it would end the whole connection.
  bool has_pending_send() const {
    return !closed && !blocked && !shut_wr && !reset_sent && (sent < queued || (fin_queued && !fin_sent));
  }
};

struct ConnectionOptions {
  uint64_t idle_timeout_ns = 30ull * 1000000000;
  uint64_t keep_alive_ns = 10ull * 1000000000;  // 0: none
  uint64_t stream_window = 1 << 20, max_stream_window = 16 << 20;
  uint64_t conn_window = 4 << 20, max_conn_window = 64 << 20;
  uint64_t max_peer_streams = 0;  // bidirectional streams the peer may have open at once
  ngtcp2_cc_algo cc_algo = NGTCP2_CC_ALGO_CUBIC;  // what paces and bounds what this side sends (endpoint.cpp)
  // Connection credit for bytes that wait unread in a stream comes back when they arrive, not when
  // they are read: each stream's own window still bounds what waits in it, and an answer nobody
  // reads yet can then never starve the streams being read. Only where the streams are our own
  // (a client), so that their number, and with it the memory, is ours to bound.
  bool credit_connection_on_arrival = false;
  // Sends the oldest stream's data first rather than taking turns: answers asked for ahead then come
  // after the ones being read, not mixed with them.
  bool oldest_stream_first = false;
};

class ConnectionCore : public Driver, public std::enable_shared_from_this<ConnectionCore> {
 public:
  enum class Role { Client, Server };
  ConnectionCore(Role role, std::shared_ptr<UdpSocket> sock);
  ~ConnectionCore() override;

  // Client: builds the connection to remote (IPv6 or v4-mapped), verifying tls_name. Returns the
  // refusal text on failure.
  std::optional<std::string> init_client(const sockaddr_in6& remote, const std::string& tls_name,
                                         gnutls_certificate_credentials_t cred,
                                         const std::string& alpn, const ConnectionOptions& opt);
  // Server: accepts the connection that hd's Initial packet starts.
  std::optional<std::string> init_server(const ngtcp2_pkt_hd& hd, const sockaddr_storage& remote,
                                         socklen_t remotelen, gnutls_certificate_credentials_t cred,
                                         const std::string& alpn, const ConnectionOptions& opt);

  // Packet input (runtime thread).
  void on_packet(const sockaddr* from, socklen_t fromlen, const uint8_t* data, size_t len,
                 uint64_t ts);

  // Driver.
  uint64_t expiry() const override;
  void on_expiry(uint64_t now) override;
  void flush() override;
  bool finished() const override { return dead_; }

  // Operations posted by the handles (runtime thread).
  void start_open(std::shared_ptr<Pending<zembo_core::Result<int64_t, std::string>>> p);
  void start_accept(std::shared_ptr<Pending<std::optional<int64_t>>> p);
  void start_write(int64_t id, std::shared_ptr<const std::vector<uint8_t>> data, bool fin,
                   std::shared_ptr<Pending<StreamResult>> p);
  void start_read(int64_t id, std::shared_ptr<ReadTarget> target, std::shared_ptr<Pending<ReadOutcome>> p,
                  std::shared_ptr<ReadAhead> ahead = nullptr);
  void reset_stream(int64_t id, uint64_t code);
  void release_send(int64_t id);
  void stop_stream(int64_t id, uint64_t code);
  void release_recv(int64_t id);
  void close_local(uint64_t code, const std::string& reason);
  void add_handshake_waiter(std::shared_ptr<Pending<std::optional<std::string>>> p);

  // Any thread.
  bool is_closed() const { return closed_.load(); }
  // The smoothed round trip as of the last write pass (the initial estimate before any sample).
  uint64_t smoothed_rtt_ns() const { return srtt_ns_.load(std::memory_order_relaxed); }
  std::string close_text() const;
  std::string peer_close_text() const;  // the close text when the peer closed the connection
  std::string tls_description() const;
  // Set once by init_client or init_server, before the connection is handed out.
  sockaddr_storage remote_address() const { return remote_; }

  // Set by the owner before the first packet (runtime thread).
  std::function<void(const ngtcp2_cid&, bool added)> on_cid;  // server: route this CID here
  std::function<void()> on_established;                      // server: handshake completed
  std::function<void()> on_dead;                             // the connection ended
  std::vector<std::shared_ptr<void>> owned;  // what the TLS session refers to (credentials)

  // ngtcp2 callbacks' entry points.
  int cb_recv_crypto_data(ngtcp2_crypto_level lvl, uint64_t off, const uint8_t* data, size_t len);
  int cb_handshake_completed();
  int cb_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int cb_acked(int64_t id, uint64_t offset, uint64_t len);
  int cb_stream_open(int64_t id);
  int cb_stream_close(uint32_t flags, int64_t id, uint64_t code);
  int cb_stream_reset(int64_t id, uint64_t code);
  int cb_extend_streams();
  int cb_stateless_reset();
  int cb_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int cb_remove_cid(const ngtcp2_cid* cid);
  ngtcp2_conn* conn() const { return conn_; }

 private:
  std::optional<std::string> init_tls(gnutls_certificate_credentials_t cred, const std::string& alpn);
  std::optional<std::string> finish_init(int rv, const ConnectionOptions& opt);
  void fill_callbacks(ngtcp2_callbacks& cbs);
  void handle_error(int rv);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  // Ends the connection with text as its close reason; by_peer: the peer closed it, and streams
  // report text instead of "connection lost".
  void fail_all(const std::string& text, bool by_peer = false);
  StreamError lost() const;  // what a stream operation gets once the connection is gone
  void drain_opens();
  void deliver(StreamState& s, const uint8_t* data, size_t len, bool fin);
  void try_complete_read(StreamState& s);
  void end_read(StreamState& s, StreamResult result);
  void complete_writers(StreamState& s);
  void fail_writers(StreamState& s, StreamError e);
  // Gives the peer credit for n bytes of stream id read (or dropped), on the stream and, unless it
  // came when they arrived, on the connection.
  void credit(int64_t id, size_t n);
  void credit_read(int64_t id, size_t n);  // n bytes taken out of the stream's buffer
  void maybe_forget(StreamState& s);
  bool flush_tx();
  void write_streams();
  void dirty();

  Role role_;
  std::shared_ptr<UdpSocket> sock_;
  sockaddr_storage local_{}, remote_{};
  socklen_t locallen_ = 0, remotelen_ = 0;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::string alpn_;
  std::string tls_name_;  // GnuTLS keeps a pointer to it for the session's life
  std::string tls_failure_;
  bool handshake_done_ = false, stateless_reset_ = false, dead_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> srtt_ns_{0};
  mutable std::mutex text_mu_;
  std::string close_text_, tls_desc_;
  bool closed_by_peer_ = false;  // under text_mu_

  std::map<int64_t, StreamState> streams_;
  std::deque<std::shared_ptr<Pending<zembo_core::Result<int64_t, std::string>>>> opens_;
  std::deque<int64_t> accepted_;
  std::deque<std::shared_ptr<Pending<std::optional<int64_t>>>> acceptors_;
  std::vector<std::shared_ptr<Pending<std::optional<std::string>>>> handshake_waiters_;

  std::vector<uint8_t> txbuf_;
  std::vector<size_t> txlen_;
  size_t tx_slot_ = 0, tx_npk_ = 0, tx_done_ = 0;
  bool tx_blocked_ = false;
  uint64_t rr_ = 0;
  bool credit_on_arrival_ = false, oldest_first_ = false;
};

// Test hooks: the next segmented send of any socket fails with err as a kernel or device that
// cannot segment would fail it; how many sockets have turned segmentation off so far.
void inject_gso_failure(int err);
uint64_t gso_fallbacks();

// Calls fn(data, len) for each datagram of what one receive gave: with UDP receive offload the
// kernel may hand over several datagrams of seg bytes back to back (the last one may be shorter);
// seg 0 means one datagram.
template <class F>
void for_each_datagram(const uint8_t* data, size_t len, size_t seg, F&& fn) {
  if (seg == 0 || seg >= len) {
    fn(data, len);
    return;
  }
  for (size_t off = 0; off < len; off += seg) fn(data + off, std::min(seg, len - off));
}

// Texts of the transport's close reasons.
std::string transport_error_text(uint64_t code);
// Why the server's certificate is not trusted, from GnuTLS's verification status: "untrusted peer
// certificate: " and each problem found ("its issuer is unknown, it has expired"). Never the word
// "invalid": the sign-in screen reads a text with it as a wrong password.
std::string untrusted_certificate_text(unsigned gnutls_status);
std::string frame_type_name(uint64_t type);
std::string peer_close_text(const ngtcp2_connection_close_error& e);

// Random bytes for connection IDs, tokens and ngtcp2's rand callback.
inline void random_bytes(uint8_t* dest, size_t len) { zembo_core::random_bytes(std::span<uint8_t>(dest, len)); }

}  // namespace zembo_proto::quic
