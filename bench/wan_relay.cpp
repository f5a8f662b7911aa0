// zembo-wan-relay: a UDP relay that puts a wide-area path between a client and a server on this
// machine, for bench/wan. Each direction gets a one-way delay, seeded random loss, optional
// reordering and an optional bottleneck: a rate limit with a bounded queue (a packet that finds the
// queue full is dropped, as a router's tail drop does).
//
//   zembo-wan-relay --to HOST:PORT [--listen PORT] [--delay-ms D] [--loss P] [--seed S]
//                   [--reorder P --reorder-ms X] [--rate-mbit R --queue-bytes Q] [--control PORT]
//   zembo-wan-relay --ceiling SECONDS
//   zembo-wan-relay --round-trip DELAY_MS COUNT
//   zembo-wan-relay --ask CONTROL_PORT stats|reset
//
// The relay listens on 127.0.0.1:PORT (0: any free port) and prints "listening on port N" and
// "control on port M". Each client address gets an upstream socket of its own, so that several
// connections may pass at once and the server sees each at its own address. The control port
// answers the datagram "stats" with `name: value` lines about what passed since the last "reset".
//
// --ceiling measures the relay itself: a sender in this process sends 1200-byte datagrams as fast
// as it can through a relay with a 10 ms delay to a sink in this process, and the sink's rate is
// printed as relay_ceiling_mbps. Every figure bench/wan takes through the relay must stay well
// below it. --round-trip measures the round trip of a path with that one-way delay as a datagram
// sees it (path_rtt_median_ms): the delay twice, plus the relay's own time to forward.
//
// One thread per direction receives in batches (with UDP receive offload where the kernel has it),
// keeps the packets in order of their delivery time and sends them in batches when they are due;
// the waits are nanosecond timeouts with a 1 us timer slack, so the delay holds to some 0.1 ms on an
// idle machine. Arrival times are the kernel's receive stamps, so a relay thread that was not
// scheduled for a while still queues what came meanwhile at the times it came. Datagrams above
// 1,472 bytes are dropped, as on a path with the usual 1,500-byte MTU.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kBatch = 64;
constexpr size_t kRecvBuf = 65536;  // a coalesced receive holds up to 64 KiB
constexpr int kSocketBuffer = 32 << 20;
constexpr size_t kHistogramBuckets = 2000;  // queueing delay in 0.1 ms steps, up to 200 ms
// Behind a bottleneck: how far ahead of its time a packet may leave, so that a wake-up sends a few
// packets at once rather than one per 0.1 ms timer; and how far the link's clock may lag behind when
// this thread woke up late, so that it catches up with at most that much sent at once (2 ms of the
// link's rate) instead of falling behind the rate for good or bursting everything that fell due.
constexpr uint64_t kOutputSlackNs = 250000;
constexpr uint64_t kOutputCatchUpNs = 2000000;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zembo-wan-relay: %s\n", what.c_str());
  std::exit(1);
}

struct Shape {
  uint64_t delay_ns = 0;
  double loss = 0;
  double reorder = 0;
  uint64_t reorder_ns = 0;
  double rate_bytes_per_s = 0;  // 0: no bottleneck
  uint64_t queue_bytes = 0;
};

// splitmix64: a seeded sequence, so that a shape loses the same packets in every run that sends
// the same packets.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t s_;
};

// What passed one direction since the last reset; written by that direction's thread, read by the
// control thread.
struct Stats {
  std::atomic<uint64_t> packets{0}, bytes{0}, lost{0}, queue_drops{0}, kernel_drops{0}, oversize{0}, overflow{0};
  std::atomic<uint64_t> max_queue_bytes{0}, queue_delay_sum_ns{0}, queued{0};
  std::array<std::atomic<uint64_t>, kHistogramBuckets> delay_hist{};

