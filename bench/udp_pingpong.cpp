// zembo-udp-pingpong: the round-trip floor of bench/run. Two processes on loopback exchange UDP
// datagrams request/answer, one at a time, for SECONDS: no encryption, no transport state, no
// threads besides the two that block in recv. A control-stream exchange of ours can come near this
// figure but never beat it, so exchanges per second are compared with it.
//
//   zembo-udp-pingpong SECONDS REQUEST_BYTES ANSWER_BYTES
//
// Prints `udp_pingpong_per_s: N` and `udp_round_trip_us: N` (the median of the whole run's rounds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int fail(const char* what) {
  std::fprintf(stderr, "zembo-udp-pingpong: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int bound_socket(sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The answering process: one answer of answer_bytes per datagram received, until killed.
[[noreturn]] void answer_forever(int fd, size_t answer_bytes) {
  std::vector<char> in(65536), out(answer_bytes, 'a');
  for (;;) {
    sockaddr_in from{};
    socklen_t fromlen = sizeof(from);
    ssize_t n = recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    (void)!sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromlen);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zembo-udp-pingpong SECONDS REQUEST_BYTES ANSWER_BYTES\n");
    return 2;
  }
  double seconds = std::atof(argv[1]);
  size_t req_bytes = std::strtoul(argv[2], nullptr, 10), answer_bytes = std::strtoul(argv[3], nullptr, 10);
  if (seconds <= 0 || req_bytes == 0 || answer_bytes == 0 || req_bytes > 65000 || answer_bytes > 65000) {
    std::fprintf(stderr, "zembo-udp-pingpong: bad arguments\n");
    return 2;
  }
  sockaddr_in server{}, client{};
  int sfd = bound_socket(server);
  if (sfd < 0) return fail("server socket");
  pid_t child = fork();
  if (child < 0) return fail("fork");
  if (child == 0) answer_forever(sfd, answer_bytes);
  close(sfd);
  int cfd = bound_socket(client);
  if (cfd < 0) return fail("client socket");
  if (connect(cfd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) return fail("connect");

  std::vector<char> req(req_bytes, 'q'), in(65536);
  std::vector<double> rounds;
  rounds.reserve(1 << 20);
  auto start = Clock::now();
  double elapsed = 0;
  int status = 0;
  while (elapsed < seconds) {
    auto t0 = Clock::now();
    if (send(cfd, req.data(), req.size(), 0) < 0) {
      status = fail("send");
      break;
    }
    ssize_t n;
    do n = recv(cfd, in.data(), in.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      status = fail("recv");
      break;
    }
    auto t1 = Clock::now();
    rounds.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    elapsed = std::chrono::duration<double>(t1 - start).count();
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (status != 0 || rounds.empty()) return status ? status : 1;
  std::nth_element(rounds.begin(), rounds.begin() + long(rounds.size() / 2), rounds.end());
  std::printf("udp_pingpong_per_s: %.6g\n", double(rounds.size()) / elapsed);
  std::printf("udp_round_trip_us: %.6g\n", rounds[rounds.size() / 2]);
  return 0;
}
