// Exported runtime support: buffers, futures and progress objects.
#include <cstdint>

#include "ffi/buffer.h"
#include "ffi/future.h"
#include "ffi/progress.h"
#include "ffi/zembo_ffi.h"

using namespace zembo_ffi;

namespace {
// Returned when a call fails or a buffer future did not succeed, so the caller has nothing to
// free.
constexpr CoreBuffer kNoBuffer{0, 0, nullptr};

// The three poll exports share this. cb later receives data and a code, where 0 means complete may
// now be called.
void poll_kind(uint64_t future, ResultKind kind, ZemboFutureContinuation cb, uint64_t data) noexcept {
  try {
    CoreFuture::poll(future, kind, cb, data);
  } catch (...) {
    // Only a handle of the wrong kind gets here, before anything was stored: report it as ready, so
    // that complete reports the fault.
    if (cb) cb(data, 0);
  }
}
}  // namespace

extern "C" {

CoreBuffer ffi_zembo_ffi_buffer_from_bytes(BorrowedBytes bytes, CoreCallStatus* status) {
  return guard(status, kNoBuffer, [&] {
    // A null pointer is accepted only with length 0, and yields an empty buffer.
    if (bytes.data == nullptr) {
      if (bytes.len != 0) throw Panic("null borrowed bytes with non-zero length");
      return empty_buffer();
    }
    if (bytes.len < 0) throw Panic("bytes length negative or overflowed");
    // The bytes are copied, so the borrowed memory may be released right after the call.
    return buffer_copy(std::span<const uint8_t>(bytes.data, static_cast<std::size_t>(bytes.len)));
  });
}

void ffi_zembo_ffi_buffer_free(CoreBuffer buffer, CoreCallStatus* status) {
  guard_void(status, [&] { free_buffer(buffer); });
}

void ffi_zembo_ffi_future_poll_buffer(uint64_t f, ZemboFutureContinuation cb, uint64_t data) {
  poll_kind(f, ResultKind::Buffer, cb, data);
}
void ffi_zembo_ffi_future_poll_u64(uint64_t f, ZemboFutureContinuation cb, uint64_t data) {
  poll_kind(f, ResultKind::U64, cb, data);
}
void ffi_zembo_ffi_future_poll_void(uint64_t f, ZemboFutureContinuation cb, uint64_t data) {
  poll_kind(f, ResultKind::Void, cb, data);
}

CoreBuffer ffi_zembo_ffi_future_complete_buffer(uint64_t f, CoreCallStatus* status) {
  return guard(status, kNoBuffer, [&] {
    // complete writes the status itself. Only code 0 returns the buffer; otherwise the zero buffer
    // is returned and the error travels in status.
    Outcome o = CoreFuture::complete(f, ResultKind::Buffer, status);
    return o.code == 0 ? o.buffer : kNoBuffer;
  });
}
uint64_t ffi_zembo_ffi_future_complete_u64(uint64_t f, CoreCallStatus* status) {
  return guard(status, uint64_t{0}, [&] {
    Outcome o = CoreFuture::complete(f, ResultKind::U64, status);
    // As with buffers, the number is returned only on code 0, otherwise 0.
    return o.code == 0 ? o.number : uint64_t{0};
  });
}
void ffi_zembo_ffi_future_complete_void(uint64_t f, CoreCallStatus* status) {
  guard_void(status, [&] { CoreFuture::complete(f, ResultKind::Void, status); });
}

void ffi_zembo_ffi_future_free_buffer(uint64_t f) {
  // A null status is passed, so free reports nothing back to the caller.
  guard_void(nullptr, [&] { CoreFuture::free(f, ResultKind::Buffer); });
}
void ffi_zembo_ffi_future_free_u64(uint64_t f) {
  guard_void(nullptr, [&] { CoreFuture::free(f, ResultKind::U64); });
}
void ffi_zembo_ffi_future_free_void(uint64_t f) {
  guard_void(nullptr, [&] { CoreFuture::free(f, ResultKind::Void); });
}

uint64_t zembo_ffi_fn_clone_transferprogress(uint64_t progress, CoreCallStatus* status) {
  // Clone and free of progress handles pass straight to core_progress_clone and
  // core_progress_free, with failures reported in status.
  return guard(status, uint64_t{0}, [&] { return core_progress_clone(progress); });
}

void zembo_ffi_fn_free_transferprogress(uint64_t progress, CoreCallStatus* status) {
  guard_void(status, [&] { core_progress_free(progress); });
}

void zembo_ffi_fn_init_callback_vtable_transferprogress(const CallbackInterfaceTransferProgress* vtable) {
  // Hands the kit's vtable to set_progress_vtable; there is no status to report into.
  set_progress_vtable(vtable);
}

void zembo_ffi_fn_method_transferprogress_on_progress(uint64_t progress, uint64_t done, uint64_t total,
                                                      CoreCallStatus* status) {
  // Drives a progress object's on_progress through its handle; a handle that fails to convert is
  // reported in status.
  guard_void(status, [&] { progress_from_handle(progress)->on_progress(done, total); });
}


}  // extern "C"
