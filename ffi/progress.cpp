#include "ffi/progress.h"

#include <atomic>
#include <string>

#include "ffi/buffer.h"
#include "proto/files.h"

namespace zembo_ffi {
namespace {

std::atomic<const CallbackInterfaceTransferProgress*> vtable_cell{nullptr};

const CallbackInterfaceTransferProgress& table() {
  const auto* t = vtable_cell.load(std::memory_order_acquire);
  if (!t) throw Panic("the progress callback table is not set");
  return *t;
}

// The shared state behind an even handle: a counted reference to a core progress object.
struct CoreProgressBox {
  std::atomic<uint64_t> refs{1};
  std::shared_ptr<TransferProgress> object;
};

CoreProgressBox* box_of(uint64_t handle) {
  if (handle == 0 || (handle & 1) != 0) throw Panic("invalid progress handle");
  return reinterpret_cast<CoreProgressBox*>(handle);
}

}  // namespace

void set_progress_vtable(const CallbackInterfaceTransferProgress* vtable) {
  vtable_cell.store(vtable, std::memory_order_release);
}

const CallbackInterfaceTransferProgress* progress_vtable() { return vtable_cell.load(std::memory_order_acquire); }

CallbackHandlerTransferProgress::~CallbackHandlerTransferProgress() {
  const auto* t = vtable_cell.load(std::memory_order_acquire);
  // A destructor cannot report the missing table as a panic; the kit always registers its table
  // before it can hand the core a handle, so this only guards against a broken caller.
  if (t && t->free) t->free(handle_);
}

void CallbackHandlerTransferProgress::on_progress(uint64_t done, uint64_t total) {
  const auto& t = table();
  CoreCallStatus status{0, {0, 0, nullptr}};
  uint8_t ret = 0;
  t.onProgress(handle_, done, total, &ret, &status);
  if (status.code == 0) return;
  if (status.code == 1) {
    free_buffer(status.errorBuf);
    throw Panic("Callback interface method returned unexpected error");
  }
  std::string reason;
  try {
    reason = take_text(status.errorBuf);
  } catch (const Panic&) {
    reason = "(malformed reason)";
  }
  throw Panic("Callback interface failure: callback failed. Reason: \"" + reason + "\"");
}

uint64_t CallbackHandlerTransferProgress::clone_handle() const { return table().clone(handle_); }

std::shared_ptr<TransferProgress> progress_from_handle(uint64_t handle) {
  if (handle & 1) return std::make_shared<CallbackHandlerTransferProgress>(handle);
  std::shared_ptr<TransferProgress> p = core_progress_get(handle);
  core_progress_free(handle);
  return p;
}

void ProgressFault::record(std::string message) {
  zembo_proto::Waker w;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (failure_) return;
    failure_ = std::move(message);
    w = waker_;
  }
  w.wake();
}

std::optional<std::string> ProgressFault::failure() const {
  std::lock_guard<std::mutex> l(mu_);
  return failure_;
}

bool ProgressFault::failed() const {
  std::lock_guard<std::mutex> l(mu_);
  return failure_.has_value();
}

void ProgressFault::arm(zembo_proto::Waker w) {
  std::lock_guard<std::mutex> l(mu_);
  waker_ = std::move(w);
}

ProgressFn progress_of(std::shared_ptr<TransferProgress> progress, std::shared_ptr<ProgressFault> fault) {
  return [p = std::move(progress), f = std::move(fault)](uint64_t done, uint64_t total) noexcept {
    // After a failure the operation is ending; the kit is not called again.
    if (f->failed()) return;
    try {
      p->on_progress(done, total);
    } catch (...) {
      try {
        f->record(panic_message(std::current_exception()));
      } catch (...) {
        f->record("Unknown panic!");
      }
    }
  };
}

ProgressFn upload_progress_of(std::shared_ptr<TransferProgress> progress) {
  auto failed = std::make_shared<std::atomic<bool>>(false);
  return [p = std::move(progress), failed](uint64_t done, uint64_t total) {
    if (failed->load()) return;
    try {
      p->on_progress(done, total);
    } catch (...) {
      failed->store(true);
      throw zembo_proto::ProgressFailed(panic_message(std::current_exception()));
    }
  };
}

uint64_t core_progress_handle(std::shared_ptr<TransferProgress> p) {
  auto* box = new CoreProgressBox;
  box->object = std::move(p);
  return reinterpret_cast<uint64_t>(box);
}

std::shared_ptr<TransferProgress> core_progress_get(uint64_t handle) { return box_of(handle)->object; }

uint64_t core_progress_clone(uint64_t handle) {
  box_of(handle)->refs.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

void core_progress_free(uint64_t handle) {
  CoreProgressBox* box = box_of(handle);
  if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
}

}  // namespace zembo_ffi
