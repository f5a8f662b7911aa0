/*
 * Builds ClientError values through one named constructor per kind, each setting only the fields
 * that kind uses and leaving the rest at their defaults, and renders them as text with a prefix
 * chosen by kind. The errno and IoError overloads of local_io both end in the plain-text local_io,
 * so any LocalIo that carries a system code shows it in the same " (os error N)" form.
 */
#include "proto/client_error.h"

#include <cstring>

namespace zembo_proto {

ClientError ClientError::from_net(NetError e) {
  ClientError c;
  c.kind = Kind::Net;
  c.net = std::move(e);
  return c;
}

ClientError ClientError::connect_failed(std::string text) {
  ClientError c;
  c.kind = Kind::ConnectFailed;
  c.text = std::move(text);
  return c;
}

ClientError ClientError::server_error(uint16_t code, std::string message) {
  ClientError c;
  c.kind = Kind::ServerError;
  c.code = code;
  c.message = std::move(message);
  return c;
}

ClientError ClientError::protocol_violation(std::string text) {
  ClientError c;
  c.kind = Kind::ProtocolViolation;
  c.text = std::move(text);
  return c;
}

ClientError ClientError::chunk_verification(const zembo_core::ChunkHash& expected) {
  ClientError c;
  c.kind = Kind::ChunkVerification;
  c.hash = expected;
  return c;
}

ClientError ClientError::local_io(std::string text) {
  ClientError c;
  c.kind = Kind::LocalIo;
  c.text = std::move(text);
  return c;
}

ClientError ClientError::local_io_errno(int err) { return local_io(os_error_text(err)); }

ClientError ClientError::local_io(const zembo_core::IoError& e) {
  // A code of 0 marks a fixed text of the core rather than a system failure, so no suffix is
  // added; a code of 13 would give e.text + " (os error 13)".
  if (e.code != 0) return local_io(e.text + " (os error " + std::to_string(e.code) + ")");
  return local_io(e.text);
}

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string ClientError::to_string() const {
  switch (kind) {
    case Kind::Net: return net.to_string();
    case Kind::ConnectFailed: return "connect: " + text;
    case Kind::ServerError: return "server error " + std::to_string(code) + ": " + message;
    case Kind::ProtocolViolation: return "protocol violation: " + text;
    case Kind::ChunkVerification: return "chunk verification failed for " + hash.to_hex() + " (I5)";
    case Kind::LocalIo: return "i/o: " + text;
  }
  // Reached only for a kind value outside the listed enumerators, where the bare text is returned.
  return text;
}

ClientError unexpected(const Message& answer) {
  return ClientError::protocol_violation("unexpected message: " + debug_string(answer));
}

}  // namespace zembo_proto
