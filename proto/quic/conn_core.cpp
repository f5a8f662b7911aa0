#include "proto/quic/conn_core.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "async/channel.h"

namespace zembo_proto::quic {

namespace {

constexpr size_t kTxBatch = 64;
// A write pass with less than this to send is not paced (see write_streams).
constexpr size_t kUnpacedBurst = 32 * 1024;
// Limits of one segmented send: the segment count older kernels accept, and bytes under what one
// IP datagram carries.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
std::atomic<int> g_gso_fault{0};
std::atomic<uint64_t> g_gso_fallbacks{0};
// The RTT assumed before the first sample. It also sets the pacing rate of the first flights: with
// the customary 333 ms, pacing holds the first request back by some 25 ms even on loopback. 25 ms
// costs at worst a few early retransmissions of the first packet on a slow path.
constexpr uint64_t kInitialRtt = 25ull * 1000000;
// TLS 1.3 only; AES-GCM ahead of ChaCha20 (AES-NI is several times faster here); no
// middlebox-compatibility mode, which QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

ConnectionCore* C(void* ud) { return static_cast<ConnectionCore*>(ud); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level lvl, uint64_t off, const uint8_t* d,
                     size_t n, void* ud) {
  return C(ud)->cb_recv_crypto_data(lvl, off, d, n);
}
int handshake_completed(ngtcp2_conn*, void* ud) { return C(ud)->cb_handshake_completed(); }
int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* d,
                     size_t n, void* ud, void*) {
  return C(ud)->cb_recv_stream_data(flags, id, d, n);
}
int acked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t n, void* ud, void*) {
  return C(ud)->cb_acked(id, off, n);
}
int stream_open(ngtcp2_conn*, int64_t id, void* ud) { return C(ud)->cb_stream_open(id); }
int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  return C(ud)->cb_stream_close(flags, id, code);
}
int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  return C(ud)->cb_stream_reset(id, code);
}
int extend_streams(ngtcp2_conn*, uint64_t, void* ud) { return C(ud)->cb_extend_streams(); }
int stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  return C(ud)->cb_stateless_reset();
}
int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return C(ud)->cb_new_cid(cid, token, cidlen);
}
int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return C(ud)->cb_remove_cid(cid); }

