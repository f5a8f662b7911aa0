#include "proto/client.h"

#include "proto/net.h"

namespace zembo_proto {

namespace {

std::vector<uint8_t> auth_form(std::string_view kind, std::string_view email, std::string_view secret) {
  std::vector<uint8_t> out;
  out.reserve(kind.size() + email.size() + secret.size() + 2);
  out.insert(out.end(), kind.begin(), kind.end());
  out.push_back(0);
  out.insert(out.end(), email.begin(), email.end());
  out.push_back(0);
  out.insert(out.end(), secret.begin(), secret.end());
  return out;
}

std::optional<std::string> first_with_prefix(const std::vector<std::string>& caps, std::string_view prefix) {
  for (const auto& c : caps) {
    if (c.size() >= prefix.size() && std::string_view(c).substr(0, prefix.size()) == prefix) {
      return c.substr(prefix.size());
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> login_auth(std::string_view email, std::string_view password) {
  return auth_form("login", email, password);
}

std::vector<uint8_t> photo_auth(std::string_view email, std::string_view photo_hash_hex) {
  return auth_form("photo", email, photo_hash_hex);
}

Capabilities parse_capabilities(const std::vector<std::string>& capabilities, uint16_t parallelism) {
  Capabilities c;
  c.identity = first_with_prefix(capabilities, "identity=");
  c.granted_token = first_with_prefix(capabilities, "token=");
  c.home_bucket = first_with_prefix(capabilities, "home=");
  for (const auto& cap : capabilities) c.is_admin = c.is_admin || cap == "role=admin";
  c.parallelism = parallelism == 0 ? 1 : parallelism;
  return c;
}

ZemboClient::ZemboClient(std::unique_ptr<Transport> connection, BiStream control, Capabilities caps)
    : connection_(std::move(connection)), control_(std::move(control), *connection_), caps_(std::move(caps)) {}

ZemboClient::~ZemboClient() = default;

Task<zembo_core::Result<std::unique_ptr<ZemboClient>, ClientError>> ZemboClient::connect(
    std::shared_ptr<quic::ClientEndpoint> endpoint, sockaddr_storage address, std::string server_name,
    std::vector<uint8_t> auth) {
  auto conn = co_await endpoint->connect(address, std::move(server_name));
  if (!conn.ok()) co_return zembo_core::Err{ClientError::connect_failed(std::move(conn).error())};
  co_return co_await handshake(std::move(conn).value(), std::move(auth));
}

Task<zembo_core::Result<std::unique_ptr<ZemboClient>, ClientError>> ZemboClient::handshake(
    std::unique_ptr<Transport> connection, std::vector<uint8_t> auth) {
  auto stream = co_await connection->open_bi();
  if (!stream.ok()) co_return zembo_core::Err{ClientError::connect_failed(std::move(stream).error())};
  BiStream control = std::move(stream).value();

  Message hello = Hello{0, {}, 16, std::move(auth)};
  auto sent = co_await send_message(*control.send, hello);
  if (!sent.ok()) co_return zembo_core::Err{ClientError::from_net(std::move(sent).error())};

  auto answer = co_await recv_message(*control.recv);
  if (!answer.ok()) co_return zembo_core::Err{ClientError::from_net(std::move(answer).error())};
  if (!answer.value()) co_return zembo_core::Err{ClientError::from_net(NetError::stream_closed())};
  Message& m = *answer.value();
  if (auto* ack = std::get_if<HelloAck>(&m)) {
    Capabilities caps = parse_capabilities(ack->capabilities, ack->parallelism);
    co_return std::make_unique<ZemboClient>(std::move(connection), std::move(control), std::move(caps));
  }
  if (auto* err = std::get_if<Error>(&m)) {
    co_return zembo_core::Err{ClientError::server_error(err->code, err->message)};
  }
  co_return zembo_core::Err{unexpected(m)};
}

}  // namespace zembo_proto
