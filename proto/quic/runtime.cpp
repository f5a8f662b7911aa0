#include "proto/quic/runtime.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zembo_proto::quic {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

namespace {

constexpr int kBlockingThreads = 8;

// A task polled on the runtime thread. A wake posts one poll; wakes during a poll post another.
class Spawned : public WakeTarget, public std::enable_shared_from_this<Spawned> {
 public:
  explicit Spawned(Task<void> t) : task_(std::move(t)) {}
  void wake() override {
    if (scheduled_.exchange(true)) return;
    auto self = shared_from_this();
    Runtime::get().post([self] { self->poll(); });
  }
  void poll() {
    scheduled_ = false;
    if (done_) return;
    if (task_.poll(Waker(shared_from_this()))) {
      done_ = true;
      try {
        task_.take();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "zembo: runtime task failed: %s\n", e.what());
        std::abort();
      }
      task_ = Task<void>();
    }
  }

 private:
  Task<void> task_;
  std::atomic<bool> scheduled_{false};
  bool done_ = false;
};

}  // namespace

struct Runtime::State {
  int epfd = -1, evfd = -1, tfd = -1;
  std::thread::id thread_id;
  uint64_t armed = UINT64_MAX;

  std::mutex mu;
  std::vector<std::function<void()>> posted;
  bool signalled = false;

  std::unordered_map<int, std::shared_ptr<IoSource>> sources;
  std::vector<std::shared_ptr<Driver>> drivers;
  std::vector<std::shared_ptr<Driver>> dirty;

  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::function<void()>> pool_jobs;
};

Runtime& Runtime::get() {
  static Runtime* rt = new Runtime();  // never destroyed: threads may use it until exit
  return *rt;
}

Runtime::Runtime() : s_(std::make_unique<State>()) {
  s_->epfd = epoll_create1(EPOLL_CLOEXEC);
  s_->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  s_->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (s_->epfd < 0 || s_->evfd < 0 || s_->tfd < 0) {
    std::perror("zembo: runtime start");
    std::abort();
  }
  for (int fd : {s_->evfd, s_->tfd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(s_->epfd, EPOLL_CTL_ADD, fd, &ev);
  }
  std::thread t([this] { run(); });
  s_->thread_id = t.get_id();
  t.detach();
  for (int i = 0; i < kBlockingThreads; ++i) {
    std::thread w([st = s_.get()] {
      pthread_setname_np(pthread_self(), "zembo-blocking");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> l(st->pool_mu);
          st->pool_cv.wait(l, [&] { return !st->pool_jobs.empty(); });
          job = std::move(st->pool_jobs.front());
          st->pool_jobs.pop_front();
        }
        job();
      }
    });
    w.detach();
  }
}

void Runtime::post(std::function<void()> fn) {
  bool signal;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->posted.push_back(std::move(fn));
    // The runtime thread looks at its queue before it sleeps: its own posts need no wake-up, which
    // saves a system call on every step a task on this thread takes.
    signal = !s_->signalled && !on_runtime_thread();
    s_->signalled = s_->signalled || signal;
  }
  if (signal) {
    uint64_t one = 1;
    (void)!::write(s_->evfd, &one, sizeof(one));
  }
}

bool Runtime::on_runtime_thread() const { return std::this_thread::get_id() == s_->thread_id; }

void Runtime::add_fd(int fd, std::shared_ptr<IoSource> source) {
  assert(on_runtime_thread());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(s_->epfd, EPOLL_CTL_ADD, fd, &ev);
  s_->sources[fd] = std::move(source);
}

void Runtime::want_writable(int fd, bool on) {
  assert(on_runtime_thread());
  epoll_event ev{};
  ev.events = EPOLLIN | (on ? uint32_t(EPOLLOUT) : 0u);
  ev.data.fd = fd;
  epoll_ctl(s_->epfd, EPOLL_CTL_MOD, fd, &ev);
}

void Runtime::remove_fd(int fd) {
  assert(on_runtime_thread());
  epoll_ctl(s_->epfd, EPOLL_CTL_DEL, fd, nullptr);
  auto it = s_->sources.find(fd);
  if (it == s_->sources.end()) return;
  // Released after the current dispatch: the source may be the caller.
  auto keep = std::move(it->second);
  s_->sources.erase(it);
  post([keep] {});
}

void Runtime::add_driver(std::shared_ptr<Driver> d) {
  assert(on_runtime_thread());
  mark_dirty(d);
  s_->drivers.push_back(std::move(d));
}

