// Building the manifest of a local byte source, reading it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/manifest.h"
#include "core/result.h"

namespace zembo_core {

// A failure of a local read, with the system's own text for it (e.g. "Input/output error").
struct IoError {
  int code = 0;      // errno value, 0 when the error does not come from the system
  std::string text;  // what to_string() shows

  static IoError from_errno(int err);  // text = the system's message for err
  std::string to_string() const { return text; }
  bool operator==(const IoError&) const = default;
};

// A source read by single calls, each filling part of a buffer.
class Reader {
 public:
  virtual ~Reader() = default;
  // Places up to buf.size() bytes at the start of buf and returns how many; 0 only at end of input.
  virtual Result<size_t, IoError> read(std::span<uint8_t> buf) = 0;
};

// Reads an open file descriptor from its current position. Does not own the descriptor.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t, IoError> read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// Reads reader to its end, cuts what it read into chunks of CHUNK_SIZE bytes and returns the
// manifest of the content: version 0, the given key and mtime, size = bytes read, no content type,
// no expiry. One zero-filled CHUNK_SIZE buffer is reused for every chunk; a short read never ends a
// chunk, only end of input or a full buffer does. The first read error is returned as it is and no
// manifest is produced (no retry).
Result<Manifest, IoError> manifest_from_reader(std::string_view key, int64_t mtime, Reader& reader);

}  // namespace zembo_core
