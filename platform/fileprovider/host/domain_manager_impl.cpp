#include "platform/fileprovider/host/domain_manager_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "kit/local_files.h"
#include "kit/trace_log.h"
#include "platform/fileprovider/host/control_socket.h"
#include "platform/fileprovider/host/fuse_host.h"
#include "platform/fileprovider/host/host_error.h"
#include "platform/fileprovider/host/host_paths.h"

namespace zembo_fp::host {

namespace fs = std::filesystem;
using zembo_core::Err;
using zembo_core::Result;

fs::path domainRegistryFile() { return zembo_kit::stateDirectory() / "fp-domains.json"; }

Result<std::vector<Domain>, Error> readDomainRegistry() {
  auto path = domainRegistryFile();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::vector<Domain>{};
  auto text = zembo_kit::readWholeFile(path);
  auto unreadable = [&](const std::string& why) {
    return Err{hostError(HostErrorCode::registryUnreadable,
                         "registro dei domini illeggibile (" + path.string() + "): " + why)};
  };
  if (!text) return unreadable(text.error().message);
  std::vector<Domain> out;
  try {
    auto j = nlohmann::json::parse(*text);
    for (const auto& d : j.at("domains")) out.push_back({d.at("identifier").get<std::string>(), d.at("displayName").get<std::string>()});
  } catch (const std::exception& e) {
    return unreadable(e.what());
  }
  return out;
}

namespace {

Result<void, Error> writeDomainRegistry(const std::vector<Domain>& domains) {
  if (auto r = zembo_kit::createStateDirectory(zembo_kit::stateDirectory()); !r)
    return Err{hostError(HostErrorCode::registryUnreadable, r.error().message)};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : domains) list.push_back({{"displayName", d.displayName}, {"identifier", d.identifier}});
  nlohmann::json j = {{"domains", list}};
  if (auto r = zembo_kit::writeFileAtomically(domainRegistryFile(), j.dump()); !r)
    return Err{hostError(HostErrorCode::registryUnreadable, r.error().message)};
  return {};
}

bool executable(const fs::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0 && !fs::is_directory(p); }

fs::path resolveHostExecutable(const ManagerOptions& o) {
  if (!o.hostExecutable.empty()) return o.hostExecutable;
  if (const char* env = std::getenv("ZEMBO_FILE_PROVIDER_HOST"); env && *env) return env;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto dir = self.parent_path();
    for (const auto& c : {dir / "ZemboFileProvider", dir / ".." / "fileprovider" / "ZemboFileProvider"})
      if (executable(c)) return c.lexically_normal();
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path c = fs::path(p.substr(start, end - start)) / "ZemboFileProvider";
    if (executable(c)) return c;
    start = end + 1;
  }
  return {};
}

// True while some process holds the domain's lock (a host serves or is starting).
bool lockHeld(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

bool waitLockFree(const fs::path& lock, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (lockHeld(lock)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// The manager's thread and its queue of requests. The queue outlives the manager when a completion
// drops the last reference to it: the thread then still needs the queue to see that it must end.
struct RequestQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;

  std::function<void()> next() {  // empty once stopping and drained
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return stopping || !jobs.empty(); });
    if (jobs.empty()) return {};
    auto job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }
  static void run(std::shared_ptr<RequestQueue> q) {
    while (auto job = q->next()) job();
  }
};

