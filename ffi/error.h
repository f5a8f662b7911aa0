// ZemboError: the declared error of every operation of the core's connection object, as it
// crosses the exported interface.
#pragma once

#include <cstdint>
#include <string>

#include "proto/client_error.h"

namespace zembo_ffi {

struct ZemboError {
  // Numbered as they cross the interface.
  enum class Kind : int32_t { Connect = 1, Server = 2, Other = 3 };
  Kind kind = Kind::Other;
  std::string text;     // Connect, Other
  uint16_t code = 0;    // Server
  std::string message;  // Server

  static ZemboError connect(std::string text) { return {Kind::Connect, std::move(text), 0, {}}; }
  static ZemboError server(uint16_t code, std::string message) { return {Kind::Server, {}, code, std::move(message)}; }
  static ZemboError other(std::string text) { return {Kind::Other, std::move(text), 0, {}}; }

  // ConnectFailed keeps only its inner text (without "connect: "), ServerError its code and message,
  // every other variant becomes Other with the ClientError's whole text.
  static ZemboError from(zembo_proto::ClientError e);

  // "connection failed: {}", "server error {code}: {message}", or the text itself.
  std::string to_string() const;
  bool operator==(const ZemboError&) const = default;
};

}  // namespace zembo_ffi
