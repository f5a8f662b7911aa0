// Server texts, TLS names, authentication bytes and capability parsing: the parts of the handshake
// that need no network. The handshake itself is tested over QUIC in ffi/connection_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "proto/client.h"
#include "proto/resolve.h"

namespace zembo_proto {
namespace {

// The name is the text before the last colon with no other checks, so an unbracketed IPv6 literal
// such as "::1:7443" loses only its final group, and a text with no colon is returned whole.
TEST(ServerText, TlsNameIsEverythingBeforeTheLastColon) {
  struct Case {
    const char* server;
    const char* name;
  } cases[] = {
      {"drive.example:7443", "drive.example"},
      {"a:b:7443", "a:b"},
      {"127.0.0.1:7443", "127.0.0.1"},
      {"[::1]:7443", "[::1]"},  // passed on unchanged, brackets and all
      {"localhost", "localhost"},
      {"::1:7443", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_server_name(c.server), c.name) << c.server;
}

TEST(ServerText, Parsing) {
  struct Case {
    const char* server;
    const char* error;  // nullptr: parses
    bool direct;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"localhost", "invalid socket address", false, "", 0},
      {"localhost:99999", "invalid port value", false, "", 0},
      {"localhost:", "invalid port value", false, "", 0},
      {"localhost:74a3", "invalid port value", false, "", 0},
      {"localhost:7443", nullptr, false, "localhost", 7443},
      {"a:b:7443", nullptr, false, "a:b", 7443},
      {"::1:0", nullptr, false, "::1", 0},
      {"127.0.0.1:7443", nullptr, true, "", 7443},
      {"[::1]:65535", nullptr, true, "", 65535},
      {"127.0.0.1:99999", "invalid port value", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto r = parse_server(c.server);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->address.has_value(), c.direct);
    if (c.direct) {
      const auto& a = *r->address;
      // The storage is read as the struct that matches ss_family, and the port is converted from
      // network byte order before it is compared.
      uint16_t port = a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                             : ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

// resolve_server puts "resolving <server>: " in front of every parse error; for the unknown host
// only that prefix and the lookup text are checked, because the rest comes from the system
// resolver.
TEST(ServerText, ResolutionFailureTexts) {
  struct Case {
    const char* server;
    const char* text;
  } cases[] = {
      {"localhost", "resolving localhost: invalid socket address"},
      {"localhost:99999", "resolving localhost:99999: invalid port value"},
  };
  for (const auto& c : cases) {
    auto r = block_on(resolve_server(c.server));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  auto unknown = block_on(resolve_server("no-such-host.invalid:7443"));
  ASSERT_FALSE(unknown.ok());
  // rfind starting at position 0 can only match at the start, so a result of 0 means the error
  // begins with this prefix.
  EXPECT_EQ(unknown.error().rfind("resolving no-such-host.invalid:7443: failed to lookup address information: ", 0), 0u)
      << unknown.error();
}

// A looked-up name must come back with the port from the server text, whichever address family the
// resolver returns first.
TEST(ServerText, LookupTakesThePortAndAnIpLiteralNeedsNone) {
  auto v4 = block_on(resolve_server("127.0.0.1:7443"));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->ss_family, AF_INET);
  auto looked_up = block_on(resolve_server("localhost:7443"));
  ASSERT_TRUE(looked_up.ok()) << looked_up.error();
  uint16_t port = looked_up->ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(*looked_up).sin_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in6&>(*looked_up).sin6_port);
  EXPECT_EQ(port, 7443);
}

// Auth bytes are the form name, the user and the secret joined by NUL bytes, with the secret's
// UTF-8 bytes passed on unchanged; empty fields still keep both separators.
TEST(AuthBytes, Forms) {
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  using namespace std::string_view_literals;
  EXPECT_EQ(login_auth("a@x.ch", "pw ü"), bytes("login\0a@x.ch\0pw \xc3\xbc"sv));
  // The escape \000 takes up to three octal digits, so writing it in full keeps the secret's
  // leading '0' from being read as part of the NUL.
  EXPECT_EQ(photo_auth("a@x.ch", "0fA9"), bytes("photo\0a@x.ch\0000fA9"sv));
  EXPECT_EQ(login_auth("", ""), bytes("login\0\0"sv));
}

// Only the first token=, identity= and home= entry counts, unknown entries are skipped, and an
// empty token value still counts as granted.
TEST(Capabilities, EachValueIsTheFirstOfItsKind) {
  auto c = parse_capabilities({"token=", "identity=a", "identity=b", "other", "home=alice"}, 5);
  EXPECT_EQ(c.granted_token, std::optional<std::string>(""));
  EXPECT_EQ(c.identity, std::optional<std::string>("a"));
  EXPECT_EQ(c.home_bucket, std::optional<std::string>("alice"));
  EXPECT_FALSE(c.is_admin);
  EXPECT_EQ(c.parallelism, 5);
  auto none = parse_capabilities({}, 0);
  EXPECT_FALSE(none.identity);
  EXPECT_FALSE(none.granted_token);
  EXPECT_FALSE(none.home_bucket);
  // A parallelism of 0 is raised to 1.
  EXPECT_EQ(none.parallelism, 1);
}

// role=admin has to match exactly, with no trimming or case folding, and an earlier role entry
// with another value does not stop a later exact one from granting admin.
TEST(Capabilities, AdminOnlyForTheExactText) {
  struct Case {
    std::vector<std::string> caps;
    bool admin;
  } cases[] = {
      {{"role=admin"}, true},
      {{"role=administrator"}, false},
      {{"role=admin "}, false},
      {{" role=admin"}, false},
      {{"ROLE=ADMIN"}, false},
      {{"role=user", "role=admin"}, true},
  };
  // The trace names the last capability, the one that decides the mixed case.
  for (const auto& c : cases) EXPECT_EQ(parse_capabilities(c.caps, 1).is_admin, c.admin) << c.caps.back();
}

}  // namespace
}  // namespace zembo_proto