// A client that sends no ALPN at all is not caught by GNUTLS_ALPN_MANDATORY.
int require_alpn(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t p;
  if (gnutls_alpn_get_selected_protocol(s, &p) != 0) {
    gnutls_alert_send(s, GNUTLS_AL_FATAL, GNUTLS_A_NO_APPLICATION_PROTOCOL);
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------- UdpSocket

UdpSocket::~UdpSocket() = default;

UdpSocket::UdpSocket(int fd) : fd_(fd) {
  // The option reads back on every kernel that can segment (4.18 on); a device that cannot is
  // found out by the first segmented send.
  int seg = 0;
  socklen_t len = sizeof(seg);
  gso_ = fd_ && getsockopt(fd_.get(), SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
}

int UdpSocket::send(const uint8_t* base, size_t slot, const size_t* lens, size_t n,
                    const sockaddr* dest, socklen_t destlen) {
  size_t done = 0;
  while (done < n) {
    // One message per run of packets the kernel may cut itself: equal sizes, a shorter one ending
    // the run. Without segmentation offload every packet is a message of its own.
    mmsghdr m[kTxBatch];
    iovec iov[kTxBatch];
    size_t npk[kTxBatch];
    alignas(cmsghdr) char ctrl[kTxBatch][CMSG_SPACE(sizeof(uint16_t))];
    size_t nmsg = 0, niov = 0, p = done;
    bool inject = false;
    while (p < n && niov < kTxBatch) {
      size_t seg = lens[p], cnt = 1, total = seg;
      if (gso_) {
        while (p + cnt < n && niov + cnt < kTxBatch && cnt < kMaxSegments && lens[p + cnt] <= seg &&
               total + lens[p + cnt] <= kMaxSegmentedBytes) {
          total += lens[p + cnt];
          if (lens[p + cnt++] < seg) break;
        }
      }
      if (cnt > 1 && g_gso_fault.load(std::memory_order_relaxed) != 0) {
        if (nmsg > 0) break;  // the failing message goes first in the next call
        inject = true;
      }
      auto& h = m[nmsg].msg_hdr;
      h = {};
      h.msg_name = const_cast<sockaddr*>(dest);
      h.msg_namelen = dest ? destlen : 0;
      h.msg_iov = &iov[niov];
      h.msg_iovlen = cnt;
      for (size_t i = 0; i < cnt; ++i) iov[niov + i] = {const_cast<uint8_t*>(base + (p + i) * slot), lens[p + i]};
      if (cnt > 1) {
        h.msg_control = ctrl[nmsg];
        h.msg_controllen = sizeof(ctrl[nmsg]);
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t s16 = uint16_t(seg);
        std::memcpy(CMSG_DATA(cm), &s16, sizeof(s16));
      }
      npk[nmsg++] = cnt;
      niov += cnt;
      p += cnt;
      if (inject) break;
    }
    int r;
    if (inject) {
      r = -1;
      errno = g_gso_fault.exchange(0);
    } else {
      r = sendmmsg(fd_.get(), m, unsigned(nmsg), 0);
    }
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return done ? int(done) : -1;
      if (errno == EINTR) continue;
      if (npk[0] > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        // The path cannot segment (a device without checksum offload, an old kernel): the same
        // packets go again one by one, and so does everything after them.
        gso_ = false;
        g_gso_fallbacks.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      done += npk[0];  // an unreachable peer or similar: the packets are lost, the timers decide
      continue;
    }
    for (int i = 0; i < r; ++i) done += npk[i];
  }
  return int(done);
}

void inject_gso_failure(int err) { g_gso_fault.store(err); }
uint64_t gso_fallbacks() { return g_gso_fallbacks.load(); }

void UdpSocket::wait_writable(const std::shared_ptr<ConnectionCore>& c) {
  blocked_.push_back(c);
  if (!waiting_) {
    waiting_ = true;
    Runtime::get().want_writable(fd_.get(), true);
  }
}

void UdpSocket::on_writable() {
  if (waiting_) {
    waiting_ = false;
    Runtime::get().want_writable(fd_.get(), false);
  }
  auto blocked = std::move(blocked_);
  blocked_.clear();
  for (auto& w : blocked) {
    if (auto c = w.lock()) Runtime::get().mark_dirty(c);
  }
}

// --------------------------------------------------------------------------------- ReadTarget

bool ReadTarget::put(size_t at, const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (!dest_) return false;
  if (n) std::memcpy(dest_ + at, data, n);
  return true;
}

size_t ReadAhead::room() {
  std::lock_guard<std::mutex> l(mu_);
  return kMax - (bytes_.size() - pos_);
}

void ReadAhead::put(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (pos_ == bytes_.size()) {
    bytes_.clear();
    pos_ = 0;
  }
  bytes_.insert(bytes_.end(), data, data + n);
}

size_t ReadAhead::take(std::span<uint8_t> dest) {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = std::min(dest.size(), bytes_.size() - pos_);
  if (n) std::memcpy(dest.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

void ReadTarget::detach() {
  std::lock_guard<std::mutex> l(mu_);
  dest_ = nullptr;
}

// ---------------------------------------------------------------------------- ConnectionCore

ConnectionCore::ConnectionCore(Role role, std::shared_ptr<UdpSocket> sock)
    : role_(role), sock_(std::move(sock)) {}

ConnectionCore::~ConnectionCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void ConnectionCore::fill_callbacks(ngtcp2_callbacks& cbs) {
  cbs = {};
  if (role_ == Role::Client) {
    cbs.client_initial = ngtcp2_crypto_client_initial_cb;
    cbs.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cbs.extend_max_local_streams_bidi = extend_streams;
  } else {
    cbs.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cbs.recv_crypto_data = recv_crypto_data;
  cbs.handshake_completed = handshake_completed;
  cbs.encrypt = ngtcp2_crypto_encrypt_cb;
  cbs.decrypt = ngtcp2_crypto_decrypt_cb;
  cbs.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cbs.recv_stream_data = recv_stream_data;
  cbs.acked_stream_data_offset = acked;
  cbs.stream_open = stream_open;
  cbs.stream_close = stream_close;
  cbs.stream_reset = stream_reset;
  cbs.recv_stateless_reset = stateless_reset;
  cbs.rand = rand_cb;
  cbs.get_new_connection_id = new_cid;
  cbs.remove_connection_id = remove_cid;
  cbs.update_key = ngtcp2_crypto_update_key_cb;
  cbs.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cbs.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cbs.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cbs.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
}

std::optional<std::string> ConnectionCore::init_tls(gnutls_certificate_credentials_t cred,
                                                    const std::string& alpn) {
  alpn_ = alpn;
  bool client = role_ == Role::Client;
  if (int rv = gnutls_init(&tls_, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA);
      rv != 0) {
    tls_ = nullptr;
    return std::string("tls session: ") + gnutls_strerror(rv);
  }
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0) {
    return std::string("tls priority: ") + gnutls_strerror(rv);
  }
  int rv = client ? ngtcp2_crypto_gnutls_configure_client_session(tls_)
                  : ngtcp2_crypto_gnutls_configure_server_session(tls_);
  if (rv != 0) return std::string("tls session for quic could not be configured");
  ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ConnectionCore*>(r->user_data)->conn(); };
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if (int r = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred); r != 0) {
    return std::string("tls credentials: ") + gnutls_strerror(r);
  }
  if (!alpn.empty()) {
    gnutls_datum_t p{reinterpret_cast<unsigned char*>(alpn_.data()), unsigned(alpn_.size())};
    unsigned flags = GNUTLS_ALPN_MANDATORY | (client ? 0u : unsigned(GNUTLS_ALPN_SERVER_PRECEDENCE));
    gnutls_alpn_set_protocols(tls_, &p, 1, flags);
    if (!client) {
      gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                         require_alpn);
    }
  }
  return std::nullopt;
}

// What a new connection needs in either role once ngtcp2 made it (rv: what that call returned).
std::optional<std::string> ConnectionCore::finish_init(int rv, const ConnectionOptions& opt) {
  if (rv != 0) {
    conn_ = nullptr;
    return std::string("quic connection: ") + ngtcp2_strerror(rv);
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  credit_on_arrival_ = opt.credit_connection_on_arrival;
  oldest_first_ = opt.oldest_stream_first;
  if (opt.keep_alive_ns) ngtcp2_conn_set_keep_alive_timeout(conn_, opt.keep_alive_ns);
  tx_slot_ = std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  txbuf_.resize(tx_slot_ * kTxBatch);
  txlen_.resize(kTxBatch);
  return std::nullopt;
}

std::optional<std::string> ConnectionCore::init_client(const sockaddr_in6& remote,
                                                       const std::string& tls_name,
                                                       gnutls_certificate_credentials_t cred,
                                                       const std::string& alpn,
                                                       const ConnectionOptions& opt) {
  std::memcpy(&remote_, &remote, sizeof(remote));
  remotelen_ = sizeof(remote);
  if (::connect(sock_->fd(), reinterpret_cast<const sockaddr*>(&remote_), remotelen_) != 0) {
    char host[INET6_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET6, &remote.sin6_addr, host, sizeof(host));
    return "invalid remote address: [" + std::string(host) + "]:" + std::to_string(ntohs(remote.sin6_port));
  }
  locallen_ = sizeof(local_);
  getsockname(sock_->fd(), reinterpret_cast<sockaddr*>(&local_), &locallen_);

  if (auto e = init_tls(cred, alpn)) return e;
  tls_name_ = tls_name;
  unsigned char ipbuf[16];
  bool is_ip = inet_pton(AF_INET, tls_name.c_str(), ipbuf) == 1 ||
               inet_pton(AF_INET6, tls_name.c_str(), ipbuf) == 1;
  if (!is_ip) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, tls_name_.data(), tls_name_.size());
  // The chain and the name (a textual address is matched against iPAddress entries) are checked
  // inside the handshake.
  gnutls_session_set_verify_cert(tls_, tls_name_.c_str(), 0);

  ngtcp2_callbacks cbs;
  fill_callbacks(cbs);
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 17;
  random_bytes(dcid.data, dcid.datalen);
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = now_ns();
  st.max_window = opt.max_conn_window;
  st.max_stream_window = opt.max_stream_window;
  st.handshake_timeout = UINT64_MAX;  // the idle timeout ends a silent peer
  st.initial_rtt = kInitialRtt;
  st.cc_algo = opt.cc_algo;
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = opt.stream_window;
  p.initial_max_stream_data_bidi_remote = opt.max_peer_streams ? opt.stream_window : 0;
  p.initial_max_data = opt.conn_window;
  p.initial_max_streams_bidi = opt.max_peer_streams;
  p.max_idle_timeout = opt.idle_timeout_ns;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), locallen_},
                   {reinterpret_cast<sockaddr*>(&remote_), remotelen_},
                   nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cbs, &st, &p,
                                  nullptr, this);
  return finish_init(rv, opt);
}

