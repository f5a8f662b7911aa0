// Turning a server text ("host:port", "a.b.c.d:port", "[v6]:port") into the address to connect to
// and the name to verify its certificate against.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "core/result.h"
#include "async/task.h"

namespace zembo_proto {

// The TLS server name: the text before the last ':', or the whole text when it has none. Passed on
// unchanged, so a bracketed IPv6 address keeps its brackets (and is then refused as a name).
std::string tls_server_name(const std::string& server);

// A server text, parsed without any lookup.
struct ServerTarget {
  std::optional<sockaddr_storage> address;  // set when the text is already an IP socket address
  std::string host;                         // otherwise: the name to look up ...
  uint16_t port = 0;                        // ... and the port
};

// Fails with the parser's text: "invalid socket address" (no ':') or "invalid port value" (the part
// after the last ':' is not a decimal number from 0 to 65535). No default port is ever added.
zembo_core::Result<ServerTarget, std::string> parse_server(const std::string& server);

// Resolves server to one address: used directly when it is an IP socket address, otherwise looked
// up with the system resolver on the runtime's blocking pool, taking the first address. Fails
// with the whole text: "resolving {server}: {reason}" ("invalid socket address", "invalid port
// value", "failed to lookup address information: {resolver's message}"), or "no address for
// {server}" when the lookup succeeds with nothing.
Task<zembo_core::Result<sockaddr_storage, std::string>> resolve_server(std::string server);

}  // namespace zembo_proto
