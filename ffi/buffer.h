// CoreBuffer memory, the big-endian buffer encoding, and panic capture: what every exported function
// of the core is built from.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/zembo_ffi.h"

namespace zembo_ffi {

// An internal fault of the core: it ends the operation (status 2 with its text) but not the process.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The empty buffer that the core hands out for an empty text: len and capacity 0 and a non-null
// placeholder address that is never read and never freed.
CoreBuffer empty_buffer();

// A new buffer holding a copy of bytes (capacity == len); an empty input gives empty_buffer().
CoreBuffer buffer_copy(std::span<const uint8_t> bytes);
inline CoreBuffer buffer_copy(std::string_view text) {
  return buffer_copy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Throws Panic naming the broken rule when the buffer is malformed (null data with a non-zero
// capacity or length, or length above capacity).
void check_buffer(const CoreBuffer& b);

// Frees a buffer that the core made; a malformed one is refused with Panic (and not freed).
void free_buffer(CoreBuffer b);

// Takes over a text argument: checks it, copies out its bytes as the text and frees it.
std::string take_text(CoreBuffer b);

// Builds an encoded buffer in one growing allocation that becomes the CoreBuffer without a copy.
class BufferWriter {
 public:
  BufferWriter() = default;
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;
  ~BufferWriter();

  void u8(uint8_t v);
  void i32(int32_t v);
  void u32(uint32_t v) { i32(static_cast<int32_t>(v)); }
  void u64(uint64_t v);
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void text(std::string_view s);  // i32 count, then the bytes; Panic when it does not fit
  void optional_text(const std::optional<std::string>& s);
  void text_sequence(const std::vector<std::string>& items);
  void raw(const void* p, std::size_t n);

  CoreBuffer finish();  // hands the bytes over; the writer is empty afterwards

 private:
  void reserve(std::size_t extra);
  uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

// The message of an escaped exception, as a status-2 text: its own text, or "Unknown panic!" when
// it carries none.
std::string panic_message(std::exception_ptr e);

// Writes status code 2 with the message into status (when given).
void set_panic_status(CoreCallStatus* status, const std::string& message);

// Runs fn for an exported synchronous function: a fault never crosses the boundary; it becomes
// status 2 and the function returns fallback.
template <class R, class F>
R guard(CoreCallStatus* status, R fallback, F&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    set_panic_status(status, panic_message(std::current_exception()));
    return fallback;
  }
}

template <class F>
void guard_void(CoreCallStatus* status, F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    set_panic_status(status, panic_message(std::current_exception()));
  }
}

}  // namespace zembo_ffi