std::optional<std::string> ConnectionCore::init_server(const ngtcp2_pkt_hd& hd,
                                                       const sockaddr_storage& remote,
                                                       socklen_t remotelen,
                                                       gnutls_certificate_credentials_t cred,
                                                       const std::string& alpn,
                                                       const ConnectionOptions& opt) {
  std::memcpy(&remote_, &remote, remotelen);
  remotelen_ = remotelen;
  locallen_ = sizeof(local_);
  getsockname(sock_->fd(), reinterpret_cast<sockaddr*>(&local_), &locallen_);
  if (auto e = init_tls(cred, alpn)) return e;
  ngtcp2_callbacks cbs;
  fill_callbacks(cbs);
  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = now_ns();
  st.max_window = opt.max_conn_window;
  st.max_stream_window = opt.max_stream_window;
  st.handshake_timeout = UINT64_MAX;
  st.initial_rtt = kInitialRtt;
  st.cc_algo = opt.cc_algo;
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_remote = opt.stream_window;
  p.initial_max_stream_data_bidi_local = opt.stream_window;
  p.initial_max_data = opt.conn_window;
  p.initial_max_streams_bidi = opt.max_peer_streams;
  p.max_idle_timeout = opt.idle_timeout_ns;
  p.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  scid.datalen = 18;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), locallen_},
                   {reinterpret_cast<sockaddr*>(&remote_), remotelen_},
                   nullptr};
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cbs, &st, &p, nullptr, this);
  if (auto failed = finish_init(rv, opt)) return failed;
  if (on_cid) {
    on_cid(hd.dcid, true);
    on_cid(scid, true);
  }
  return std::nullopt;
}

