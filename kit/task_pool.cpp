#include "kit/task_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace zembo_kit {

namespace {
thread_local bool tls_on_pool = false;
thread_local std::vector<std::coroutine_handle<>> tls_after_job;  // resumed by run() after the job
thread_local TaskWaiter* tls_waiter = nullptr;  // the running job's tree, or a WaiterScope's

// How long a thread that has run out of jobs keeps watching for the next one before it sleeps: the
// continuation of a call to a local server comes back within it, and so does a caller's next call.
// The thread that has just polled a call's future watches for its continuation itself: it holds
// the call's state in its caches, and a hand-over to another thread costs that thread a wake-up
// and, on a busy machine, one more processor taken from the core's and the server's threads.
constexpr unsigned kSpinMicros = 300;
// How long a waiter woken early watches for the end before it sleeps again: meanwhile a pool thread
// takes the last step, which is short.
constexpr unsigned kEarlyWakeSpinMicros = 50;
// How long syncWait watches before it sleeps: a call to a local server ends within it, and a thread
// that watches needs no wake-up, which on a virtual machine costs about as much as the call itself.
constexpr unsigned kSyncSpinMicros = 300;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit integers");

void futexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  // Returns on a wake-up, on a change of the word before the sleep, or spuriously: callers look again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

// ---- TaskWaiter -----------------------------------------------------------------------------------

void TaskWaiter::wakeEarly() noexcept {
  word_.fetch_add(2, std::memory_order_relaxed);
  futexWake(&word_);
  waking_.fetch_sub(1, std::memory_order_release);
}

void TaskWaiter::finish() noexcept {
  word_.fetch_or(1, std::memory_order_release);
  // The waiter may have seen the bit and returned already: the wake-up then goes to an address on
  // its stack, which at worst wakes a later waiter of that thread spuriously, and that one looks
  // again.
  futexWake(&word_);
}

void TaskWaiter::wait() noexcept {
  waitFinished();
  // An early wake-up of the last step may still be on its way out of the thread that posted it.
  while (waking_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void TaskWaiter::waitFinished() noexcept {
  auto finished = [this] { return (word_.load(std::memory_order_acquire) & 1) != 0; };
  if (spinUntil(finished, kSyncSpinMicros)) return;
  for (;;) {
    const uint32_t seen = word_.load(std::memory_order_acquire);
    if (seen & 1) return;
    futexWait(&word_, seen);
    if (spinUntil(finished, kEarlyWakeSpinMicros)) return;
  }
}

// ---- TaskPool -------------------------------------------------------------------------------------

TaskPool& TaskPool::shared() {
  // Never destroyed: pool threads may still be finishing work while the process exits.
  static TaskPool* pool = new TaskPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
  return *pool;
}

TaskPool::TaskPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    std::thread([this, w = workers_.back().get()] { run(*w); }).detach();
  }
}

bool TaskPool::onPoolThread() { return tls_on_pool; }

TaskWaiter* TaskPool::currentWaiter() { return tls_waiter; }

TaskPool::WaiterScope::WaiterScope(TaskWaiter* waiter) : saved_(std::exchange(tls_waiter, waiter)) {}
TaskPool::WaiterScope::~WaiterScope() { tls_waiter = saved_; }

void TaskPool::post(std::function<void()> fn) { push(Job{std::move(fn), nullptr}); }

void TaskPool::resume(std::coroutine_handle<> h) {
  // A job's own tree is not passed on: what a job hands over this way (a task started by a coroutine
  // of another kind) may outlive it.
  resumeFor(h, tls_on_pool ? nullptr : tls_waiter);
}

void TaskPool::resumeFor(std::coroutine_handle<> h, TaskWaiter* waiter) {
  push(Job{[h] { h.resume(); }, waiter});
}

void TaskPool::resumeAfterJob(std::coroutine_handle<> h) {
  if (tls_on_pool) {
    tls_after_job.push_back(h);
  } else {
    resume(h);
  }
}

void TaskPool::wakeWorker(Worker* w) {
  w->woken.store(1, std::memory_order_release);
  futexWake(&w->woken);
}

void TaskPool::push(Job job) {
  Worker* wake = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    // A watching thread takes one job; a sleeping one is woken for each job beyond that: the one that
    // fell asleep last, whose processor is the likeliest to be awake still.
    if (queue_.size() > watching_ && !idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
    }
  }
  if (wake) wakeWorker(wake);
}

void TaskPool::watch(std::unique_lock<std::mutex>& l) {
  watching_ = 1;
  l.unlock();
  spinUntil([this] { return queued_.load(std::memory_order_acquire) != 0; }, kSpinMicros);
  l.lock();
  // Counted out under the lock: a post that counted on this thread finds the job taken by the caller.
  watching_ = 0;
}

void TaskPool::run(Worker& me) {
  pthread_setname_np(pthread_self(), "zembo-kit-pool");
  tls_on_pool = true;
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (queue_.empty() && watching_ == 0) watch(l);
      while (queue_.empty()) {
        me.woken.store(0, std::memory_order_relaxed);
        idle_.push_back(&me);
        l.unlock();
        while (me.woken.load(std::memory_order_acquire) == 0) futexWait(&me.woken, 0);
        l.lock();
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
    }
    tls_waiter = job.waiter;
    job.fn();
    while (!tls_after_job.empty()) {
      auto h = tls_after_job.back();
      tls_after_job.pop_back();
      h.resume();
    }
    tls_waiter = nullptr;
  }
}

}  // namespace zembo_kit
