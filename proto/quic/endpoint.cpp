#include "proto/quic/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <unordered_map>

#include "proto/quic/conn_core.h"
#include "proto/quic/trust.h"

namespace zembo_proto::quic {

namespace {

Runtime& rt() { return Runtime::get(); }

constexpr size_t kRxBatch = 64;
constexpr size_t kRxBufSize = 65536;
constexpr uint64_t kClientStreamWindow = (4 << 20) + (64 << 10);
constexpr uint64_t kClientConnWindow = 16 << 20;

// Congestion control, per role: it governs what each side sends, so the client's is the uploads'
// and the server's the downloads'. Cubic, the transport's default, reads random loss as congestion:
// through bench/wan's relay at RTT 40 ms with 1 % loss an upload and a download moved 0.38 MB/s
// each (the ngtcp2 example with BBR 7 and 13 MB/s in the same run), and at 3 % loss an upload failed
// with its connection lost. With 32 and 64 MiB files on this shared machine (load 6 to 45, which
// bounds the higher rates), MB/s up / down, beside the ngtcp2 example with BBR in the same run:
//   RTT 40 ms, 1 % loss: BBR on both sides 14-18 / 15-18, BBR v2 on both 11-15 / 11-19; example 7-10 / 11-13
//   RTT 40 ms, 3 % loss: BBR 8-12 / 14-15; BBR v2 0.84 / 11-18 (it backs off where a round loses more
//                        than 2 %, and an upload's rounds always do); example 6-9 / 8-13
//   RTT 40 ms, 100 Mbit/s, 1 BDP queue, downloads with the server on BBR v2 against BBR, taken in
//                        turns: 9.2 and 9.6 against 9.2 and 7.9, with fewer packets dropped at the
//                        queue (26,000-28,000 against 27,000-40,000 of some 56,000 sent)
// So the client sends with BBR, which keeps its rate through random loss, and the server with BBR
// v2, which overran a narrow link's queue less and still kept the downloads' rate at 3 % loss.
// Measured again on a quiet machine once congestion-stopped passes were paced (write_streams), at
// 100 Mbit/s, downloads of 64 MiB in turns: the server on BBR v2 10.3-10.6 MB/s with 2,000-15,000
// packets dropped at the queue, on BBR 8.7-9.2 with 33,000-42,000 (on cubic, still unpaced between
// acknowledgements, 7.0 with 200).
// Pacing is the congestion controller's (pacing every write as well changed nothing measurable).
// The transport of this version takes no initial window (ten packets) and no loss-detection setting
// (three packets, or 9/8 of the round trip).
constexpr ngtcp2_cc_algo kClientCongestionControl = NGTCP2_CC_ALGO_BBR;
constexpr ngtcp2_cc_algo kServerCongestionControl = NGTCP2_CC_ALGO_BBR2;
constexpr int kSocketBuffer = 4 << 20;

// Receives datagrams in batches; handler(from, fromlen, data, len, ts) runs for each, coalesced
// ones (UDP GRO) split again. Runtime thread only (the buffers are shared by every socket).
template <class F>
void receive_all(int fd, F&& handler) {
  // Never destroyed: the runtime thread keeps receiving while the process runs its exit handlers.
  static std::vector<uint8_t>& bufs = *new std::vector<uint8_t>(kRxBatch * kRxBufSize);
  static mmsghdr msgs[kRxBatch];
  static iovec iovs[kRxBatch];
  static sockaddr_storage addrs[kRxBatch];
  alignas(cmsghdr) static char ctrl[kRxBatch][CMSG_SPACE(sizeof(int))];
  for (int round = 0; round < 16; ++round) {
    for (size_t i = 0; i < kRxBatch; ++i) {
      iovs[i] = {bufs.data() + i * kRxBufSize, kRxBufSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(addrs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof(ctrl[i]);
    }
    int n = recvmmsg(fd, msgs, kRxBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == ECONNREFUSED || errno == EINTR) continue;  // an ICMP error; timers decide
      return;
    }
    uint64_t ts = now_ns();
    for (int i = 0; i < n; ++i) {
      size_t seg = 0;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int v;
          std::memcpy(&v, CMSG_DATA(cm), sizeof(v));
          if (v > 0) seg = size_t(v);
        }
      }
      auto* from = reinterpret_cast<const sockaddr*>(&addrs[i]);
      socklen_t fromlen = msgs[i].msg_hdr.msg_namelen;
      for_each_datagram(static_cast<const uint8_t*>(iovs[i].iov_base), size_t(msgs[i].msg_len), seg,
                        [&](const uint8_t* d, size_t len) { handler(from, fromlen, d, len, ts); });
    }
    if (n < int(kRxBatch)) return;
  }
}

std::optional<std::string> make_udp_socket(const sockaddr* bind_to, socklen_t len, int& fd_out) {
  int fd = socket(bind_to->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("creating UDP socket: ") + std::strerror(errno);
  int off = 0, on = 1, buf = kSocketBuffer;
  if (bind_to->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  // Datagrams that arrive back to back may come up as one (split again by receive_all); a kernel
  // without it delivers them one by one.
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
  if (::bind(fd, bind_to, len) != 0) {
    std::string e = std::string("binding UDP socket: ") + std::strerror(errno);
    ::close(fd);
    return e;
  }
  fd_out = fd;
  return std::nullopt;
}

uint16_t bound_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

std::string address_text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// The remote as the dual-stack socket sees it: IPv4 peers as IPv4-mapped IPv6 addresses, so that
// the path we give the transport matches the source of what we receive.
std::optional<sockaddr_in6> to_mapped(const sockaddr_storage& a) {
  sockaddr_in6 r{};
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    if (v4->sin_port == 0 || v4->sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
    r.sin6_family = AF_INET6;
    r.sin6_port = v4->sin_port;
    r.sin6_addr.s6_addr[10] = 0xff;
    r.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&r.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
    return r;
  }
  if (a.ss_family == AF_INET6) {
    std::memcpy(&r, &a, sizeof(r));
    if (r.sin6_port == 0 || IN6_IS_ADDR_UNSPECIFIED(&r.sin6_addr)) return std::nullopt;
    return r;
  }
  return std::nullopt;
}

// The client's socket: every datagram goes to its one connection.
class ClientPort : public IoSource {
 public:
  ClientPort(std::weak_ptr<ConnectionCore> core, std::shared_ptr<UdpSocket> sock)
      : core_(std::move(core)), sock_(std::move(sock)) {}
  void on_io(uint32_t events) override {
    if (events & EPOLLOUT) sock_->on_writable();
    if (!(events & (EPOLLIN | EPOLLERR))) return;
    auto core = core_.lock();
    if (!core) return;
    receive_all(sock_->fd(), [&](const sockaddr* from, socklen_t len, const uint8_t* d, size_t n, uint64_t ts) {
      core->on_packet(from, len, d, n, ts);
    });
  }

 private:
  std::weak_ptr<ConnectionCore> core_;
  std::shared_ptr<UdpSocket> sock_;
};

}  // namespace

bool valid_server_name(const std::string& n) {
  unsigned char b[16];
  if (inet_pton(AF_INET, n.c_str(), b) == 1 || inet_pton(AF_INET6, n.c_str(), b) == 1) return true;
  if (n.empty() || n.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < n.size(); ++i) {
    char ch = n[i];
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// ------------------------------------------------------------------------------ ClientEndpoint

struct ClientEndpoint::State {
  ClientOptions opt;
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<TlsCredentials> cred;
  bool used = false;
};

ClientEndpoint::ClientEndpoint(std::shared_ptr<State> s) : s_(std::move(s)) {}
ClientEndpoint::~ClientEndpoint() = default;

zembo_core::Result<std::shared_ptr<ClientEndpoint>, EndpointError> ClientEndpoint::create(ClientOptions options) {
  auto cred = client_credentials();
  if (!cred.ok()) {
    EndpointError e = std::move(cred).error();
    e.causes.insert(e.causes.begin(), e.what);
    e.what = "setting up the client endpoint";
    return zembo_core::Err{std::move(e)};
  }
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_any;
  if (options.local_address != "::") {
    in_addr v4{};
    if (inet_pton(AF_INET, options.local_address.c_str(), &v4) == 1) {
      local.sin6_addr.s6_addr[10] = 0xff;
      local.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&local.sin6_addr.s6_addr[12], &v4, 4);
    } else if (inet_pton(AF_INET6, options.local_address.c_str(), &local.sin6_addr) != 1) {
      return zembo_core::Err{EndpointError{"setting up the client endpoint",
                                           {"invalid local address: " + options.local_address}}};
    }
  }
  int fd = -1;
  if (auto e = make_udp_socket(reinterpret_cast<sockaddr*>(&local), sizeof(local), fd)) {
    return zembo_core::Err{EndpointError{"setting up the client endpoint", {*e}}};
  }
  auto s = std::make_shared<State>();
  s->opt = std::move(options);
  s->sock = std::make_shared<UdpSocket>(fd);
  s->cred = std::move(cred).value();
  return std::shared_ptr<ClientEndpoint>(new ClientEndpoint(std::move(s)));
}

uint16_t ClientEndpoint::local_port() const { return bound_port(s_->sock->fd()); }

Task<zembo_core::Result<std::unique_ptr<Connection>, std::string>> ClientEndpoint::connect(sockaddr_storage address,
                                                                                          std::string server_name) {
  auto s = s_;
  if (!valid_server_name(server_name)) co_return zembo_core::Err{"invalid server name: " + server_name};
  auto remote = to_mapped(address);
  if (!remote) co_return zembo_core::Err{"invalid remote address: " + address_text(address)};
  if (s->used) co_return zembo_core::Err{std::string("endpoint stopping")};
  s->used = true;

  auto core = std::make_shared<ConnectionCore>(ConnectionCore::Role::Client, s->sock);
  core->owned.push_back(s->cred);
  auto done = std::make_shared<Pending<std::optional<std::string>>>();
  rt().post([s, core, r = *remote, server_name, done] {
    ConnectionOptions opt;
    opt.idle_timeout_ns = s->opt.idle_timeout_ns;
    opt.keep_alive_ns = s->opt.keep_alive_ns;
    // What the server may send ahead of our reads. A chunk's answer (header and up to 4 MiB) fits in
    // one stream window, so the server never waits for credit within a chunk: with 1 MiB, credit
    // came back in half-window steps behind each read, and the sender stalled for a round trip and
    // a wake-up of the reading thread several times per chunk. The connection window leaves room
    // for that and the control stream at once.
    opt.stream_window = kClientStreamWindow;
    opt.conn_window = kClientConnWindow;
    opt.credit_connection_on_arrival = true;
    opt.cc_algo = kClientCongestionControl;
    if (auto e = core->init_client(r, server_name, s->cred->get(), s->opt.alpn, opt)) {
      done->set(*e);
      return;
    }
    int fd = s->sock->fd();
    core->on_dead = [fd] { rt().remove_fd(fd); };
    rt().add_fd(fd, std::make_shared<ClientPort>(core, s->sock));
    rt().add_driver(core);
    core->add_handshake_waiter(done);
  });
  auto failure = co_await wait_value(done);
  if (failure) {
    rt().post([core] { core->close_local(0, ""); });
    co_return zembo_core::Err{std::move(*failure)};
  }
  co_return std::make_unique<Connection>(core);
}

// ------------------------------------------------------------------------------ ServerEndpoint

struct ServerEndpoint::Listener : public IoSource, public std::enable_shared_from_this<Listener> {
  ServerOptions opt;
  OnConnection on_connection;
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<TlsCredentials> cred;
  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> by_cid;
  std::unordered_map<ConnectionCore*, std::vector<std::string>> cids_of;
  bool stopped = false;

  void on_io(uint32_t events) override {
    if (events & EPOLLOUT) sock->on_writable();
    if (!(events & (EPOLLIN | EPOLLERR)) || stopped) return;
    receive_all(sock->fd(), [&](const sockaddr* from, socklen_t len, const uint8_t* d, size_t n, uint64_t ts) {
      on_datagram(from, len, d, n, ts);
    });
  }

  void on_datagram(const sockaddr* from, socklen_t fromlen, const uint8_t* data, size_t len, uint64_t ts) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, 18) != 0) return;
    std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (auto it = by_cid.find(key); it != by_cid.end()) {
      auto c = it->second;
      c->on_packet(from, fromlen, data, len, ts);
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;  // not a new connection's Initial: dropped
    accept(hd, from, fromlen, data, len, ts);
  }

  void accept(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t fromlen, const uint8_t* data, size_t len,
              uint64_t ts) {
    auto core = std::make_shared<ConnectionCore>(ConnectionCore::Role::Server, sock);
    core->owned.push_back(cred);
    std::weak_ptr<Listener> self = weak_from_this();
    ConnectionCore* raw = core.get();
    core->on_cid = [self, raw](const ngtcp2_cid& cid, bool added) {
      auto l = self.lock();
      if (!l) return;
      std::string k(reinterpret_cast<const char*>(cid.data), cid.datalen);
      if (added) {
        auto it = l->cids_of.find(raw);
        if (it == l->cids_of.end()) return;
        auto owner = l->by_cid.find(it->second.front());
        l->by_cid[k] = owner->second;
        it->second.push_back(k);
      } else {
        l->by_cid.erase(k);
      }
    };
    core->on_established = [self, raw] {
      auto l = self.lock();
      if (!l || l->stopped) return;
      auto it = l->cids_of.find(raw);
      if (it == l->cids_of.end()) return;
      auto c = l->by_cid[it->second.front()];
      if (l->on_connection) l->on_connection(std::make_unique<Connection>(c));
    };
    core->on_dead = [self, raw] {
      auto l = self.lock();
      if (!l) return;
      auto it = l->cids_of.find(raw);
      if (it == l->cids_of.end()) return;
      auto keep = l->by_cid[it->second.front()];
      for (const auto& k : it->second) l->by_cid.erase(k);
      l->cids_of.erase(it);
      rt().post([keep] {});  // released after the current callback
    };
    // The first two IDs route here before the connection exists; on_cid adds them through the
    // record made now.
    std::string k1(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
    cids_of[raw] = {k1};
    by_cid[k1] = core;
    sockaddr_storage remote{};
    std::memcpy(&remote, from, fromlen);
    ConnectionOptions copt;
    copt.idle_timeout_ns = opt.idle_timeout_ns;
    copt.keep_alive_ns = 0;
    copt.max_peer_streams = opt.max_streams;
    copt.stream_window = opt.stream_window;
    copt.max_stream_window = opt.max_stream_window;
    copt.conn_window = opt.connection_window;
    copt.max_conn_window = opt.max_connection_window;
    copt.oldest_stream_first = true;
    copt.cc_algo = kServerCongestionControl;
    if (auto e = core->init_server(hd, remote, fromlen, cred->get(), opt.alpn, copt)) {
      by_cid.erase(k1);
      cids_of.erase(raw);
      return;
    }
    rt().add_driver(core);
    core->on_packet(from, fromlen, data, len, ts);
  }

  void shutdown() {
    if (stopped) return;
    stopped = true;
    std::vector<std::shared_ptr<ConnectionCore>> all;
    for (auto& [k, c] : by_cid) all.push_back(c);
    for (auto& c : all) c->close_local(0, "");
    by_cid.clear();
    cids_of.clear();
    on_connection = nullptr;
    rt().remove_fd(sock->fd());
  }
};

ServerEndpoint::ServerEndpoint(std::shared_ptr<Listener> l, uint16_t port) : l_(std::move(l)), port_(port) {}

zembo_core::Result<std::unique_ptr<ServerEndpoint>, EndpointError> ServerEndpoint::bind(ServerOptions options,
                                                                                       OnConnection on_connection) {
  auto cred = server_credentials(options.cert_file, options.key_file);
  if (!cred.ok()) return zembo_core::Err{std::move(cred).error()};
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  std::string port = std::to_string(options.port);
  if (int rv = getaddrinfo(options.bind_address.c_str(), port.c_str(), &hints, &res); rv != 0) {
    return zembo_core::Err{EndpointError{"binding " + options.bind_address, {gai_strerror(rv)}}};
  }
  int fd = -1;
  auto e = make_udp_socket(res->ai_addr, res->ai_addrlen, fd);
  freeaddrinfo(res);
  if (e) return zembo_core::Err{EndpointError{"binding " + options.bind_address + " port " + port, {*e}}};
  auto l = std::make_shared<Listener>();
  l->opt = std::move(options);
  l->on_connection = std::move(on_connection);
  l->sock = std::make_shared<UdpSocket>(fd);
  l->cred = std::move(cred).value();
  uint16_t bound = bound_port(fd);
  rt().post([l] { rt().add_fd(l->sock->fd(), l); });
  return std::unique_ptr<ServerEndpoint>(new ServerEndpoint(std::move(l), bound));
}

ServerEndpoint::~ServerEndpoint() {
  if (rt().on_runtime_thread()) {
    rt().post([l = l_] { l->shutdown(); });
    return;
  }
  std::promise<void> done;
  rt().post([l = l_, &done] {
    l->shutdown();
    done.set_value();
  });
  done.get_future().wait();
}

uint16_t ServerEndpoint::port() const { return port_; }

}  // namespace zembo_proto::quic
