#include "platform/fileprovider/host/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/unique_fd.h"
#include "kit/trace_log.h"
#include "platform/fileprovider/host/control_socket.h"
#include "platform/fileprovider/host/fuse_host.h"
#include "platform/fileprovider/host/host_error.h"
#include "platform/fileprovider/host/host_paths.h"

namespace zembo_fp::host {

namespace fs = std::filesystem;

namespace {

// How long a starting host waits for another holder of the domain's lock to serve or to end; under
// the starter's own limit, so that the starter hears why.
constexpr std::chrono::seconds kLockWait{30};

void answerReady(int& fd, const std::optional<Error>& e) {
  if (fd < 0) return;
  std::string line = encodeAnswer(e) + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
  fd = -1;
}

class StopFlag {
 public:
  void set() {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return stop_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace

int runHost(int argc, char** argv, const ExtensionFactory& factory) {
  Domain domain;
  int readyFd = -1;
  HostOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "ZemboFileProvider: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--domain") domain.identifier = value();
    else if (a == "--display-name") domain.displayName = value();
    else if (a == "--ready-fd") readyFd = std::atoi(value().c_str());
    else if (a == "--fuse-device") options.fuseDevice = value();
    else if (a == "--fusermount") options.fusermount = value();
    else {
      std::cerr << "usage: ZemboFileProvider --domain IDENTIFIER --display-name NAME [--ready-fd N]\n";
      return 2;
    }
  }
  if (domain.identifier.empty()) {
    std::cerr << "usage: ZemboFileProvider --domain IDENTIFIER --display-name NAME [--ready-fd N]\n";
    return 2;
  }
  if (readyFd >= 0) ::fcntl(readyFd, F_SETFD, FD_CLOEXEC);

  // Signals are taken by one thread with sigwait, so every other thread runs with them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The domain's lock, held while this process may serve the domain.
  zembo_core::UniqueFd lock;
  auto fail = [&](const Error& e) {
    zembo_kit::appendHostTrace("host for domain " + domain.identifier + " not started: " + e.printedDescription());
    std::cerr << "ZemboFileProvider: " << e.localizedDescription() << "\n";
    // Released before the starter hears of the failure: a host it starts next (a retry, a fixed
    // set-up) must find the domain free, not held by a process that is still ending.
    lock.reset();
    answerReady(readyFd, e);
    return 1;
  };

  auto paths = domainPaths(domain);
  if (!paths) return fail(paths.error());
  if (auto r = prepareStateDirectory(*paths); !r) return fail(r.error());

  lock.reset(::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(hostError(HostErrorCode::localFailure, paths->lock.string() + ": " + std::strerror(errno)));
  // A held lock means another host is starting, serving or ending. Only a host that answers on the
  // control socket serves the domain, which is what the starter asked for; one that is ending
  // releases the lock, and then this one serves.
  for (auto until = std::chrono::steady_clock::now() + kLockWait;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (auto r = sendControl(paths->socket, "ping", 1); r && !r->error) {
      answerReady(readyFd, std::nullopt);
      return 0;
    }
    if (std::chrono::steady_clock::now() > until)
      return fail(hostError(HostErrorCode::alreadyServed,
                            "un altro processo tiene il dominio " + domain.identifier + " ma non risponde"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The extension writes fetched contents into its temporary directory; one of our own, beside the
  // cache on the same file system, lets them be moved into the cache without a copy.
  std::error_code ec;
  fs::remove_all(paths->tmp, ec);
  if (auto r = makePrivateDirectory(paths->tmp); !r) return fail(r.error());
  ::setenv("TMPDIR", paths->tmp.c_str(), 1);

  auto extension = factory(domain);
  if (!extension)
    return fail(hostError(HostErrorCode::hostNotStarted, "l'estensione del dominio non si crea"));

  options.domain = domain;
  options.mountpoint = paths->mountpoint;
  options.cacheDir = paths->cache;
  auto host = FuseHost::mount(options, extension);
  if (!host) return fail(host.error());
  // The first access to the folder would otherwise wait for the connection (settings, handshake,
  // sign-in). Preparing that fails (no settings yet, server down) costs nothing: every request
  // still connects when it finds no connection.
  if (auto preparing = std::dynamic_pointer_cast<Preparing>(extension)) {
    preparing->prepare([id = domain.identifier](std::optional<Error> e) {
      if (e) zembo_kit::appendHostTrace("warm-up of domain " + id + " failed: " + e->printedDescription());
      else zembo_kit::appendHostTrace("warm-up of domain " + id + " done");
    });
  }

  StopFlag stop;
  auto server = ControlServer::listen(paths->socket, [&](const std::string& cmd) -> std::optional<Error> {
    // Whoever asks reads the domain's shared files next, maybe: they hold every change made so far.
    (*host)->writeBatched();
    if (cmd == "ping") return std::nullopt;
    if (cmd == "signal") {
      auto r = (*host)->signalWorkingSet();
      if (!r) return r.error();
      return std::nullopt;
    }
    if (cmd == "reimport") {
      auto r = (*host)->reimport();
      if (!r) return r.error();
      return std::nullopt;
    }
    if (cmd == "stop") {
      stop.set();
      return std::nullopt;
    }
    return hostError(HostErrorCode::hostUnreachable, "comando sconosciuto");
  });
  if (!server) {
    (*host)->unmount();
    return fail(server.error());
  }
  answerReady(readyFd, std::nullopt);

  std::thread signals([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (sig != 0) zembo_kit::appendHostTrace("host for domain " + domain.identifier + " stopping on signal " + std::to_string(sig));
    stop.set();
  });
  stop.wait();
  (*host)->unmount();
  server->reset();
  extension->invalidate();
  fs::remove_all(paths->tmp, ec);
  // Wake the signal thread if a control "stop" ended the wait.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return 0;
}

}  // namespace zembo_fp::host