  void reset() {
    for (auto* a : {&packets, &bytes, &lost, &queue_drops, &kernel_drops, &oversize, &overflow, &max_queue_bytes,
                    &queue_delay_sum_ns, &queued}) {
      a->store(0, std::memory_order_relaxed);
    }
    for (auto& h : delay_hist) h.store(0, std::memory_order_relaxed);
  }
  void add_delay(uint64_t ns) {
    queue_delay_sum_ns.fetch_add(ns, std::memory_order_relaxed);
    queued.fetch_add(1, std::memory_order_relaxed);
    delay_hist[std::min<size_t>(ns / 100000, kHistogramBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
  }
  // The queueing delay below which a fraction q of the packets waited, in ms.
  double delay_quantile_ms(double q) const {
    uint64_t total = 0;
    for (const auto& h : delay_hist) total += h.load(std::memory_order_relaxed);
    if (total == 0) return 0;
    uint64_t want = uint64_t(std::ceil(q * double(total))), seen = 0;
    for (size_t i = 0; i < kHistogramBuckets; ++i) {
      seen += delay_hist[i].load(std::memory_order_relaxed);
      if (seen >= want) return double(i) * 0.1;
    }
    return double(kHistogramBuckets) * 0.1;
  }
};

// The largest UDP payload an IPv4 path with the usual 1500-byte MTU carries: a larger datagram is
// dropped, as such a path drops it, so path MTU discovery finds what a user's path would allow.
constexpr size_t kMaxPayload = 1472;

struct Packet {
  uint64_t due = 0;
  int fd = -1;                       // the socket it leaves by
  const sockaddr_in6* to = nullptr;  // null on a connected socket
  size_t len = 0;
  uint8_t data[kMaxPayload];
};

// Packet buffers, allocated in large blocks once and reused: allocating per packet made the
// relay's own memory management its bottleneck.
class PacketPool {
 public:
  static constexpr size_t kBlock = 4096;
  static constexpr size_t kMaxPackets = 128 * 1024;  // some 190 MB: far above any shape's bytes in flight

  Packet* get() {
    if (free_.empty()) {
      if (blocks_.size() * kBlock >= kMaxPackets) return nullptr;
      blocks_.push_back(std::make_unique<Packet[]>(kBlock));
      for (size_t i = 0; i < kBlock; ++i) free_.push_back(&blocks_.back()[i]);
    }
    Packet* p = free_.back();
    free_.pop_back();
    return p;
  }
  void put(Packet* p) { free_.push_back(p); }

 private:
  std::vector<std::unique_ptr<Packet[]>> blocks_;
  std::vector<Packet*> free_;
};

// One direction of the path: packets in, delayed, lost, queued and out.
class Direction {
 public:
  Direction(Shape shape, uint64_t seed, Stats& stats) : shape_(shape), rng_(seed), stats_(stats) {}

  // A datagram that arrived at now, to leave by fd (to: its destination on an unconnected socket).
  void arrive(uint64_t now, const uint8_t* data, size_t len, int fd, const sockaddr_in6* to) {
    now = std::max(now, last_arrival_);  // kernel stamps of two sockets may cross by a little
    last_arrival_ = now;
    if (len > kMaxPayload) {
      stats_.oversize.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (shape_.loss > 0 && rng_.uniform() < shape_.loss) {
      stats_.lost.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    uint64_t depart = now;
    if (shape_.rate_bytes_per_s > 0) {
      uint64_t backlog_ns = link_free_at_ > now ? link_free_at_ - now : 0;
      uint64_t backlog = uint64_t(double(backlog_ns) * shape_.rate_bytes_per_s / 1e9);
      if (backlog + len > shape_.queue_bytes) {
        stats_.queue_drops.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      uint64_t after = backlog + len;
      if (after > stats_.max_queue_bytes.load(std::memory_order_relaxed)) {
        stats_.max_queue_bytes.store(after, std::memory_order_relaxed);
      }
      stats_.add_delay(backlog_ns);
      link_free_at_ = std::max(now, link_free_at_) + uint64_t(double(len) * 1e9 / shape_.rate_bytes_per_s);
      depart = link_free_at_;
    }
    Packet* p = pool_.get();
    if (!p) {
      stats_.overflow.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::memcpy(p->data, data, len);
    p->len = len;
    p->fd = fd;
    p->to = to;
    p->due = depart + shape_.delay_ns;
    stats_.packets.fetch_add(1, std::memory_order_relaxed);
    stats_.bytes.fetch_add(len, std::memory_order_relaxed);
    if (shape_.reorder > 0 && rng_.uniform() < shape_.reorder) {
      p->due += shape_.reorder_ns;
      late_.push_back(p);
      std::push_heap(late_.begin(), late_.end(), Later());
    } else {
      fifo_.push_back(p);  // due times never decrease here
    }
  }

  uint64_t next_due() const {
    uint64_t t = UINT64_MAX;
    if (!fifo_.empty()) t = fifo_.front()->due;
    if (!late_.empty()) t = std::min(t, late_.front()->due);
    if (t != UINT64_MAX && shape_.rate_bytes_per_s > 0) t = std::max(t, out_free_at_);
    return t;
  }

  // Sends what is due at now, in order of due time, in batches per socket. Behind a bottleneck,
  // packets leave no closer together than the link's rate (but for a catch-up of 2 ms): when this
  // thread was not scheduled for a while, what fell due meanwhile comes out late rather than in one
  // burst faster than the link, which a sender would take for a wider link.
  void send_due(uint64_t now) {
    const bool paced = shape_.rate_bytes_per_s > 0;
    for (;;) {
      batch_.clear();
      auto& batch = batch_;
      while (batch.size() < kBatch) {
        if (paced && out_free_at_ > now + kOutputSlackNs) break;
        bool from_late = !late_.empty() && late_.front()->due <= now &&
                         (fifo_.empty() || late_.front()->due < fifo_.front()->due);
        Packet* p = nullptr;
        if (from_late) {
          if (!batch.empty() && late_.front()->fd != batch.front()->fd) break;
          std::pop_heap(late_.begin(), late_.end(), Later());
          p = late_.back();
          late_.pop_back();
        } else if (!fifo_.empty() && fifo_.front()->due <= now) {
          if (!batch.empty() && fifo_.front()->fd != batch.front()->fd) break;
          p = fifo_.front();
          fifo_.pop_front();
        } else {
          break;
        }
        batch.push_back(p);
        if (paced) {
          out_free_at_ = std::max({out_free_at_, p->due, now > kOutputCatchUpNs ? now - kOutputCatchUpNs : 0}) +
                         uint64_t(double(p->len) * 1e9 / shape_.rate_bytes_per_s);
        }
      }
      if (batch.empty()) return;
      send_batch(batch);
      for (Packet* p : batch) pool_.put(p);
    }
  }

 private:
  // Runs of equal-sized packets to one destination leave as one segmented send (UDP GSO), as the
  // QUIC endpoints send them: per-packet system calls would make the relay the bottleneck.
  static void send_batch(const std::vector<Packet*>& batch, size_t first = 0) {
    mmsghdr m[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) char ctrl[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    size_t nmsg = 0, p = first;
    while (p < batch.size()) {
      size_t seg = batch[p]->len, cnt = 1, total = seg;
      if (segmenting.load(std::memory_order_relaxed)) {
        while (p + cnt < batch.size() && batch[p + cnt]->to == batch[p]->to && batch[p + cnt]->len <= seg &&
               total + batch[p + cnt]->len <= 65000) {
          total += batch[p + cnt]->len;
          if (batch[p + cnt++]->len < seg) break;
        }
      }
      auto& h = m[nmsg].msg_hdr;
      h = {};
      h.msg_iov = &iov[p];
      h.msg_iovlen = cnt;
      for (size_t i = 0; i < cnt; ++i) iov[p + i] = {batch[p + i]->data, batch[p + i]->len};
      if (batch[p]->to) {
        h.msg_name = const_cast<sockaddr_in6*>(batch[p]->to);
        h.msg_namelen = sizeof(sockaddr_in6);
      }
      if (cnt > 1) {
        h.msg_control = ctrl[nmsg];
        h.msg_controllen = sizeof(ctrl[nmsg]);
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t s16 = uint16_t(seg);
        std::memcpy(CMSG_DATA(c), &s16, sizeof(s16));
      }
      ++nmsg;
      p += cnt;
    }
    size_t done = 0;
    while (done < nmsg) {
      int r = sendmmsg(batch.front()->fd, m + done, unsigned(nmsg - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd pfd{batch.front()->fd, POLLOUT, 0};
          poll(&pfd, 1, 10);
          continue;
        }
        if (m[done].msg_hdr.msg_controllen != 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
          segmenting = false;  // this kernel or device cannot segment: packet by packet from now on
          return send_batch(batch, size_t(m[done].msg_hdr.msg_iov - iov));
        }
        ++done;  // an unreachable peer: that packet is lost, as on a real path
        continue;
      }
      done += size_t(r);
    }
  }

  static inline std::atomic<bool> segmenting{true};

  struct Later {
    bool operator()(const Packet* a, const Packet* b) const { return a->due > b->due; }
  };

  Shape shape_;
  Rng rng_;
  Stats& stats_;
  uint64_t link_free_at_ = 0;
  uint64_t out_free_at_ = 0;  // behind a bottleneck: when the link may deliver the next packet
  uint64_t last_arrival_ = 0;
  PacketPool pool_;
  std::deque<Packet*> fifo_;
  std::vector<Packet*> late_;  // a heap: the packets held back to come out of order
  std::vector<Packet*> batch_;
};

int udp_socket(int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  int buf = kSocketBuffer, on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  }
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  return fd;
}

sockaddr_in6 loopback6(uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr.s6_addr[10] = 0xff;
  a.sin6_addr.s6_addr[11] = 0xff;
  a.sin6_addr.s6_addr[12] = 127;
  a.sin6_addr.s6_addr[15] = 1;
  return a;
}

int bind_dual_stack(uint16_t port) {
  int fd = udp_socket(AF_INET6);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 a = loopback6(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die(std::string("bind: ") + std::strerror(errno));
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

// Receives every datagram waiting on fd, coalesced ones split again; fn(from, data, len, at) for
// each, at being when the kernel received it (monotonic ns): a relay that was not scheduled for a
// while still queues what came meanwhile at the times it came, not all at once when it wakes.
// Adds the kernel's count of datagrams it dropped for a full buffer to drops.
void receive_all(int fd, std::vector<uint8_t>& bufs, std::atomic<uint64_t>& drops, uint32_t& last_ovfl,
                 const std::function<void(const sockaddr_in6&, const uint8_t*, size_t, uint64_t)>& fn) {
  mmsghdr m[kBatch];
  iovec iov[kBatch];
  sockaddr_in6 from[kBatch];
  alignas(cmsghdr) char ctrl[kBatch][CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint32_t)) +
                                     CMSG_SPACE(sizeof(timespec))];
  // A few batches per turn, so that what is due leaves on time while a sender floods the relay.
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs.data() + i * kRecvBuf, kRecvBuf};
      m[i].msg_hdr = {};
      m[i].msg_hdr.msg_name = &from[i];
      m[i].msg_hdr.msg_namelen = sizeof(from[i]);
      m[i].msg_hdr.msg_iov = &iov[i];
      m[i].msg_hdr.msg_iovlen = 1;
      m[i].msg_hdr.msg_control = ctrl[i];
      m[i].msg_hdr.msg_controllen = sizeof(ctrl[i]);
    }
    int n = recvmmsg(fd, m, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    // The kernel's stamps are of the real-time clock; the queue runs on the monotonic one.
    const uint64_t mono = now_ns();
    timespec rt;
    clock_gettime(CLOCK_REALTIME, &rt);
    const int64_t real_minus_mono = int64_t(uint64_t(rt.tv_sec) * 1000000000ull + uint64_t(rt.tv_nsec)) - int64_t(mono);
    for (int i = 0; i < n; ++i) {
      size_t seg = 0;
      uint64_t at = mono;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m[i].msg_hdr); c; c = CMSG_NXTHDR(&m[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int v;
          std::memcpy(&v, CMSG_DATA(c), sizeof(v));
          seg = size_t(std::max(v, 0));
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
          int64_t stamp = int64_t(uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec)) - real_minus_mono;
          if (stamp > 0 && uint64_t(stamp) <= mono) at = uint64_t(stamp);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t v;
          std::memcpy(&v, CMSG_DATA(c), sizeof(v));
          if (v != last_ovfl) {
            drops.fetch_add(v - last_ovfl, std::memory_order_relaxed);
            last_ovfl = v;
          }
        }
      }
      const uint8_t* d = bufs.data() + size_t(i) * kRecvBuf;
      size_t len = m[i].msg_len;
      if (seg == 0 || seg >= len) {
        fn(from[i], d, len, at);
      } else {
        for (size_t off = 0; off < len; off += seg) fn(from[i], d + off, std::min(seg, len - off), at);
      }
    }
    if (n < int(kBatch)) return;
  }
}

// Waits until fd is readable or deadline (monotonic ns, UINT64_MAX: none) has come.
void wait_readable(int fd, uint64_t deadline) {
  pollfd pfd{fd, POLLIN, 0};
  if (deadline == UINT64_MAX) {
    ppoll(&pfd, 1, nullptr, nullptr);
    return;
  }
  uint64_t now = now_ns();
  if (deadline <= now) return;
  uint64_t d = deadline - now;
  timespec ts{time_t(d / 1000000000ull), long(d % 1000000000ull)};
  ppoll(&pfd, 1, &ts, nullptr);
}

// A client seen at the listening socket, with its own socket towards the server.
struct Client {
  sockaddr_in6 addr{};
  int upstream = -1;
  uint32_t last_ovfl = 0;
};

class Relay {
 public:
  Relay(uint16_t listen_port, sockaddr_in6 target, Shape shape, uint64_t seed)
      : target_(target),
        up_(shape, seed, up_stats_),
        down_(shape, seed ^ 0x5a5a5a5a5a5a5a5aull, down_stats_) {
    listen_fd_ = bind_dual_stack(listen_port);
    down_epoll_ = epoll_create1(EPOLL_CLOEXEC);
  }

  uint16_t port() const { return port_of(listen_fd_); }

  void start() {
    threads_.emplace_back([this] { run_up(); });
    threads_.emplace_back([this] { run_down(); });
  }

  // Detached: the process ends with the relay.
  void detach() {
    for (auto& t : threads_) t.detach();
  }

  std::string stats_text() {
    std::string out;
    auto line = [&](const std::string& k, double v) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "%s: %.6g\n", k.c_str(), v);
      out += buf;
    };
    for (auto [name, s] : {std::pair<const char*, Stats*>{"up", &up_stats_}, {"down", &down_stats_}}) {
      std::string p = name;
      line(p + "_packets", double(s->packets.load()));
      line(p + "_bytes", double(s->bytes.load()));
      line(p + "_lost", double(s->lost.load()));
      line(p + "_queue_drops", double(s->queue_drops.load()));
      line(p + "_kernel_drops", double(s->kernel_drops.load()));
      line(p + "_oversize_drops", double(s->oversize.load()));
      line(p + "_overflow_drops", double(s->overflow.load()));
      line(p + "_max_queue_bytes", double(s->max_queue_bytes.load()));
      uint64_t q = s->queued.load();
      line(p + "_queue_delay_mean_ms", q ? double(s->queue_delay_sum_ns.load()) / double(q) / 1e6 : 0.0);
      line(p + "_queue_delay_p50_ms", s->delay_quantile_ms(0.5));
      line(p + "_queue_delay_p95_ms", s->delay_quantile_ms(0.95));
    }
    return out;
  }