void ConnectionCore::dirty() {
  if (!flush_queued()) Runtime::get().mark_dirty(shared_from_this());
}

void ConnectionCore::on_packet(const sockaddr* from, socklen_t fromlen, const uint8_t* data,
                               size_t len, uint64_t ts) {
  if (closed_) return;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), locallen_},
                   {const_cast<sockaddr*>(from), fromlen},
                   nullptr};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, data, len, ts);
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  dirty();
}

uint64_t ConnectionCore::expiry() const {
  return (closed_ || !conn_) ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_);
}

void ConnectionCore::on_expiry(uint64_t now) {
  if (closed_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) handle_error(rv);
}

// ------------------------------------------------------------------------------ TLS callbacks

int ConnectionCore::cb_recv_crypto_data(ngtcp2_crypto_level lvl, uint64_t off, const uint8_t* d,
                                        size_t n) {
  int rv = ngtcp2_crypto_recv_crypto_data_cb(conn_, lvl, off, d, n, this);
  if (rv != 0 && tls_failure_.empty() && role_ == Role::Client) {
    unsigned status = gnutls_session_get_verify_cert_status(tls_);
    if (status != 0) tls_failure_ = untrusted_certificate_text(status);
  }
  return rv;
}

int ConnectionCore::cb_handshake_completed() {
  if (role_ == Role::Client) {
    // GnuTLS fails by itself only when the server picks a protocol we did not offer; a server that
    // selects none must be caught here.
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(tls_, &p) != 0 ||
        std::string(reinterpret_cast<char*>(p.data), p.size) != alpn_) {
      tls_failure_ = "peer did not select application protocol " + alpn_;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  handshake_done_ = true;
  {
    std::lock_guard<std::mutex> l(text_mu_);
    char* d = gnutls_session_get_desc(tls_);
    tls_desc_ = d ? d : "";
    gnutls_free(d);
  }
  bool wanted = handshake_waiters_.empty();
  for (auto& w : handshake_waiters_) wanted = w->set(std::nullopt) || wanted;
  handshake_waiters_.clear();
  if (!wanted) {
    // Whoever started the connection gave up waiting: nobody will ever hold it, and keep-alive
    // would keep it open for good. Closed after this callback, which must not write.
    Runtime::get().post([self = shared_from_this()] { self->close_local(0, ""); });
  }
  if (on_established) on_established();
  return 0;
}

void ConnectionCore::add_handshake_waiter(std::shared_ptr<Pending<std::optional<std::string>>> p) {
  if (handshake_done_) {
    p->set(std::nullopt);
  } else if (closed_) {
    p->set(close_text());
  } else {
    handshake_waiters_.push_back(std::move(p));
  }
}

// --------------------------------------------------------------------------- errors and close

void ConnectionCore::handle_error(int rv) {
  if (closed_) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: {
      if (stateless_reset_) {
        fail_all("reset by peer");
        return;
      }
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn_, &e);
      fail_all(quic::peer_close_text(e), true);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      fail_all("timed out");  // silent: nothing is sent
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      fail_all("peer doesn't implement any supported version");
      return;
    case NGTCP2_ERR_DROP_CONN:
      fail_all("closed");
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO || !tls_failure_.empty()) {
    // The generic mapping would report a protocol violation; the peer deserves the TLS alert.
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    if (alert == 0) alert = GNUTLS_A_NO_APPLICATION_PROTOCOL;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, alert, reinterpret_cast<const uint8_t*>(tls_failure_.data()), tls_failure_.size());
    text = transport_error_text(0x100 | alert) + ": " +
           (tls_failure_.empty()
                ? std::string(gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)))
                : tls_failure_);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    text = transport_error_text(ccerr.error_code);
    if (ccerr.frame_type) text += " in " + frame_type_name(ccerr.frame_type);
    text += std::string(": ") + ngtcp2_strerror(rv);
  }
  send_close(ccerr);
  fail_all(text);
}

