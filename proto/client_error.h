// ClientError: the one error type of the protocol client. Every request, upload and download of a
// connection ends in a value or in one of these; the exported interface converts it for its callers.
#pragma once

#include <cstdint>
#include <string>

#include "core/chunk.h"
#include "core/reader.h"
#include "proto/message.h"
#include "proto/net.h"

namespace zembo_proto {

struct ClientError {
  enum class Kind {
    Net,                // a frame or stream failure; its text is the NetError's alone
    ConnectFailed,      // "connect: " + text
    ServerError,        // "server error " + code + ": " + message
    ProtocolViolation,  // "protocol violation: " + text
    ChunkVerification,  // "chunk verification failed for " + hash + " (I5)"
    LocalIo,            // "i/o: " + text (the system's error text)
  };
  Kind kind = Kind::Net;
  NetError net;              // Net
  std::string text;          // ConnectFailed, ProtocolViolation, LocalIo
  uint16_t code = 0;         // ServerError
  std::string message;       // ServerError
  zembo_core::ChunkHash hash;  // ChunkVerification: the digest that was expected

  static ClientError from_net(NetError e);
  static ClientError connect_failed(std::string text);
  static ClientError server_error(uint16_t code, std::string message);
  static ClientError protocol_violation(std::string text);
  static ClientError chunk_verification(const zembo_core::ChunkHash& expected);
  // text is the complete system text, e.g. "No such file or directory (os error 2)" or a fixed text of
  // the core such as "failed to fill whole buffer".
  static ClientError local_io(std::string text);
  // The system's description of errno value err followed by " (os error N)".
  static ClientError local_io_errno(int err);
  // An IoError of a local read: with the " (os error N)" suffix when it came from the system.
  static ClientError local_io(const zembo_core::IoError& e);

  std::string to_string() const;
  bool operator==(const ClientError&) const = default;
};

// The system's text for errno value err: "<strerror text> (os error <err>)".
std::string os_error_text(int err);

// An answer of the wrong kind: ProtocolViolation "unexpected message: " + the answer's debug form.
ClientError unexpected(const Message& answer);

}  // namespace zembo_proto
