#include "proto/testing/fault.h"

#include <span>
#include <string>

namespace zembo_proto::testing {

zembo_core::ChunkHash foreign_digest() {
  static const std::string text = "bytes that no test object holds";
  return zembo_core::hash_chunk(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace zembo_proto::testing