void ConnectionCore::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof(buf), &ccerr, now_ns());
  if (n > 0) {
    size_t len = size_t(n);
    bool server = role_ == Role::Server;
    sock_->send(buf, sizeof(buf), &len, 1, server ? reinterpret_cast<sockaddr*>(&remote_) : nullptr,
                server ? remotelen_ : 0);
  }
}

void ConnectionCore::close_local(uint64_t code, const std::string& reason) {
  if (closed_ || !conn_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  flush_tx();
  send_close(ccerr);
  fail_all("closed");
}

void ConnectionCore::fail_all(const std::string& text, bool by_peer) {
  if (closed_) return;
  {
    std::lock_guard<std::mutex> l(text_mu_);
    close_text_ = text;
    closed_by_peer_ = by_peer;
  }
  closed_ = true;
  dead_ = true;
  for (auto& w : handshake_waiters_) w->set(text);
  handshake_waiters_.clear();
  for (auto& o : opens_) o->set(zembo_core::Err{text});
  opens_.clear();
  for (auto& a : acceptors_) a->set(std::nullopt);
  acceptors_.clear();
  for (auto& [id, s] : streams_) {
    fail_writers(s, lost());
    try_complete_read(s);
    if (s.reader) end_read(s, zembo_core::Err{lost()});
  }
  if (on_dead) {
    auto f = std::move(on_dead);
    on_dead = nullptr;
    f();
  }
  on_established = nullptr;
}

std::string ConnectionCore::close_text() const {
  std::lock_guard<std::mutex> l(text_mu_);
  return close_text_;
}

std::string ConnectionCore::peer_close_text() const {
  std::lock_guard<std::mutex> l(text_mu_);
  return closed_by_peer_ ? close_text_ : std::string();
}

StreamError ConnectionCore::lost() const { return StreamError{StreamError::Kind::ConnectionLost, 0, peer_close_text()}; }

std::string ConnectionCore::tls_description() const {
  std::lock_guard<std::mutex> l(text_mu_);
  return tls_desc_;
}

// ----------------------------------------------------------------------------------- streams

int ConnectionCore::cb_stream_open(int64_t id) {
  if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;
  auto& s = streams_[id];
  s.id = id;
  if (!acceptors_.empty()) {
    auto a = std::move(acceptors_.front());
    acceptors_.pop_front();
    a->set(id);
  } else {
    accepted_.push_back(id);
  }
  return 0;
}

int ConnectionCore::cb_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.recv_released) {
    credit(id, len);  // nobody reads it: drop the bytes, keep the window open
    return 0;
  }
  deliver(it->second, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  return 0;
}

int ConnectionCore::cb_acked(int64_t id, uint64_t offset, uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& q = it->second.sendq;
  uint64_t end = offset + len;
  while (!q.empty() && q.front().first + q.front().second->size() <= end) q.pop_front();
  return 0;
}

int ConnectionCore::cb_stream_close(uint32_t flags, int64_t id, uint64_t code) {
  if (role_ == Role::Server && !ngtcp2_conn_is_local_stream(conn_, id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = it->second;
  s.closed = true;
  s.sendq.clear();
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
    // 0.12 reports a peer's STOP_SENDING only here.
    fail_writers(s, StreamError{StreamError::Kind::Stopped, code});
    if (!s.eof && !s.reset) {
      s.reset = true;
      s.reset_code = code;
    }
  } else {
    complete_writers(s);
  }
  try_complete_read(s);
  maybe_forget(s);
  return 0;
}

int ConnectionCore::cb_stream_reset(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  it->second.reset = true;
  it->second.reset_code = code;
  try_complete_read(it->second);
  return 0;
}

int ConnectionCore::cb_extend_streams() {
  dirty();
  return 0;
}

int ConnectionCore::cb_stateless_reset() {
  stateless_reset_ = true;
  return 0;
}

int ConnectionCore::cb_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (on_cid) on_cid(*cid, true);
  return 0;
}

