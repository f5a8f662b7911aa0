// Progress objects across the boundary: the kit registers one callback table for its progress
// objects (odd handles); the core reaches them through CallbackHandlerTransferProgress.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ffi/zembo_ffi.h"
#include "async/task.h"

namespace zembo_ffi {

// Reports transfer progress in bytes; done never above total.
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  virtual void on_progress(uint64_t done, uint64_t total) = 0;
};

// Stores the kit's table for the rest of the process, replacing an earlier one.
void set_progress_vtable(const CallbackInterfaceTransferProgress* vtable);
const CallbackInterfaceTransferProgress* progress_vtable();

// Proxy of a kit progress object. Owns its kit handle: destroying the proxy calls the table's free
// slot exactly once. Failures of the kit's callback are thrown as Panic; progress_of turns them into
// the failure of the operation that reported the progress.
class CallbackHandlerTransferProgress : public TransferProgress {
 public:
  explicit CallbackHandlerTransferProgress(uint64_t kit_handle) : handle_(kit_handle) {}
  ~CallbackHandlerTransferProgress() override;
  CallbackHandlerTransferProgress(const CallbackHandlerTransferProgress&) = delete;
  CallbackHandlerTransferProgress& operator=(const CallbackHandlerTransferProgress&) = delete;

  void on_progress(uint64_t done, uint64_t total) override;
  // A new kit handle for the same object (only needed to hand the object back to the kit).
  uint64_t clone_handle() const;

 private:
  uint64_t handle_;
};

// The progress argument of an export: an odd handle becomes a proxy owning that kit handle; an even
// one names a progress object of the core, whose reference is taken over.
std::shared_ptr<TransferProgress> progress_from_handle(uint64_t handle);

// The first failure of an operation's progress object, kept for the operation to end with. The
// protocol layer's progress functions must not throw (an upload reports from a reading thread of its
// own, where an exception would end the process), so the failure waits here for the operation's next
// step; recording it wakes the operation so that this step comes soon. Thread-safe.
class ProgressFault {
 public:
  // Keeps message unless a failure is already kept, then wakes the operation's latest waker.
  void record(std::string message);
  // The kept failure, if any.
  std::optional<std::string> failure() const;
  bool failed() const;
  // The waker that record() fires: the one the operation's latest step was given.
  void arm(zembo_proto::Waker w);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  zembo_proto::Waker waker_;
};

// The progress function a download calls. Never throws: a failure of the progress object (its
// Panic, or anything else it raises) is recorded in fault and the call returns normally.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;
ProgressFn progress_of(std::shared_ptr<TransferProgress> progress, std::shared_ptr<ProgressFault> fault);

// The progress function of an upload. A failure of the progress object is thrown as
// zembo_proto::ProgressFailed with its message, which ends the chunk's task that reported (or, from
// the report after the commit, the operation with status 2); the object is not called again.
ProgressFn upload_progress_of(std::shared_ptr<TransferProgress> progress);

// Progress objects implemented by the core, named by even handles (the address of their shared
// state). No operation of this interface makes one, but the contract has functions for them.
uint64_t core_progress_handle(std::shared_ptr<TransferProgress> p);  // a new handle with one reference
std::shared_ptr<TransferProgress> core_progress_get(uint64_t handle);
uint64_t core_progress_clone(uint64_t handle);
void core_progress_free(uint64_t handle);

}  // namespace zembo_ffi