  void reset_stats() {
    up_stats_.reset();
    down_stats_.reset();
  }

 private:
  void run_up() {
    prctl(PR_SET_TIMERSLACK, 1000UL);
    std::vector<uint8_t> bufs(kBatch * kRecvBuf);
    uint32_t ovfl = 0;
    std::unordered_map<std::string, Client*> clients;
    for (;;) {
      wait_readable(listen_fd_, up_.next_due());
      receive_all(listen_fd_, bufs, up_stats_.kernel_drops, ovfl,
                  [&](const sockaddr_in6& from, const uint8_t* d, size_t n, uint64_t at) {
        std::string key(reinterpret_cast<const char*>(&from), sizeof(from));
        auto it = clients.find(key);
        if (it == clients.end()) it = clients.emplace(key, add_client(from)).first;
        up_.arrive(at, d, n, it->second->upstream, nullptr);
      });
      up_.send_due(now_ns());
    }
  }

  Client* add_client(const sockaddr_in6& from) {
    auto* c = new Client;  // lives as long as the process: clients are few
    c->addr = from;
    c->upstream = udp_socket(AF_INET6);
    int off = 0;
    setsockopt(c->upstream, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    if (connect(c->upstream, reinterpret_cast<const sockaddr*>(&target_), sizeof(target_)) != 0) {
      die(std::string("connect to the server: ") + std::strerror(errno));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(down_epoll_, EPOLL_CTL_ADD, c->upstream, &ev);
    return c;
  }

  void run_down() {
    prctl(PR_SET_TIMERSLACK, 1000UL);
    std::vector<uint8_t> bufs(kBatch * kRecvBuf);
    epoll_event evs[64];
    for (;;) {
      // ppoll on the epoll descriptor itself: epoll_wait's timeout has whole milliseconds only.
      wait_readable(down_epoll_, down_.next_due());
      int n = epoll_wait(down_epoll_, evs, 64, 0);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Client*>(evs[i].data.ptr);
        receive_all(c->upstream, bufs, down_stats_.kernel_drops, c->last_ovfl,
                    [&](const sockaddr_in6&, const uint8_t* d, size_t len, uint64_t at) {
                      down_.arrive(at, d, len, listen_fd_, &c->addr);
                    });
      }
      down_.send_due(now_ns());
    }
  }

  sockaddr_in6 target_;
  int listen_fd_ = -1, down_epoll_ = -1;
  Stats up_stats_, down_stats_;
  Direction up_, down_;
  std::vector<std::thread> threads_;
};

sockaddr_in6 resolve(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) die("--to wants HOST:PORT");
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (int rv = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rv != 0) die(std::string("resolving: ") + gai_strerror(rv));
  sockaddr_in6 out{};
  if (res->ai_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    out = loopback6(ntohs(v4->sin_port));
    std::memcpy(&out.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  } else {
    std::memcpy(&out, res->ai_addr, sizeof(out));
  }
  freeaddrinfo(res);
  return out;
}

// Serves "stats" and "reset" on a loopback UDP port until the process ends.
void serve_control(Relay& relay, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die(std::string("control bind: ") + std::strerror(errno));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("control on port %u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    char buf[64];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) continue;
    std::string cmd(buf, size_t(n));
    std::string reply;
    if (cmd == "stats") {
      reply = relay.stats_text();
    } else if (cmd == "reset") {
      relay.reset_stats();
      reply = "ok\n";
    } else {
      reply = "unknown command\n";
    }
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

// The round trip of the emulated path as a datagram sees it: count exchanges of 60 bytes, one at a
// time, through a relay with this one-way delay (nothing lost) to an echo in this process. What
// lies above twice the delay is the relay's own time to wake up and forward, which every exchange
// measured through it pays as well.
int measure_round_trip(double delay_ms, int count) {
  int echo = bind_dual_stack(0);
  Shape shape;
  shape.delay_ns = uint64_t(delay_ms * 1e6);
  Relay relay(0, loopback6(port_of(echo)), shape, 1);
  relay.start();
  relay.detach();
  std::thread server([echo] {
    char buf[2048];
    for (;;) {
      sockaddr_in6 from{};
      socklen_t fl = sizeof(from);
      pollfd pfd{echo, POLLIN, 0};
      if (poll(&pfd, 1, 2000) <= 0) return;
      ssize_t n = recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) sendto(echo, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  server.detach();
  int fd = udp_socket(AF_INET6);
  sockaddr_in6 to = loopback6(relay.port());
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  std::vector<double> ms;
  char buf[2048] = {};
  for (int i = 0; i < count; ++i) {
    uint64_t t0 = now_ns();
    send(fd, buf, 60, 0);
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 1000) <= 0 || recv(fd, buf, sizeof(buf), 0) <= 0) continue;
    ms.push_back(double(now_ns() - t0) / 1e6);
  }
  if (ms.empty()) die("no answer through the relay");
  std::sort(ms.begin(), ms.end());
  std::printf("path_rtt_median_ms: %.6g\n", ms[ms.size() / 2]);
  std::printf("path_rtt_p90_ms: %.6g\n", ms[ms.size() * 9 / 10]);
  std::fflush(stdout);
  std::_Exit(0);  // the relay's threads never end
}

// Sends 1200-byte datagrams through a relay to a sink for `seconds` and prints the sink's rate.
int measure_ceiling(double seconds) {
  int sink = bind_dual_stack(0);
  Shape shape;
  shape.delay_ns = 10 * 1000000ull;
  Relay relay(0, loopback6(port_of(sink)), shape, 1);
  relay.start();
  relay.detach();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    int fd = udp_socket(AF_INET6);
    sockaddr_in6 to = loopback6(relay.port());
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // As a QUIC endpoint sends a burst: 50 datagrams of 1200 bytes per segmented send.
    std::vector<uint8_t> payload(50 * 1200, 0x5a);
    iovec iov{payload.data(), payload.size()};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))];
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof(ctrl);
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = 1200;
    std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
    while (!stop.load(std::memory_order_relaxed)) {
      if (sendmsg(fd, &h, 0) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd pfd{fd, POLLOUT, 0};
        poll(&pfd, 1, 1);
      }
    }
    close(fd);
  });
  std::vector<uint8_t> bufs(kBatch * kRecvBuf);
  std::atomic<uint64_t> sink_drops{0};
  uint32_t ovfl = 0;
  uint64_t bytes = 0, start = 0, end = 0;
  const uint64_t warmup = now_ns() + 300 * 1000000ull;  // past the delay and the first bursts
  const uint64_t finish = warmup + uint64_t(seconds * 1e9);
  for (;;) {
    wait_readable(sink, finish);
    uint64_t now = now_ns();
    if (now >= finish) break;
    receive_all(sink, bufs, sink_drops, ovfl, [&](const sockaddr_in6&, const uint8_t*, size_t n, uint64_t) {
      if (now < warmup) return;
      if (start == 0) start = now;
      bytes += n;
      end = now;
    });
  }
  stop = true;
  sender.join();
  double secs = end > start ? double(end - start) / 1e9 : 0;
  std::printf("relay_ceiling_mbps: %.6g\n", secs > 0 ? double(bytes) / 1e6 / secs : 0.0);
  std::printf("relay_ceiling_packets_per_s: %.6g\n", secs > 0 ? double(bytes) / 1200.0 / secs : 0.0);
  std::fflush(stdout);
  std::_Exit(0);  // the relay's threads never end
}

