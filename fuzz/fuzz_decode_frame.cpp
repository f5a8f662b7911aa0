// decode_frame on arbitrary bytes: never crashes, hangs or over-allocates, and whatever it accepts
// encodes back into a body that decodes to the same message.
#include <cstdint>
#include <cstdlib>

#include "proto/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = zembo_proto::decode_frame({data, size});
  if (!m) {
    if (m.error().to_string().empty()) std::abort();
    return 0;
  }
  (void)zembo_proto::debug_string(*m);
  auto body = zembo_proto::encode_frame(*m);
  auto again = zembo_proto::decode_frame(body);
  if (!again || !(*again == *m)) std::abort();
  if (zembo_proto::encode_frame(*again) != body) std::abort();
  return 0;
}
