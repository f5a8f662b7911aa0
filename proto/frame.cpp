/*
 * encode_frame writes the version byte and then the message into one vector through an Encoder;
 * decode_frame rejects an empty body or another version before decoding the rest, keeping only a
 * decoding error's text.
 */
#include "proto/frame.h"

namespace zembo_proto {

using zembo_core::Err;

std::string FrameError::to_string() const {
  switch (kind) {
    case Kind::Empty: return "empty frame";
    case Kind::UnsupportedVersion: return "unsupported protocol version " + std::to_string(version);
    case Kind::Malformed: return "malformed frame body: " + detail;
  }
  // Reached only for a kind outside the enumeration, which then reads as Malformed.
  return "malformed frame body: " + detail;
}

std::vector<uint8_t> encode_frame(const Message& m) {
  std::vector<uint8_t> body;
  body.reserve(64);
  body.push_back(FRAME_VERSION);
  Encoder e(body);
  encode_message(e, m);
  return body;
}

zembo_core::Result<Message, FrameError> decode_frame(std::span<const uint8_t> body) {
  if (body.empty()) return Err{FrameError::empty()};
  if (body[0] != FRAME_VERSION) return Err{FrameError::unsupported_version(body[0])};
  Decoder d(body.subspan(1));
  auto m = decode_message(d);
  if (!m) return Err{FrameError::malformed(m.error().to_string())};
  return std::move(m).value();
}

}  // namespace zembo_proto