int ConnectionCore::cb_remove_cid(const ngtcp2_cid* cid) {
  if (on_cid) on_cid(*cid, false);
  return 0;
}

void ConnectionCore::credit(int64_t id, size_t n) {
  if (closed_ || !conn_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  dirty();
}

void ConnectionCore::credit_read(int64_t id, size_t n) {
  if (!credit_on_arrival_) return credit(id, n);
  if (closed_ || !conn_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  dirty();
}

void ConnectionCore::deliver(StreamState& s, const uint8_t* data, size_t len, bool fin) {
  if (s.reader && s.rpos == s.rbuf.size() && !s.reader->done->cancelled()) {
    // Straight into the waiting read, credited at once: a read larger than the stream window
    // must not wait for bytes the window keeps out.
    auto& r = *s.reader;
    size_t take = std::min(len, r.target->want() - r.got);
    if (r.target->put(r.got, data, take)) {
      r.got += take;
      credit(s.id, take);
      data += take;
      len -= take;
    }
  }
  if (len) {
    s.rbuf.insert(s.rbuf.end(), data, data + len);
    if (credit_on_arrival_ && !closed_ && conn_) {
      ngtcp2_conn_extend_max_offset(conn_, len);
      dirty();
    }
  }
  if (fin) s.eof = true;
  try_complete_read(s);
}

void ConnectionCore::try_complete_read(StreamState& s) {
  if (!s.reader) return;
  auto& r = *s.reader;
  size_t want = r.target->want();
  if (r.got < want && s.rpos < s.rbuf.size() && !r.done->cancelled()) {
    size_t take = std::min(want - r.got, s.rbuf.size() - s.rpos);
    if (r.target->put(r.got, s.rbuf.data() + s.rpos, take)) {
      r.got += take;
      s.rpos += take;
      credit_read(s.id, take);
      if (s.rpos == s.rbuf.size()) {
        s.rbuf.clear();
        s.rpos = 0;
      }
    }
  }
  if (r.done->cancelled()) {
    // The reader gave up; what it took is lost with it.
    s.reader.reset();
    return;
  }
  StreamResult result;
  if (r.got == want) {
  } else if (s.reset) {
    result = zembo_core::Err{StreamError{StreamError::Kind::Reset, s.reset_code}};
  } else if (s.eof && s.rpos == s.rbuf.size()) {
    result = zembo_core::Err{StreamError{StreamError::Kind::FinishedEarly, r.got}};
  } else {
    return;
  }
  end_read(s, std::move(result));
}

void ConnectionCore::end_read(StreamState& s, StreamResult result) {
  auto req = std::move(*s.reader);
  s.reader.reset();
  if (result.ok() && req.ahead && s.rpos < s.rbuf.size()) {
    // What came after the read's last byte goes along with it, credited as read.
    size_t n = std::min(req.ahead->room(), s.rbuf.size() - s.rpos);
    if (n) {
      req.ahead->put(s.rbuf.data() + s.rpos, n);
      s.rpos += n;
      credit_read(s.id, n);
      if (s.rpos == s.rbuf.size()) {
        s.rbuf.clear();
        s.rpos = 0;
      }
    }
  }
  req.done->set(ReadOutcome{req.got, std::move(result)});
}

void ConnectionCore::complete_writers(StreamState& s) {
  while (!s.writers.empty()) {
    auto& w = s.writers.front();
    if (w.end > s.sent || (w.fin && !s.fin_sent)) break;
    auto done = std::move(w.done);
    s.writers.pop_front();
    done->set(StreamResult());
  }
}

void ConnectionCore::fail_writers(StreamState& s, StreamError e) {
  complete_writers(s);
  for (auto& w : s.writers) w.done->set(zembo_core::Err{e});
  s.writers.clear();
}

void ConnectionCore::maybe_forget(StreamState& s) {
  if (!(s.send_released && s.recv_released && (s.closed || closed_))) return;
  // Never erase inside a transport callback or a write pass that may hold the entry.
  std::weak_ptr<ConnectionCore> w = weak_from_this();
  int64_t id = s.id;
  Runtime::get().post([w, id] {
    if (auto c = w.lock()) c->streams_.erase(id);
  });
}

void ConnectionCore::start_open(std::shared_ptr<Pending<zembo_core::Result<int64_t, std::string>>> p) {
  if (closed_) {
    p->set(zembo_core::Err{close_text()});
    return;
  }
  opens_.push_back(std::move(p));
  dirty();
}

void ConnectionCore::drain_opens() {
  while (!opens_.empty() && !closed_) {
    if (opens_.front()->cancelled()) {
      opens_.pop_front();
      continue;
    }
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;  // the peer's MAX_STREAMS will let us go on
    auto p = std::move(opens_.front());
    opens_.pop_front();
    if (rv != 0) {
      p->set(zembo_core::Err{std::string(ngtcp2_strerror(rv))});
      continue;
    }
    streams_[id].id = id;
    if (!p->set(id)) {
      // Nobody wants the stream any more: end it at once.
      auto& s = streams_[id];
      s.send_released = s.recv_released = true;
      ngtcp2_conn_shutdown_stream(conn_, id, 0);
    }
  }
}

void ConnectionCore::start_accept(std::shared_ptr<Pending<std::optional<int64_t>>> p) {
  if (!accepted_.empty()) {
    int64_t id = accepted_.front();
    accepted_.pop_front();
    p->set(id);
  } else if (closed_) {
    p->set(std::nullopt);
  } else {
    acceptors_.push_back(std::move(p));
  }
}

void ConnectionCore::start_write(int64_t id, std::shared_ptr<const std::vector<uint8_t>> data, bool fin,
                                 std::shared_ptr<Pending<StreamResult>> p) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    p->set(zembo_core::Err{closed_ ? lost() : StreamError{StreamError::Kind::ClosedStream}});
    return;
  }
  auto& s = it->second;
  if (s.stopped_code) {
    p->set(zembo_core::Err{StreamError{StreamError::Kind::Stopped, *s.stopped_code}});
    return;
  }
  if (closed_) {
    p->set(zembo_core::Err{lost()});
    return;
  }
  if (s.fin_queued || s.reset_sent || s.send_released || s.closed) {
    p->set(zembo_core::Err{StreamError{StreamError::Kind::ClosedStream}});
    return;
  }
  if (data && !data->empty()) {
    s.sendq.emplace_back(s.queued, data);
    s.queued += data->size();
  }
  if (fin) s.fin_queued = true;
  s.writers.push_back({s.queued, fin, std::move(p)});
  complete_writers(s);
  dirty();
}

