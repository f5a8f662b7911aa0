// recv_message over a stream that carries arbitrary bytes and then ends: every call finishes with a
// message, a clean end or an error, and the loop always ends (no hang, no allocation above the frame
// limit).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "async/memory_stream.h"
#include "proto/net.h"

using namespace zembo_proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pipe = make_memory_pipe();
  std::vector<uint8_t> bytes(data, data + size);
  if (!block_on(pipe.send->write_all(bytes)).ok()) std::abort();
  if (!block_on(pipe.send->finish()).ok()) std::abort();
  // Each frame consumes at least its 4-byte prefix, so size / 4 + 1 calls always reach the end.
  for (size_t i = 0; i <= size / 4; ++i) {
    auto got = block_on(recv_message(*pipe.recv));
    if (!got) {
      if (got.error().to_string().empty()) std::abort();
      return 0;
    }
    if (!got->has_value()) return 0;
  }
  std::abort();  // more frames than the bytes could hold
}
