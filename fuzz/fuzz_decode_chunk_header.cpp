// decode_chunk_header on arbitrary bytes: never crashes, and whatever it accepts is the header that
// encode_chunk_header writes for the same hash and length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "proto/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = zembo_proto::decode_chunk_header({data, size});
  if (!h) {
    if (h.error().to_string().empty()) std::abort();
    return 0;
  }
  if (h->second > zembo_core::CHUNK_SIZE) std::abort();
  auto bytes = zembo_proto::encode_chunk_header(h->first, h->second);
  if (!std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  return 0;
}
