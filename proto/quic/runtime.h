// The process's one QUIC runtime: a background thread that owns every UDP socket, QUIC connection
// and TLS session, plus a small pool of threads for blocking work (name resolution, disk I/O of the
// devserver). Other threads never touch a connection directly: they post closures to the runtime
// thread, and the runtime completes the Completion/Pending that their tasks wait on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "async/spawn.h"
#include "async/task.h"

namespace zembo_proto::quic {

// Something the runtime thread drives: a QUIC connection. Every method runs on the runtime thread.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual uint64_t expiry() const = 0;   // next timer deadline (monotonic ns), UINT64_MAX for none
  virtual void on_expiry(uint64_t now) = 0;
  virtual void flush() = 0;              // writes what can be written now
  virtual bool finished() const = 0;     // true: the runtime forgets the driver
  bool flush_queued() const { return flush_queued_; }  // flush() runs before the thread next sleeps

 private:
  friend class Runtime;
  bool flush_queued_ = false;
};

// A readable/writable file descriptor registered with the runtime thread.
class IoSource {
 public:
  virtual ~IoSource() = default;
  virtual void on_io(uint32_t epoll_events) = 0;
};

class Runtime final : public Executor {
 public:
  // The process-wide runtime, started on first use and kept until the process exits.
  static Runtime& get();

  // Runs fn on the runtime thread, after what was posted before it. Any thread; never inline.
  void post(std::function<void()> fn) override;
  bool runs_here() const override { return on_runtime_thread(); }
  bool on_runtime_thread() const;

  // Runtime thread only (checked in debug builds).
  void add_fd(int fd, std::shared_ptr<IoSource> source);
  void want_writable(int fd, bool on);
  void remove_fd(int fd);  // the source is released; the caller closes fd afterwards
  void add_driver(std::shared_ptr<Driver> d);
  void mark_dirty(const std::shared_ptr<Driver>& d);  // d->flush() runs before the thread next sleeps

  // Runs fn on the blocking pool. Any thread.
  void run_blocking(std::function<void()> fn);

  // Polls task on the runtime thread until it finishes; wakes re-poll it there. Any thread.
  void spawn(Task<void> task);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  ~Runtime() override = default;
  void run();
  struct State;
  std::unique_ptr<State> s_;
};

// co_await blocking<T>(fn): runs fn on the blocking pool and gives its result. fn must not refer to
// anything the awaiting task may release before fn returns.
template <class T>
Task<T> blocking(std::function<T()> fn) {
  auto p = std::make_shared<Pending<T>>();
  Runtime::get().run_blocking([p, fn = std::move(fn)] { p->set(fn()); });
  co_return co_await wait_value(p);
}

// Monotonic nanoseconds, the clock of every QUIC timestamp.
uint64_t now_ns();

}  // namespace zembo_proto::quic
