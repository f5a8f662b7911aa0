// ZemboClient: the protocol client of one connection, made by the Hello/HelloAck handshake on the
// connection's control stream, and the authentication forms that Hello carries.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "async/channel.h"
#include "proto/client_error.h"
#include "proto/control.h"
#include "proto/requests.h"
#include "proto/quic/endpoint.h"
#include "async/task.h"

namespace zembo_proto {

// Hello's auth bytes for a password sign-in: "login", 0x00, the e-mail address, 0x00, the password.
std::vector<uint8_t> login_auth(std::string_view email, std::string_view password);
// Hello's auth bytes for a recovery-photo sign-in: "photo", 0x00, the e-mail address, 0x00, the
// photo hash as the hexadecimal text given.
std::vector<uint8_t> photo_auth(std::string_view email, std::string_view photo_hash_hex);

// What the server's HelloAck told the client.
struct Capabilities {
  std::optional<std::string> identity;       // rest of the first "identity=..." capability
  std::optional<std::string> granted_token;  // rest of the first "token=..." capability
  std::optional<std::string> home_bucket;    // rest of the first "home=..." capability
  bool is_admin = false;                     // some capability is exactly "role=admin"
  uint16_t parallelism = 1;                  // HelloAck's parallelism, 1 when it is 0
};
Capabilities parse_capabilities(const std::vector<std::string>& capabilities, uint16_t parallelism);

// Exists only fully connected and never changes afterwards; shared by every operation of its
// connection. Destroying it closes the control stream and the QUIC connection.
class ZemboClient {
 public:
  // Connects from endpoint to address verifying server_name, opens the control stream and runs the
  // handshake with Hello { version 0, no capabilities, parallelism 16, auth }. Errors:
  // ConnectFailed with the transport's text (connection refused or failed, control stream not
  // opened); Net when Hello cannot be sent or the answer not received ("stream closed" when the
  // server ended the stream instead); ServerError for an Error answer; ProtocolViolation for any
  // other answer. No time limit of its own: the transport's idle timeout ends a silent peer.
  static Task<zembo_core::Result<std::unique_ptr<ZemboClient>, ClientError>> connect(
      std::shared_ptr<quic::ClientEndpoint> endpoint, sockaddr_storage address, std::string server_name,
      std::vector<uint8_t> auth);

  // The handshake over a connection that is already established (from the control stream's
  // opening on); connect() ends with it.
  static Task<zembo_core::Result<std::unique_ptr<ZemboClient>, ClientError>> handshake(
      std::unique_ptr<Transport> connection, std::vector<uint8_t> auth);

  const std::optional<std::string>& identity() const { return caps_.identity; }
  const std::optional<std::string>& granted_token() const { return caps_.granted_token; }
  const std::optional<std::string>& home_bucket() const { return caps_.home_bucket; }
  bool is_admin() const { return caps_.is_admin; }
  uint16_t parallelism() const { return caps_.parallelism; }

  // True once the QUIC connection has a close reason (either side, reset, lost, timed out); it
  // does not look at the control stream.
  bool is_closed() const { return connection_->is_closed(); }

  // The connection, for chunk streams (opened outside the control stream's lock).
  Transport& connection() { return *connection_; }
  // The control stream, one exchange at a time.
  ControlChannel& control() { return control_; }
  // What the requests, uploads and downloads of this connection run over.
  ClientLink link() { return ClientLink{control_, *connection_, caps_.parallelism}; }

  ZemboClient(std::unique_ptr<Transport> connection, BiStream control, Capabilities caps);
  ~ZemboClient();
  ZemboClient(const ZemboClient&) = delete;
  ZemboClient& operator=(const ZemboClient&) = delete;

 private:
  std::unique_ptr<Transport> connection_;  // before control_, which refers to it
  ControlChannel control_;
  Capabilities caps_;
};

}  // namespace zembo_proto