void ConnectionCore::start_read(int64_t id, std::shared_ptr<ReadTarget> target,
                                std::shared_ptr<Pending<ReadOutcome>> p, std::shared_ptr<ReadAhead> ahead) {
  auto it = streams_.find(id);
  // A read given up earlier is forgotten here at the latest, whether or not bytes came since.
  if (it != streams_.end() && it->second.reader && it->second.reader->done->cancelled()) it->second.reader.reset();
  if (it == streams_.end() || it->second.recv_released || it->second.reader) {
    p->set(ReadOutcome{0, zembo_core::Err{closed_ ? lost() : StreamError{StreamError::Kind::ClosedStream}}});
    return;
  }
  auto& s = it->second;
  s.reader = StreamState::ReadReq{std::move(target), 0, std::move(p), std::move(ahead)};
  try_complete_read(s);
  if (s.reader && closed_) {
    // What arrived before the connection ended is still delivered; past that, nothing comes.
    end_read(s, zembo_core::Err{lost()});
  }
}

void ConnectionCore::reset_stream(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  if (!s.reset_sent && !s.fin_sent && !s.closed && !closed_) {
    ngtcp2_conn_shutdown_stream_write(conn_, id, code);
    s.reset_sent = true;
    s.sendq.clear();
    dirty();
  }
  fail_writers(s, StreamError{StreamError::Kind::ClosedStream});
}

void ConnectionCore::release_send(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  if (!s.fin_queued) reset_stream(id, 0);
  s.send_released = true;
  maybe_forget(s);
}

void ConnectionCore::stop_stream(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  if (s.recv_released) return;
  s.recv_released = true;
  if (!s.eof && !s.reset && !s.closed && !closed_) {
    ngtcp2_conn_shutdown_stream_read(conn_, id, code);
    dirty();
  }
  credit_read(id, s.rbuf.size() - s.rpos);
  s.rbuf.clear();
  s.rpos = 0;
  if (s.reader) end_read(s, zembo_core::Err{StreamError{StreamError::Kind::ClosedStream}});
}