// Sends command to a relay's control port and prints its answer.
int ask(uint16_t port, const std::string& command) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sendto(fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  char buf[8192];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n < 0) die("no answer from the relay's control port");
  std::fwrite(buf, 1, size_t(n), stdout);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: zembo-wan-relay --to HOST:PORT [--listen PORT] [--delay-ms D] [--loss P] [--seed S]\n"
               "                       [--reorder P --reorder-ms X] [--rate-mbit R --queue-bytes Q] [--control PORT]\n"
               "       zembo-wan-relay --ceiling SECONDS\n"
               "       zembo-wan-relay --round-trip DELAY_MS COUNT\n"
               "       zembo-wan-relay --ask CONTROL_PORT stats|reset\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  Shape shape;
  std::string to;
  uint16_t listen_port = 0, control_port = 0;
  uint64_t seed = 1;
  double rate_mbit = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--ceiling") return measure_ceiling(std::atof(v.c_str()));
    if (a == "--round-trip") {
      return i + 1 < argc ? measure_round_trip(std::atof(v.c_str()), std::atoi(argv[i + 1])) : usage();
    }
    if (a == "--ask") return i + 1 < argc ? ask(uint16_t(std::atoi(v.c_str())), argv[i + 1]) : usage();
    if (a == "--to") to = v;
    else if (a == "--listen") listen_port = uint16_t(std::atoi(v.c_str()));
    else if (a == "--control") control_port = uint16_t(std::atoi(v.c_str()));
    else if (a == "--delay-ms") shape.delay_ns = uint64_t(std::atof(v.c_str()) * 1e6);
    else if (a == "--loss") shape.loss = std::atof(v.c_str());
    else if (a == "--seed") seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--reorder") shape.reorder = std::atof(v.c_str());
    else if (a == "--reorder-ms") shape.reorder_ns = uint64_t(std::atof(v.c_str()) * 1e6);
    else if (a == "--rate-mbit") rate_mbit = std::atof(v.c_str());
    else if (a == "--queue-bytes") shape.queue_bytes = std::strtoull(v.c_str(), nullptr, 10);
    else return usage();
  }
  if (to.empty()) return usage();
  if (rate_mbit > 0) {
    shape.rate_bytes_per_s = rate_mbit * 1e6 / 8;
    if (shape.queue_bytes == 0) die("--rate-mbit needs --queue-bytes");
  }
  Relay relay(listen_port, resolve(to), shape, seed);
  std::printf("listening on port %u\n", relay.port());
  relay.start();
  serve_control(relay, control_port);
  return 0;
}
