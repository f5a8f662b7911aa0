#include "ffi/future.h"

#include <utility>

namespace zembo_ffi {

class CoreFuture::WakerRecord : public zembo_proto::WakeTarget {
 public:
  // The operation's waker fired (any thread).
  void wake() override {
    ZemboFutureContinuation cb = nullptr;
    uint64_t data = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      switch (state_) {
        case State::Empty:
        case State::Woken:
          state_ = State::Woken;
          break;
        case State::Stored:
          cb = std::exchange(cb_, nullptr);
          data = data_;
          state_ = State::Empty;
          break;
        case State::Cancelled:
          break;
      }
    }
    if (cb) cb(data, 1);
  }

  // A poll that did not finish stores its continuation.
  void store(ZemboFutureContinuation cb, uint64_t data) {
    ZemboFutureContinuation call = nullptr;
    uint64_t call_data = 0;
    int8_t code = 1;
    {
      std::lock_guard<std::mutex> l(mu_);
      switch (state_) {
        case State::Empty:
          cb_ = cb;
          data_ = data;
          state_ = State::Stored;
          break;
        case State::Woken:
          state_ = State::Empty;
          call = cb;
          call_data = data;
          break;
        case State::Stored:
          call = std::exchange(cb_, cb);
          call_data = std::exchange(data_, data);
          break;
        case State::Cancelled:
          call = cb;
          call_data = data;
          code = 0;
          break;
      }
    }
    if (call) call(call_data, code);
  }

  void cancel() {
    ZemboFutureContinuation cb = nullptr;
    uint64_t data = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ == State::Stored) {
        cb = std::exchange(cb_, nullptr);
        data = data_;
      }
      state_ = State::Cancelled;
    }
    if (cb) cb(data, 0);
  }

  // Takes a continuation left stored by an earlier poll, so that it is never called while the
  // future's lock is held during a step; the poll calls it with 1 afterwards (a spurious "poll again"
  // is always safe for the caller).
  ZemboFutureContinuation take_stored(uint64_t* data) {
    std::lock_guard<std::mutex> l(mu_);
    if (state_ != State::Stored) return nullptr;
    state_ = State::Empty;
    *data = data_;
    return std::exchange(cb_, nullptr);
  }

  bool cancelled() {
    std::lock_guard<std::mutex> l(mu_);
    return state_ == State::Cancelled;
  }

 private:
  enum class State { Empty, Woken, Cancelled, Stored };
  std::mutex mu_;
  State state_ = State::Empty;
  ZemboFutureContinuation cb_ = nullptr;
  uint64_t data_ = 0;
};

void discard_outcome(Outcome& o) {
  if (o.buffer.capacity != 0) std::free(o.buffer.data);
  if (o.code == 0 && o.discard_number) o.discard_number(o.number);
  o = Outcome{};
}

CoreFuture::CoreFuture(ResultKind kind, std::unique_ptr<Operation> op)
    : kind_(kind), op_(std::move(op)), waker_(std::make_shared<WakerRecord>()) {}

CoreFuture::~CoreFuture() {
  if (result_) discard_outcome(*result_);
}

uint64_t CoreFuture::create(ResultKind kind, std::unique_ptr<Operation> op) {
  auto* f = new CoreFuture(kind, std::move(op));
  return reinterpret_cast<uint64_t>(f);
}

CoreFuture* CoreFuture::from(uint64_t handle) {
  if (handle == 0 || (handle & 1) != 0) throw Panic("invalid future handle");
  return reinterpret_cast<CoreFuture*>(handle);
}

void CoreFuture::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CoreFuture::poll(uint64_t handle, ResultKind kind, ZemboFutureContinuation cb, uint64_t data) {
  CoreFuture* f = from(handle);
  if (f->kind_ != kind) throw Panic("future polled as another result kind");
  f->retain();
  struct Release {
    CoreFuture* f;
    ~Release() { f->release(); }
  } release{f};

  if (f->waker_->cancelled()) {
    cb(data, 0);
    return;
  }
  uint64_t old_data = 0;
  ZemboFutureContinuation old_cb = f->waker_->take_stored(&old_data);
  Operation* op = nullptr;
  bool ready = false;
  {
    std::lock_guard<std::mutex> l(f->mu_);
    if (f->stepping_) {
      f->repoll_ = true;  // by another thread, or by a callback inside the step on this one
    } else if (!f->result_ && f->op_) {
      f->stepping_ = true;
      op = f->op_.get();
    } else {
      ready = true;
    }
  }
  bool wake = false;
  if (op) {
    Outcome out;
    const bool finished = op->step(zembo_proto::Waker(f->waker_), &out);
    std::unique_ptr<Operation> gone;  // destroyed after the lock is let go
    {
      std::lock_guard<std::mutex> l(f->mu_);
      f->stepping_ = false;
      wake = std::exchange(f->repoll_, false);
      if (f->abandoned_) {
        gone = std::move(f->op_);
        if (finished) discard_outcome(out);
      } else if (finished) {
        gone = std::move(f->op_);
        f->result_ = out;
      }
      ready = f->result_.has_value() || !f->op_;
    }
    gone.reset();
  }
  if (ready) {
    cb(data, 0);
  } else {
    f->waker_->store(cb, data);
  }
  // A free during the step cancelled the future: the earlier continuation learns it as well.
  if (old_cb) old_cb(old_data, f->waker_->cancelled() ? 0 : 1);
  // Polls that came while the step ran stored their continuations and wait for this.
  if (wake) f->waker_->wake();
}

Outcome CoreFuture::complete(uint64_t handle, ResultKind kind, CoreCallStatus* status) {
  CoreFuture* f = from(handle);
  if (f->kind_ != kind) throw Panic("future completed as another result kind");
  f->retain();
  struct Release {
    CoreFuture* f;
    ~Release() { f->release(); }
  } release{f};

  std::optional<Outcome> taken;
  std::unique_ptr<Operation> abandoned;
  {
    std::lock_guard<std::mutex> l(f->mu_);
    taken = std::exchange(f->result_, std::nullopt);
    if (f->stepping_) {
      f->abandoned_ = true;
    } else {
      abandoned = std::move(f->op_);
    }
  }
  abandoned.reset();
  if (!taken) {
    if (status) {
      status->code = 3;
      status->errorBuf = empty_buffer();
    }
    return Outcome{3, {0, 0, nullptr}, 0};
  }
  if (taken->code != 0) {
    if (status) {
      status->code = taken->code;
      status->errorBuf = taken->buffer;
    } else if (taken->buffer.capacity != 0) {
      std::free(taken->buffer.data);
    }
    return Outcome{taken->code, {0, 0, nullptr}, 0};
  }
  return *taken;
}

void CoreFuture::free(uint64_t handle, ResultKind kind) {
  CoreFuture* f = from(handle);
  if (f->kind_ != kind) throw Panic("future freed as another result kind");
  f->waker_->cancel();
  std::unique_ptr<Operation> abandoned;
  std::optional<Outcome> discarded;
  {
    std::lock_guard<std::mutex> l(f->mu_);
    if (f->stepping_) {
      f->abandoned_ = true;  // the stepping poll holds a reference of its own
    } else {
      abandoned = std::move(f->op_);
    }
    discarded = std::exchange(f->result_, std::nullopt);
  }
  abandoned.reset();
  if (discarded) discard_outcome(*discarded);
  f->release();
}

}  // namespace zembo_ffi