class HostDomainManager::Impl {
 public:
  explicit Impl(ManagerOptions o) : opt_(std::move(o)), q_(std::make_shared<RequestQueue>()), worker_(RequestQueue::run, q_) {}
  ~Impl() {
    if (worker_.get_id() == std::this_thread::get_id()) {
      // A completion dropped the last reference: finish the queued requests here, while this
      // object still exists, and let the thread end by itself.
      while (true) {
        std::function<void()> job;
        {
          std::lock_guard<std::mutex> l(q_->mu);
          if (q_->jobs.empty()) {
            q_->stopping = true;
            break;
          }
          job = std::move(q_->jobs.front());
          q_->jobs.pop_front();
        }
        job();
      }
      worker_.detach();
      return;
    }
    {
      std::lock_guard<std::mutex> l(q_->mu);
      q_->stopping = true;
    }
    q_->cv.notify_all();
    worker_.join();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> l(q_->mu);
      q_->jobs.push_back(std::move(job));
    }
    q_->cv.notify_all();
  }

  bool running(const DomainPaths& p) {
    auto r = sendControl(p.socket, "ping", 5);
    return r && !r->error;
  }

  std::optional<Error> startHost(const Domain& d) {
    fs::path exe = resolveHostExecutable(opt_);
    if (!executable(exe))
      return hostError(HostErrorCode::hostNotStarted,
                       "programma ZemboFileProvider non trovato" + (exe.empty() ? std::string() : ": " + exe.string()) +
                           " (reinstallare Zembo Drive)");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return hostError(HostErrorCode::hostNotStarted, std::string("pipe: ") + std::strerror(errno));
    // Everything the child needs is made before fork: between fork and exec only async-signal-safe
    // calls are allowed in a process with threads.
    std::vector<std::string> args = {exe.string(), "--domain", d.identifier, "--display-name", d.displayName,
                                     "--ready-fd", std::to_string(fds[1])};
    for (const auto& a : opt_.extraHostArguments) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string execFailed =
        encodeAnswer(hostError(HostErrorCode::hostNotStarted, "ZemboFileProvider non si avvia: " + exe.string())) + "\n";

    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return hostError(HostErrorCode::hostNotStarted, std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
      // Detached: a session of its own, and not our child (the intermediate process exits), so it
      // outlives the application and leaves no zombie.
      ::setsid();
      if (::fork() != 0) ::_exit(0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      if (::chdir("/") != 0) {
      }
      int flags = ::fcntl(fds[1], F_GETFD);
      ::fcntl(fds[1], F_SETFD, flags & ~FD_CLOEXEC);
      ::execv(argv[0], argv.data());
      ssize_t ignored = ::write(fds[1], execFailed.data(), execFailed.size());
      (void)ignored;
      ::_exit(127);
    }
    ::close(fds[1]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string line;
    bool got = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.startTimeoutSeconds);
    char c;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd pf{fds[0], POLLIN, 0};
      int r = ::poll(&pf, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = ::read(fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (c == '\n') {
        got = true;
        break;
      }
      line += c;
    }
    ::close(fds[0]);
    if (!got)
      return hostError(HostErrorCode::hostNotStarted,
                       "il processo del dominio è terminato o non ha risposto prima di servire la cartella (vedere "
                       "~/.zembo/host.log)");
    auto e = decodeAnswer(line);
    if (e) return e;
    zembo_kit::appendHostTrace("host started for domain " + d.identifier);
    return std::nullopt;
  }

  std::optional<Error> stopHost(const Domain& d, const DomainPaths& p) {
    auto r = sendControl(p.socket, "stop", 30);
    pid_t pid = r ? r->peer : 0;
    if (!waitLockFree(p.lock, std::chrono::seconds(15)) && pid > 0) {
      zembo_kit::appendHostTrace("host of domain " + d.identifier + " did not stop; terminating it");
      ::kill(pid, SIGTERM);
      if (!waitLockFree(p.lock, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        waitLockFree(p.lock, std::chrono::seconds(5));
      }
    }
    // A host that died left its mount behind: take it away, as the host itself would have.
    if (!recoverStaleMount(p.mountpoint, "fusermount3"))
      return hostError(HostErrorCode::mountRefused,
                       "la cartella " + p.mountpoint.string() + " è ancora montata (provare \"fusermount3 -u -z\")");
    return std::nullopt;
  }

  // Brings up the host of every registered domain that has none, but `except`.
  std::optional<Error> ensureHosts(const std::string& except = {}) {
    auto domains = readDomainRegistry();
    if (!domains) return domains.error();
    std::optional<Error> first;
    for (const auto& d : *domains) {
      if (d.identifier == except) continue;
      auto p = domainPaths(d);
      if (!p) continue;
      if (running(*p)) continue;
      zembo_kit::appendHostTrace("domain " + d.identifier + " is registered but not served; starting its host");
      if (auto e = startHost(d)) {
        zembo_kit::appendHostTrace("starting the host of " + d.identifier + " failed: " + e->printedDescription());
        if (!first) first = e;
      }
    }
    return first;
  }

  std::optional<Error> add(const Domain& d) {
    auto p = domainPaths(d);
    if (!p) return p.error();
    ensureHosts(d.identifier);
    if (!running(*p))
      if (auto e = startHost(d)) return e;
    auto domains = readDomainRegistry();
    if (!domains) return domains.error();
    bool found = false;
    for (auto& x : *domains) {
      if (x.identifier == d.identifier) {
        x.displayName = d.displayName;
        found = true;
      }
    }
    if (!found) domains->push_back(d);
    if (auto r = writeDomainRegistry(*domains); !r) return r.error();
    return std::nullopt;
  }

  std::optional<Error> remove(const Domain& d) {
    auto domains = readDomainRegistry();
    if (!domains) return domains.error();
    ensureHosts(d.identifier);
    auto it = std::find_if(domains->begin(), domains->end(), [&](const Domain& x) { return x.identifier == d.identifier; });
    if (it == domains->end())
      return hostError(HostErrorCode::domainNotRegistered, "il dominio " + d.identifier + " non è registrato");
    auto p = domainPaths(*it);
    if (p)
      if (auto e = stopHost(*it, *p)) return e;
    domains->erase(it);
    if (auto r = writeDomainRegistry(*domains); !r) return r.error();
    return std::nullopt;
  }

  std::optional<Error> request(const Domain& d, const std::string& command) {
    auto domains = readDomainRegistry();
    if (!domains) return domains.error();
    auto it = std::find_if(domains->begin(), domains->end(), [&](const Domain& x) { return x.identifier == d.identifier; });
    if (it == domains->end())
      return hostError(HostErrorCode::domainNotRegistered, "il dominio " + d.identifier + " non è registrato");
    if (auto e = ensureHosts()) return e;
    auto p = domainPaths(*it);
    if (!p) return p.error();
    auto r = sendControl(p->socket, command, opt_.requestTimeoutSeconds);
    if (!r) return r.error();
    return r->error;
  }

  ManagerOptions opt_;

 private:
  std::shared_ptr<RequestQueue> q_;
  std::thread worker_;
};

namespace {

class HostDomainController final : public DomainController {
 public:
  HostDomainController(std::shared_ptr<HostDomainManager::Impl> impl, Domain d) : impl_(std::move(impl)), d_(std::move(d)) {}
  void signalWorkingSetEnumerator(DomainCompletion done) override {
    impl_->post([impl = impl_.get(), d = d_, done = std::move(done)] { done(impl->request(d, "signal")); });
  }
  void reimportItemsBelowRoot(DomainCompletion done) override {
    impl_->post([impl = impl_.get(), d = d_, done = std::move(done)] { done(impl->request(d, "reimport")); });
  }

 private:
  std::shared_ptr<HostDomainManager::Impl> impl_;
  Domain d_;
};

}  // namespace

std::shared_ptr<HostDomainManager> HostDomainManager::create(ManagerOptions options) {
  return std::shared_ptr<HostDomainManager>(new HostDomainManager(std::make_unique<Impl>(std::move(options))));
}

HostDomainManager::HostDomainManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostDomainManager::~HostDomainManager() = default;

void HostDomainManager::addDomain(const Domain& domain, DomainCompletion done) {
  impl_->post([impl = impl_.get(), domain, done = std::move(done)] { done(impl->add(domain)); });
}

void HostDomainManager::removeDomain(const Domain& domain, DomainCompletion done) {
  impl_->post([impl = impl_.get(), domain, done = std::move(done)] { done(impl->remove(domain)); });
}

void HostDomainManager::getDomains(DomainListCompletion done) {
  impl_->post([impl = impl_.get(), done = std::move(done)] {
    impl->ensureHosts();
    auto r = readDomainRegistry();
    if (!r) return done({}, r.error());
    done(std::move(*r), std::nullopt);
  });
}

std::shared_ptr<DomainController> HostDomainManager::controllerFor(const Domain& domain) {
  if (!isValidDomainIdentifier(domain.identifier)) return nullptr;
  return std::make_shared<HostDomainController>(impl_, domain);
}

void HostDomainManager::startRegisteredHosts(DomainCompletion done) {
  impl_->post([impl = impl_.get(), done = std::move(done)] { done(impl->ensureHosts()); });
}

}  // namespace zembo_fp::host
