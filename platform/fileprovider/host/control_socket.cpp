#include "platform/fileprovider/host/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kit/trace_log.h"
#include "platform/fileprovider/host/host_error.h"

namespace zembo_fp::host {

namespace fs = std::filesystem;

namespace {

std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
  return out;
}

sockaddr_un addressOf(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
  return a;
}

// Reads up to a line feed; false on end, error or time-out.
bool readLine(int fd, std::string& line, int timeoutMs) {
  line.clear();
  char c;
  while (line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

bool writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string encodeAnswer(const std::optional<Error>& e) {
  if (!e) return "ok";
  return "error\t" + oneLine(e->domain()) + "\t" + std::to_string(e->code()) + "\t" + oneLine(e->localizedDescription());
}

std::optional<Error> decodeAnswer(const std::string& line) {
  if (line == "ok") return std::nullopt;
  if (line.rfind("error\t", 0) == 0) {
    auto a = line.find('\t', 6);
    auto b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b != std::string::npos) {
      std::string domain = line.substr(6, a - 6);
      std::string code = line.substr(a + 1, b - a - 1);
      char* end = nullptr;
      long long v = std::strtoll(code.c_str(), &end, 10);
      if (end && *end == '\0' && !code.empty()) return Error(domain, v, line.substr(b + 1));
    }
  }
  return hostError(HostErrorCode::hostUnreachable, "risposta non valida dal processo del dominio");
}

zembo_core::Result<std::unique_ptr<ControlServer>, Error> ControlServer::listen(const fs::path& socketPath,
                                                                                Handler handler) {
  std::unique_ptr<ControlServer> s(new ControlServer);
  s->path_ = socketPath;
  s->handler_ = std::move(handler);
  s->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0)
    return zembo_core::Err{hostError(HostErrorCode::localFailure, std::string("socket: ") + std::strerror(errno))};
  ::unlink(socketPath.c_str());
  auto addr = addressOf(socketPath);
  // The directory is closed to others already; the socket itself is made the user's alone too.
  mode_t old = ::umask(077);
  int rc = ::bind(s->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(s->fd_, 16) != 0) {
    int e = errno;
    ::close(s->fd_);
    s->fd_ = -1;
    return zembo_core::Err{hostError(HostErrorCode::localFailure,
                                     "socket di controllo " + socketPath.string() + ": " + std::strerror(e))};
  }
  ControlServer* raw = s.get();
  for (int i = 0; i < kWorkers; ++i) s->workers_.emplace_back([raw] { raw->serveLoop(); });
  s->acceptor_ = std::thread([raw] { raw->acceptLoop(); });
  return s;
}

void ControlServer::acceptLoop() {
  const std::string busy =
      encodeAnswer(hostError(HostErrorCode::hostUnreachable,
                             "il processo del dominio è occupato da troppe richieste; riprovare tra poco")) +
      "\n";
  while (true) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
    }
    if (c < 0) {
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
      // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or a peer that gave up:
      // the connection waits in the backlog or is lost, and serving goes on once there is room.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      zembo_kit::appendHostTrace("control connection from another user (uid " + std::to_string(cred.uid) +
                                 ") refused");
      ::close(c);
      continue;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (waiting_.size() < kMaxWaiting) {
        waiting_.push_back(c);
        wake_.notify_one();
        continue;
      }
    }
    // A fresh connection's buffer holds the short answer whole: the send never waits.
    ::send(c, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(c);
  }
}

void ControlServer::serveLoop() {
  while (true) {
    int c;
    {
      std::unique_lock<std::mutex> l(mu_);
      wake_.wait(l, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      c = waiting_.front();
      waiting_.pop_front();
    }
    std::string line;
    if (readLine(c, line, 10000)) writeAll(c, encodeAnswer(handler_(line)) + "\n");
    ::close(c);
  }
}

ControlServer::~ControlServer() {
  std::deque<int> unanswered;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    unanswered.swap(waiting_);
  }
  wake_.notify_all();
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (fd_ >= 0) ::close(fd_);
  for (int c : unanswered) ::close(c);
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  ::unlink(path_.c_str());
}

zembo_core::Result<ControlReply, Error> sendControl(const fs::path& socketPath, const std::string& command,
                                                    int timeoutSeconds) {
  auto unreachable = [&](const std::string& why) {
    return zembo_core::Err{hostError(HostErrorCode::hostUnreachable, "il processo del dominio non risponde (" + why + ")")};
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unreachable(std::strerror(errno));
  // A connect waits while the host's backlog is full (a host that stopped accepting): within the
  // same limit as the answer.
  timeval limit{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto addr = addressOf(socketPath);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return unreachable(std::strerror(e));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    ::close(fd);
    return unreachable("il socket appartiene a un altro utente");
  }
  std::string line;
  bool ok = writeAll(fd, command + "\n") && readLine(fd, line, timeoutSeconds * 1000);
  ::close(fd);
  if (!ok) return unreachable("nessuna risposta");
  return ControlReply{decodeAnswer(line), cred.pid};
}

}  // namespace zembo_fp::host
