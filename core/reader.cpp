#include "core/reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zembo_core {

IoError IoError::from_errno(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{err, text};
}

Result<size_t, IoError> FdReader::read(std::span<uint8_t> buf) {
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return Err{IoError::from_errno(errno)};
  return static_cast<size_t>(n);
}

Result<Manifest, IoError> manifest_from_reader(std::string_view key, int64_t mtime, Reader& reader) {
  // Value-initialised: zero-filled once, reused for every chunk.
  auto buffer = std::make_unique<uint8_t[]>(CHUNK_SIZE);
  std::span<uint8_t> buf(buffer.get(), CHUNK_SIZE);
  Manifest m;
  m.key = std::string(key);
  m.mtime = mtime;
  uint64_t offset = 0;
  while (true) {
    size_t n = 0;
    bool end = false;
    while (n < CHUNK_SIZE) {
      auto got = reader.read(buf.subspan(n));
      if (!got) return Err{std::move(got).error()};
      if (*got == 0) {
        end = true;
        break;
      }
      n += std::min<size_t>(*got, CHUNK_SIZE - n);  // a reader cannot claim more than it was given
    }
    if (n > 0) {
      m.chunks.push_back(ChunkRef{hash_chunk(buf.first(n)), offset, n});
      offset += n;
    }
    if (end) break;
  }
  m.size = offset;
  return m;
}

}  // namespace zembo_core
