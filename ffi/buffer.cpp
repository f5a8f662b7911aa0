#include "ffi/buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace zembo_ffi {
namespace {
uint8_t placeholder_byte = 0;
}

CoreBuffer empty_buffer() { return CoreBuffer{0, 0, &placeholder_byte}; }

CoreBuffer buffer_copy(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return empty_buffer();
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, bytes.data(), bytes.size());
  return CoreBuffer{bytes.size(), bytes.size(), p};
}

void check_buffer(const CoreBuffer& b) {
  if (b.data == nullptr) {
    if (b.capacity != 0) throw Panic("null buffer with non-zero capacity");
    if (b.len != 0) throw Panic("null buffer with non-zero length");
  }
  if (b.len > b.capacity) throw Panic("buffer length above capacity");
}

void free_buffer(CoreBuffer b) {
  check_buffer(b);
  // Zero capacity owns no memory: it is null or the placeholder of an empty result.
  if (b.capacity != 0) std::free(b.data);
}

std::string take_text(CoreBuffer b) {
  check_buffer(b);
  std::string s(reinterpret_cast<const char*>(b.data ? b.data : &placeholder_byte), b.len);
  free_buffer(b);
  return s;
}

BufferWriter::~BufferWriter() { std::free(data_); }

void BufferWriter::reserve(std::size_t extra) {
  if (len_ + extra <= cap_) return;
  std::size_t cap = std::max<std::size_t>(cap_ * 2, len_ + extra);
  cap = std::max<std::size_t>(cap, 16);
  auto* p = static_cast<uint8_t*>(std::realloc(data_, cap));
  if (!p) throw std::bad_alloc();
  data_ = p;
  cap_ = cap;
}

void BufferWriter::raw(const void* p, std::size_t n) {
  if (n == 0) return;
  reserve(n);
  std::memcpy(data_ + len_, p, n);
  len_ += n;
}

void BufferWriter::u8(uint8_t v) { raw(&v, 1); }

void BufferWriter::i32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  uint8_t b[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
  raw(b, 4);
}

void BufferWriter::u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
  raw(b, 8);
}

void BufferWriter::text(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw Panic("text too long for a buffer");
  i32(static_cast<int32_t>(s.size()));
  raw(s.data(), s.size());
}

void BufferWriter::optional_text(const std::optional<std::string>& s) {
  if (!s) {
    u8(0);
    return;
  }
  u8(1);
  text(*s);
}

void BufferWriter::text_sequence(const std::vector<std::string>& items) {
  if (items.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw Panic("sequence too long for a buffer");
  i32(static_cast<int32_t>(items.size()));
  for (const auto& s : items) text(s);
}

CoreBuffer BufferWriter::finish() {
  if (len_ == 0) return empty_buffer();
  CoreBuffer b{cap_, len_, data_};
  data_ = nullptr;
  len_ = cap_ = 0;
  return b;
}

std::string panic_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "Unknown panic!";
  } catch (...) {
    return "Unknown panic!";
  }
}

void set_panic_status(CoreCallStatus* status, const std::string& message) {
  if (!status) return;
  status->code = 2;
  try {
    status->errorBuf = buffer_copy(message);
  } catch (...) {
    status->errorBuf = empty_buffer();
  }
}

}  // namespace zembo_ffi
