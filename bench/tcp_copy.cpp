// zembo-tcp-copy: the plain-TCP baseline of bench/run. Copies FILE to OUT through a loopback TCP
// connection, reading and writing 4 MiB at a time (the chunk size), and prints `tcp_copy_mbps: N`.
// No encryption, no hashing, no framing: the most a transfer of the same bytes can hope for on this
// machine with one connection. OUT "-" drops what arrives, leaving out the receiving disk.
//
//   zembo-tcp-copy FILE OUT|-
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"

namespace {

constexpr size_t kBlock = 4 << 20;

using Fd = zembo_core::UniqueFd;

int fail(const char* what) {
  std::fprintf(stderr, "zembo-tcp-copy: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Receives everything the peer sends on conn and writes it to out; the byte count, or -1.
long long receive(int conn, int out) {
  std::vector<char> buf(kBlock);
  long long total = 0;
  for (;;) {
    ssize_t n = ::recv(conn, buf.data(), buf.size(), MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return total;
    for (ssize_t w = 0; out >= 0 && w < n;) {
      ssize_t k = ::pwrite(out, buf.data() + w, size_t(n - w), total + w);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return -1;
      w += k;
    }
    total += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zembo-tcp-copy FILE OUT|-\n");
    return 2;
  }
  Fd in(::open(argv[1], O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(argv[1]);
  const bool discard = std::strcmp(argv[2], "-") == 0;
  Fd out(discard ? -1 : ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!discard && out.get() < 0) return fail(argv[2]);

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail("bind");
  if (::listen(listener.get(), 1) < 0) return fail("listen");
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) return fail("getsockname");

  auto start = std::chrono::steady_clock::now();
  long long received = -1;
  std::thread receiver([&] {
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    Fd conn(c);
    received = receive(conn.get(), out.get());
  });

  long long sent = 0;
  {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0 || ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      ::shutdown(listener.get(), SHUT_RDWR);
      receiver.join();
      return fail("connect");
    }
    std::vector<char> buf(kBlock);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read");
      if (n == 0) break;
      for (ssize_t w = 0; w < n;) {
        ssize_t k = ::send(sock.get(), buf.data() + w, size_t(n - w), MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return fail("send");
        w += k;
      }
      sent += n;
    }
  }  // closing the socket ends the receiver's stream
  receiver.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (received != sent) {
    std::fprintf(stderr, "zembo-tcp-copy: sent %lld bytes, received %lld\n", sent, received);
    return 1;
  }
  std::printf("%s: %.6g\n", discard ? "tcp_stream_mbps" : "tcp_copy_mbps", double(sent) / 1e6 / secs);
  return 0;
}