void Runtime::mark_dirty(const std::shared_ptr<Driver>& d) {
  assert(on_runtime_thread());
  if (d->flush_queued_) return;
  d->flush_queued_ = true;
  s_->dirty.push_back(d);
}

void Runtime::run_blocking(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(s_->pool_mu);
    s_->pool_jobs.push_back(std::move(fn));
  }
  s_->pool_cv.notify_one();
}

void Runtime::spawn(Task<void> task) {
  auto sp = std::make_shared<Spawned>(std::move(task));
  sp->wake();
}

void Runtime::run() {
  pthread_setname_np(pthread_self(), "zembo-quic");
  State& s = *s_;
  epoll_event evs[64];
  auto flush_dirty = [&s] {
    auto dirty = std::move(s.dirty);
    s.dirty.clear();
    for (auto& d : dirty) {
      d->flush_queued_ = false;
      d->flush();
    }
  };
  // Runs the timers of every driver whose deadline has passed.
  auto run_due = [&s, this](uint64_t now) {
    auto drivers = s.drivers;
    for (auto& d : drivers) {
      if (!d->finished() && d->expiry() <= now) {
        d->on_expiry(now);
        mark_dirty(d);
      }
    }
  };
  for (;;) {
    // Flush what earlier steps produced, then forget finished drivers, then sleep until the
    // earliest deadline. A turn that will not sleep (a driver has more to write, or there is posted
    // work) arms no timer and runs the deadlines that have passed itself: a sending connection's
    // pacing sets a deadline some microseconds ahead after every burst, and arming a timer for each
    // (a trap to the hypervisor on a virtual machine, then an interrupt) took a fifth of the sending
    // thread. Before a sleep the timer is re-armed only when the earliest deadline comes before the
    // one armed: a busy connection pushes its deadlines later on almost every packet. A deadline
    // that moved later costs at most one early wake-up, which finds nothing due and re-arms.
    flush_dirty();
    uint64_t earliest = UINT64_MAX;
    size_t keep = 0;
    for (size_t i = 0; i < s.drivers.size(); ++i) {
      if (s.drivers[i]->finished()) continue;
      earliest = std::min(earliest, s.drivers[i]->expiry());
      if (keep != i) s.drivers[keep] = std::move(s.drivers[i]);
      ++keep;
    }
    s.drivers.resize(keep);
    bool more_posted;
    {
      std::lock_guard<std::mutex> l(s.mu);
      more_posted = !s.posted.empty();
    }
    const bool busy = !s.dirty.empty() || more_posted;
    if (busy) {
      if (earliest != UINT64_MAX) {
        if (uint64_t now = now_ns(); earliest <= now) run_due(now);
      }
    } else if (earliest < s.armed) {
      itimerspec its{};
      if (earliest != UINT64_MAX) {
        uint64_t e = earliest ? earliest : 1;
        its.it_value.tv_sec = time_t(e / 1000000000u);
        its.it_value.tv_nsec = long(e % 1000000000u);
      }
      timerfd_settime(s.tfd, TFD_TIMER_ABSTIME, &its, nullptr);
      s.armed = earliest;
    }
    int n = epoll_wait(s.epfd, evs, 64, busy ? 0 : -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == s.evfd) {
        uint64_t v;
        (void)!::read(s.evfd, &v, sizeof(v));
      } else if (fd == s.tfd) {
        uint64_t v;
        (void)!::read(s.tfd, &v, sizeof(v));
        s.armed = UINT64_MAX - 1;  // fired: the next deadline must be armed again
        run_due(now_ns());
      } else if (auto it = s.sources.find(fd); it != s.sources.end()) {
        auto src = it->second;
        src->on_io(evs[i].events);
      }
    }
    // The posted work runs before the flush, not after it: the packets just read mostly wake the
    // tasks that answer them, and an answer made within these rounds leaves in the same packet as
    // the acknowledgement of its request. Flushed first, every request cost the peer a packet that
    // carried an acknowledgement alone, and it a wake-up, a read and a send for it.
    for (int round = 0; round < 8; ++round) {
      std::vector<std::function<void()>> jobs;
      {
        std::lock_guard<std::mutex> l(s.mu);
        jobs.swap(s.posted);
        s.signalled = false;
      }
      if (jobs.empty()) break;
      for (auto& j : jobs) j();
      // A job may post more; the eventfd was re-signalled for them, so they also run after the
      // next wait at the latest.
    }
  }
}

}  // namespace zembo_proto::quic
