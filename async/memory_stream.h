// An in-memory byte stream: what one end's SendStream writes, the other end's RecvStream reads.
// For tests of everything that speaks over streams, without a network.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>

#include "async/stream.h"

namespace zembo_proto {

struct MemoryPipe {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// capacity bounds the bytes buffered between the ends; a writer waits while the buffer is full.
// Either end may be destroyed first: a reader then sees the stream reset (code 0) unless it was
// finished, and a writer sees Stopped (code 0).
MemoryPipe make_memory_pipe(std::size_t capacity = std::numeric_limits<std::size_t>::max());

}  // namespace zembo_proto
