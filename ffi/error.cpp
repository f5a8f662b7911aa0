#include "ffi/error.h"

namespace zembo_ffi {

ZemboError ZemboError::from(zembo_proto::ClientError e) {
  using K = zembo_proto::ClientError::Kind;
  switch (e.kind) {
    case K::ConnectFailed:
      return connect(std::move(e.text));
    case K::ServerError:
      return server(e.code, std::move(e.message));
    default:
      return other(e.to_string());
  }
}

std::string ZemboError::to_string() const {
  switch (kind) {
    case Kind::Connect:
      return "connection failed: " + text;
    case Kind::Server:
      return "server error " + std::to_string(code) + ": " + message;
    case Kind::Other:
      return text;
  }
  return text;
}

}  // namespace zembo_ffi