void ConnectionCore::release_recv(int64_t id) {
  stop_stream(id, 0);
  auto it = streams_.find(id);
  if (it != streams_.end()) maybe_forget(it->second);
}

// ------------------------------------------------------------------------------------ output

bool ConnectionCore::flush_tx() {
  if (tx_done_ < tx_npk_) {
    bool server = role_ == Role::Server;
    int n = sock_->send(txbuf_.data() + tx_done_ * tx_slot_, tx_slot_, txlen_.data() + tx_done_,
                        tx_npk_ - tx_done_, server ? reinterpret_cast<sockaddr*>(&remote_) : nullptr,
                        server ? remotelen_ : 0);
    if (n < 0 || size_t(n) < tx_npk_ - tx_done_) {
      if (n > 0) tx_done_ += size_t(n);
      tx_blocked_ = true;
      sock_->wait_writable(shared_from_this());
      return false;
    }
  }
  tx_npk_ = tx_done_ = 0;
  tx_blocked_ = false;
  return true;
}

void ConnectionCore::flush() {
  if (closed_ || !conn_) return;
  if (!flush_tx()) return;
  drain_opens();
  write_streams();
}

void ConnectionCore::write_streams() {
  ngtcp2_tstamp ts = now_ns();
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  srtt_ns_.store(cstat.smoothed_rtt, std::memory_order_relaxed);
  const bool ack_clocked = cstat.smoothed_rtt < kLocalPathRttNs;
  size_t maxpl = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), tx_slot_);
  size_t max_pkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / maxpl, 1, kTxBatch);

  std::vector<StreamState*> cand;
  for (auto& [id, s] : streams_) {
    s.blocked = false;
    if (s.has_pending_send()) cand.push_back(&s);
  }
  if (!cand.empty() && !oldest_first_) std::rotate(cand.begin(), cand.begin() + long(rr_++ % cand.size()), cand.end());
  std::set<StreamState*> touched;
  size_t ci = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  bool more = false;
  size_t pass_bytes = 0;
  for (;;) {
    while (ci < cand.size() && !cand[ci]->has_pending_send()) ++ci;
    StreamState* s = ci < cand.size() ? cand[ci] : nullptr;
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      uint64_t pos = s->sent;
      bool all = true;
      for (auto& [start, b] : s->sendq) {
        uint64_t end = start + b->size();
        if (end <= pos) continue;
        if (vcnt == 16) {
          all = false;
          break;
        }
        vec[vcnt].base = const_cast<uint8_t*>(b->data()) + (pos - start);
        vec[vcnt].len = end - pos;
        ++vcnt;
        pos = end;
      }
      if (all && s->fin_queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    uint8_t* dst = txbuf_.data() + tx_npk_ * tx_slot_;
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dst, maxpl, &ndatalen, flags, sid,
                                            vec, vcnt, ts);
    if (s && ndatalen >= 0) {
      s->sent += uint64_t(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
      touched.insert(s);
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked = true;
        ++ci;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && s) {
        s->shut_wr = true;  // the peer asked us to stop; the code arrives with the stream's close
        ++ci;
        continue;
      }
      handle_error(int(nwrite));
      return;
    }
    if (nwrite == 0) {
      // Pacing spreads bursts that fill a send quantum. A pass that had less to send (a request, an
      // answer, a small chunk with its end) leaves at once and holds nothing back: pacing it would
      // make the next small write wait for a timer, on every exchange.
      // Over a real path, a pass that the congestion controller stopped with data still waiting (s)
      // is paced however little it sent. Left unpaced, a transfer's passes, a few packets each as
      // acknowledgements freed its window, went out at once and their time was charged to a later
      // pass: the sender was bursty and kept a bottleneck's queue full (at 100 Mbit/s behind a
      // 40 ms path an upload moved 0.8 of the link, paced 0.89). On a local path the
      // acknowledgements come sooner than pacing's timer, which only slowed loopback transfers by a
      // few per cent.
      if ((s && !ack_clocked) || pass_bytes >= kUnpacedBurst) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      break;
    }
    pass_bytes += size_t(nwrite);
    txlen_[tx_npk_++] = size_t(nwrite);
    if (tx_npk_ == max_pkts) {
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      more = true;
      break;
    }
  }
  bool sent_all = flush_tx();
  for (auto* s : touched) complete_writers(*s);
  // Pacing may hold the rest back: the expiry timer brings us back; otherwise go on at once.
  if (more && sent_all) dirty();
}

}  // namespace zembo_proto::quic
