// Futures of the exported interface: the object behind every asynchronous export's handle.
//
// A future holds, under one lock, the prepared operation (or nothing once it finished or was
// dropped) and the stored result; and, under a second lock, a waker record whose four states
// (empty, woken, cancelled, stored continuation) follow this table:
//
//   state      | poll stores a callback          | waker fires              | free (cancel)
//   empty      | stored                          | woken                    | cancelled
//   woken      | empty; callback(1)              | woken                    | cancelled
//   stored     | replaced; old callback(1)       | empty; stored callback(1)| cancelled; stored callback(0)
//   cancelled  | callback(0)                     | cancelled                | cancelled
//
// Callbacks are never called with either lock held, so the caller may poll again from inside one.
//
// Nor is an operation's step run under a lock: it runs user code (progress into the kit, on the
// polling thread), which may poll, complete or free the same future. One step runs at a time (the
// "stepping" flag); meanwhile another poll stores its continuation and gets a "poll again" (1) once
// the step is over, and complete or free only mark the operation abandoned: the stepping thread
// destroys it, and any result it reached, when its step returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ffi/buffer.h"
#include "ffi/zembo_ffi.h"
#include "async/task.h"

namespace zembo_ffi {

enum class ResultKind { Buffer, U64, Void };

// What an operation ended with, in the form it crosses the boundary: code 0 with a value (a buffer
// for the buffer kind, a number for u64, nothing for void), or code 1/2 with the error buffer.
struct Outcome {
  int8_t code = 0;
  CoreBuffer buffer{0, 0, nullptr};
  uint64_t number = 0;
  // For a u64 value that is a handle holding a reference (a new connection): releases it when the
  // result is discarded instead of taken, so a future freed without complete leaks nothing.
  void (*discard_number)(uint64_t) = nullptr;

  static Outcome value_buffer(CoreBuffer b) { return Outcome{0, b, 0}; }
  static Outcome value_u64(uint64_t v) { return Outcome{0, {0, 0, nullptr}, v}; }
  static Outcome value_void() { return Outcome{}; }
  static Outcome failure(int8_t code, CoreBuffer error) { return Outcome{code, error, 0}; }
  static Outcome panic(const std::string& message) { return Outcome{2, buffer_copy(message), 0}; }
};

// Releases what an outcome that nobody will take holds: its buffer, or the reference its handle
// stands for. Leaves an empty outcome behind.
void discard_outcome(Outcome& o);

// A prepared operation. step() advances it on the polling thread until it must wait (false; w will
// be woken) or ends (true, with *out set). Destroying an unfinished operation abandons it: its body
// stops at its waiting point and releases what it holds.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual bool step(const zembo_proto::Waker& w, Outcome* out) = 0;
};

// An operation whose body is a task; lower turns the task's value or error into an Outcome.
// Exceptions escaping the body or lower become status 2.
template <class V>
class TaskOperation : public Operation {
 public:
  TaskOperation(zembo_proto::Task<V> task, std::function<Outcome(V&&)> lower)
      : task_(std::move(task)), lower_(std::move(lower)) {}
  bool step(const zembo_proto::Waker& w, Outcome* out) override {
    try {
      if (!task_.poll(w)) return false;
      *out = lower_(task_.take());
    } catch (...) {
      *out = Outcome::panic(panic_message(std::current_exception()));
    }
    return true;
  }

 private:
  zembo_proto::Task<V> task_;
  std::function<Outcome(V&&)> lower_;
};

// An operation that ends at its first step with an outcome fixed at export time (an argument that
// failed to convert).
class FailedOperation : public Operation {
 public:
  explicit FailedOperation(std::string message) : message_(std::move(message)) {}
  bool step(const zembo_proto::Waker&, Outcome* out) override {
    *out = Outcome::panic(message_);
    return true;
  }

 private:
  std::string message_;
};

class CoreFuture {
 public:
  // A new future holding op, with one reference; its handle is the object's (even) address.
  static uint64_t create(ResultKind kind, std::unique_ptr<Operation> op);

  // The exported functions, by handle. The kind check guards against a handle polled with the
  // functions of another result kind (a fault of the caller, reported as a panic).
  static void poll(uint64_t handle, ResultKind kind, ZemboFutureContinuation cb, uint64_t data);
  static Outcome complete(uint64_t handle, ResultKind kind, CoreCallStatus* status);
  static void free(uint64_t handle, ResultKind kind);

 private:
  class WakerRecord;
  CoreFuture(ResultKind kind, std::unique_ptr<Operation> op);
  ~CoreFuture();
  static CoreFuture* from(uint64_t handle);
  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release();

  std::atomic<uint64_t> refs_{1};
  const ResultKind kind_;
  std::mutex mu_;  // guards op_, result_, stepping_, repoll_, abandoned_
  std::unique_ptr<Operation> op_;
  std::optional<Outcome> result_;
  bool stepping_ = false;   // a poll is running op_->step outside the lock; op_ is that poll's to use
  bool repoll_ = false;     // another poll came during the step and waits for a wake
  bool abandoned_ = false;  // complete or free came during the step: op_ goes when it returns
  std::shared_ptr<WakerRecord> waker_;
};

}  // namespace zembo_ffi
