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

// Hashing threads manifest_from_parallel_reader uses when not told otherwise: up to 4, fewer on a
// machine with fewer cores.
unsigned default_hash_workers();

// The same manifest as manifest_from_reader, read the same way (one reader on the calling thread,
// sequential reads filling a CHUNK_SIZE buffer, a short read never ends a chunk, one more read after
// a full buffer, the first read error returned as it is and nothing retried), but each full chunk is
// hashed on one of up to `workers` threads while the calling thread reads the next ones; digests are
// placed in chunk order and every byte is hashed once. The reader waits for a hash only when all of
// its workers + 2 buffers of CHUNK_SIZE bytes are in use, so the memory held is at most
// (workers + 2) x CHUNK_SIZE. The threads start with the first full chunk (a file shorter than a
// chunk is hashed on the calling thread alone) and are joined before this returns, also on error.
// workers <= 1 is manifest_from_reader itself.
Result<Manifest, IoError> manifest_from_parallel_reader(std::string_view key, int64_t mtime, Reader& reader,
                                                        unsigned workers = default_hash_workers());

// How many nice steps lower than its caller background hashing runs (nice 19 at most).
inline constexpr int kBackgroundNice = 10;

// manifest_from_parallel_reader with the reading and the hashing on a thread started for it, at a
// CPU priority kBackgroundNice steps lower (its hashing threads inherit it), for work that must not
// take processors from work in the foreground. The calling thread waits, and keeps its own
// priority: an unprivileged thread can lower its priority but never raise it again. An exception
// from the reading reaches the caller.
Result<Manifest, IoError> manifest_in_background(std::string_view key, int64_t mtime, Reader& reader,
                                                 unsigned workers = default_hash_workers());

}  // namespace zembo_core
