#include "ffi/connection.h"

#include "proto/resolve.h"

namespace zembo_ffi {

using zembo_proto::Task;

Task<ZemboConnection::Opened> ZemboConnection::open(std::string server, std::vector<uint8_t> auth) {
  auto address = co_await zembo_proto::resolve_server(server);
  if (!address.ok()) co_return zembo_core::Err{ZemboError::connect(std::move(address).error())};
  std::string name = zembo_proto::tls_server_name(server);
  auto endpoint = zembo_proto::quic::ClientEndpoint::create();
  if (!endpoint.ok()) co_return zembo_core::Err{ZemboError::other(endpoint.error().to_string())};
  auto client = co_await zembo_proto::ZemboClient::connect(std::move(endpoint).value(), address.value(),
                                                           std::move(name), std::move(auth));
  if (!client.ok()) co_return zembo_core::Err{ZemboError::from(std::move(client).error())};
  co_return std::make_shared<ZemboConnection>(std::move(client).value());
}

Task<ZemboConnection::Opened> ZemboConnection::connect(std::string server, std::string token) {
  std::vector<uint8_t> auth(token.begin(), token.end());
  co_return co_await open(std::move(server), std::move(auth));
}

Task<ZemboConnection::Opened> ZemboConnection::login(std::string server, std::string email, std::string password) {
  std::vector<uint8_t> auth = zembo_proto::login_auth(email, password);
  co_return co_await open(std::move(server), std::move(auth));
}

Task<ZemboConnection::Opened> ZemboConnection::recover(std::string server, std::string email, std::string photo_hash) {
  std::vector<uint8_t> auth = zembo_proto::photo_auth(email, photo_hash);
  co_return co_await open(std::move(server), std::move(auth));
}

}  // namespace zembo_ffi
