// ZemboConnection: the core's connection object behind a connection handle of the exported
// interface. It holds its protocol client for its whole life; releasing the last reference drops
// the client, which closes the QUIC connection and its control stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "ffi/error.h"
#include "proto/client.h"
#include "proto/task.h"

namespace zembo_ffi {

class ZemboConnection {
 public:
  using Opened = zembo_core::Result<std::shared_ptr<ZemboConnection>, ZemboError>;

  // Signs in with a stored token.
  static zembo_proto::Task<Opened> connect(std::string server, std::string token);
  // Signs in with an e-mail address and a password.
  static zembo_proto::Task<Opened> login(std::string server, std::string email, std::string password);
  // Signs in with an e-mail address and the hash of a recovery photo (hexadecimal text).
  static zembo_proto::Task<Opened> recover(std::string server, std::string email, std::string photo_hash);

  // The open sequence: resolve server ("host:port" or an IP socket address; Connect "resolving
  // {}: {}" or "no address for {}"), take the TLS name (the text before the last ':'), set up a new
  // client endpoint (Other: the setup error with its causes), then the client's connect and
  // handshake (its ClientError converted by ZemboError::from). No retry, no time limit of its own;
  // a failure leaves nothing behind.
  static zembo_proto::Task<Opened> open(std::string server, std::vector<uint8_t> auth);

  explicit ZemboConnection(std::unique_ptr<zembo_proto::ZemboClient> client) : client_(std::move(client)) {}
  zembo_proto::ZemboClient& client() { return *client_; }
  bool is_closed() const { return client_->is_closed(); }

 private:
  std::unique_ptr<zembo_proto::ZemboClient> client_;
};

}  // namespace zembo_ffi
