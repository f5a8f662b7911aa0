#include "proto/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "proto/quic/runtime.h"

namespace zembo_proto {

namespace {

std::optional<uint16_t> parse_port(const std::string& s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<sockaddr_storage> parse_socket_address(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = parse_port(s.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host = s.substr(0, colon);
  sockaddr_storage a{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    return a;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  return a;
}

struct Lookup {
  std::optional<sockaddr_storage> address;
  std::string error;  // set when the lookup failed
};

Lookup lookup(const std::string& host, uint16_t port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  int rv = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rv != 0) {
    int err = errno;
    return {std::nullopt, rv == EAI_SYSTEM ? std::string(std::strerror(err)) : std::string(gai_strerror(rv))};
  }
  Lookup out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage a{};
    std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
    if (a.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(port);
    }
    out.address = a;
    break;  // the first address only; there is no fallback to the others
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

std::string tls_server_name(const std::string& server) {
  auto colon = server.rfind(':');
  return colon == std::string::npos ? server : server.substr(0, colon);
}

zembo_core::Result<ServerTarget, std::string> parse_server(const std::string& server) {
  if (auto a = parse_socket_address(server)) return ServerTarget{a, {}, 0};
  auto colon = server.rfind(':');
  if (colon == std::string::npos) return zembo_core::Err{std::string("invalid socket address")};
  auto port = parse_port(server.substr(colon + 1));
  if (!port) return zembo_core::Err{std::string("invalid port value")};
  return ServerTarget{std::nullopt, server.substr(0, colon), *port};
}

Task<zembo_core::Result<sockaddr_storage, std::string>> resolve_server(std::string server) {
  auto target = parse_server(server);
  if (!target.ok()) co_return zembo_core::Err{"resolving " + server + ": " + target.error()};
  if (target->address) co_return *target->address;
  // A named job: GCC 12 mishandles temporaries with destructors inside a co_await expression.
  std::function<Lookup()> job = [host = target->host, port = target->port] { return lookup(host, port); };
  Lookup found = co_await quic::blocking<Lookup>(std::move(job));
  if (!found.error.empty()) {
    co_return zembo_core::Err{"resolving " + server + ": failed to lookup address information: " + found.error};
  }
  if (!found.address) co_return zembo_core::Err{"no address for " + server};
  co_return *found.address;
}

}  // namespace zembo_proto
