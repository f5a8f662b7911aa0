// Frames: how one message travels on a stream. On the stream a frame is N (u32 little-endian) followed
// by N bytes of body; the body is the frame version 0x00 followed by the encoded message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "proto/message.h"

namespace zembo_proto {

inline constexpr uint64_t FRAME_LIMIT = 16777216;  // the largest body N, for sending and receiving alike
inline constexpr uint8_t FRAME_VERSION = 0;

struct FrameError {
  enum class Kind { Empty, UnsupportedVersion, Malformed };
  Kind kind = Kind::Empty;
  uint8_t version = 0;  // UnsupportedVersion: the body's first byte
  std::string detail;   // Malformed: the decoding error's text

  static FrameError empty() { return {Kind::Empty, 0, {}}; }
  static FrameError unsupported_version(uint8_t v) { return {Kind::UnsupportedVersion, v, {}}; }
  static FrameError malformed(std::string text) { return {Kind::Malformed, 0, std::move(text)}; }

  // "empty frame", "unsupported protocol version 1", "malformed frame body: <decoding error>"
  std::string to_string() const;
  bool operator==(const FrameError&) const = default;
};

// The frame body of m: 0x00 then the encoded message. Cannot fail; the size limit is the sender's check.
std::vector<uint8_t> encode_frame(const Message& m);

// Decodes a frame body. Bytes after the message are ignored.
zembo_core::Result<Message, FrameError> decode_frame(std::span<const uint8_t> body);

}  // namespace zembo_proto
