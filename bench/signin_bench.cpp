// zembo-signin-bench: sign-ins to a devserver in a process of its own (default options, real key
// derivations), quiet and while one address floods it.
// Prints `name: value` lines, first without a flood, then with the prefixes pwflood_ (32 connections
// from 127.0.0.2 sending wrong passwords for the same account, over and over) and helloflood_ (64
// connections from 127.0.0.2 each holding a half-sent Hello, reconnecting when closed); the flood is
// zembo-flood-peer, in a process of its own:
//
//   signin_password_ms, signin_password_max_ms   the real client's password sign-in from 127.0.0.1,
//                                                median and slowest of 10 one after another
//   signin_token_ms, signin_token_max_ms         the same with the granted token
//   signin_refused                               of those 20, how many were refused
//   password_signins_per_s, token_signins_per_s  sign-ins completed per second by 4 clients at once,
//                                                each on an address of its own (127.0.0.10-13)
//   flood_attempts, flood_checks                 the flood's Hellos, and how many of them the server
//                                                checked (answered 401) rather than refused at once
//
//   zembo-signin-bench [--devserver PATH] [--seconds N]
//
// --devserver measures another build's server under the same load (e.g. one from before a change);
// --seconds is the length of each rate measurement (default 3).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devserver/flood_peer.h"
#include "ffi/connection.h"
#include "kit/testing/devserver_process.h"
#include "proto/client.h"
#include "proto/frame.h"
#include "proto/net.h"
#include "proto/quic/endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using zembo_proto::block_on;

constexpr const char* kEmail = "bench@example.org";
constexpr const char* kPassword = "bench password";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

sockaddr_storage server_address(uint16_t port) {
  sockaddr_storage a{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(port);
  return a;
}

// Whether one connection from `from` to 127.0.0.1:port signs in with auth; dropped on return.
bool signs_in(const char* from, uint16_t port, const std::vector<uint8_t>& auth) {
  zembo_proto::quic::ClientOptions options;
  options.local_address = from;
  auto ep = zembo_proto::quic::ClientEndpoint::create(options);
  if (!ep.ok()) return false;
  auto conn = block_on(ep.value()->connect(server_address(port), "127.0.0.1"));
  if (!conn.ok()) return false;
  auto s = block_on(conn.value()->open_bi());
  if (!s.ok()) return false;
  zembo_proto::Hello h;
  h.auth = auth;
  if (!block_on(zembo_proto::send_message(*s->send, h)).ok()) return false;
  auto answer = block_on(zembo_proto::recv_message(*s->recv));
  return answer.ok() && answer->has_value() && std::holds_alternative<zembo_proto::HelloAck>(**answer);
}

// ------------------------------------------------------------------------------ measurements

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print(const std::string& prefix, const char* name, double value) {
  std::printf("%s%s: %.4g\n", prefix.c_str(), name, value);
  std::fflush(stdout);
}

// Sign-ins completed per second by 4 clients at once, each from an address of its own.
double rate(uint16_t port, const std::vector<uint8_t>& auth, double seconds) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      std::string from = "127.0.0." + std::to_string(10 + i);
      while (!stop.load()) {
        if (signs_in(from.c_str(), port, auth)) done++;
      }
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& c : clients) c.join();
  return double(done.load()) / seconds_since(t0);
}

// A token granted now: every password sign-in mints one, and the account keeps only the newest.
std::string fresh_token(const std::string& server) {
  auto c = block_on(zembo_ffi::ZemboConnection::login(server, kEmail, kPassword));
  return c.ok() ? c.value()->client().granted_token().value_or("") : "";
}

void measure(const std::string& prefix, const std::string& server, uint16_t port, double seconds) {
  std::vector<double> password, by_token;
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    auto c = block_on(zembo_ffi::ZemboConnection::login(server, kEmail, kPassword));
    if (c.ok()) {
      password.push_back(seconds_since(t0) * 1000);
    } else {
      refused++;
    }
  }
  const std::string token = fresh_token(server);
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    auto c = block_on(zembo_ffi::ZemboConnection::connect(server, token));
    if (c.ok()) {
      by_token.push_back(seconds_since(t0) * 1000);
    } else {
      refused++;
    }
  }
  print(prefix, "signin_password_ms", median(password));
  print(prefix, "signin_password_max_ms", password.empty() ? 0 : *std::max_element(password.begin(), password.end()));
  print(prefix, "signin_token_ms", median(by_token));
  print(prefix, "signin_token_max_ms", by_token.empty() ? 0 : *std::max_element(by_token.begin(), by_token.end()));
  print(prefix, "signin_refused", refused);
  print(prefix, "password_signins_per_s", rate(port, zembo_proto::login_auth(kEmail, kPassword), seconds));
  const std::string later = fresh_token(server);
  print(prefix, "token_signins_per_s", rate(port, {later.begin(), later.end()}, seconds));
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe = ZEMBO_DEVSERVER_EXE;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--devserver") {
      exe = argv[i + 1];
    } else if (a == "--seconds") {
      seconds = std::max(0.5, std::atof(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: zembo-signin-bench [--devserver PATH] [--seconds N]\n");
      return 2;
    }
  }
  zembo_kit::testing::DevServerProcess server(exe, ZEMBO_MAKE_TEST_CA, {{"bench", kEmail, kPassword, false}});
  const uint16_t port = uint16_t(server.port());
  auto first = block_on(zembo_ffi::ZemboConnection::login(server.server(), kEmail, kPassword));
  if (!first.ok()) {
    std::fprintf(stderr, "zembo-signin-bench: signing in: %s\n", first.error().to_string().c_str());
    return 1;
  }

  measure("", server.server(), port, seconds);
  const std::string p = std::to_string(port);
  const std::vector<std::pair<std::string, std::vector<std::string>>> floods = {
      {"pwflood_", {"wrong-password", p, "127.0.0.2", kEmail, "32"}},
      {"helloflood_", {"half-hello", p, "127.0.0.2", "64"}},
  };
  for (const auto& [prefix, args] : floods) {
    zembo_devserver::FloodPeer flood(ZEMBO_FLOOD_PEER_EXE, args);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood under way
    measure(prefix, server.server(), port, seconds);
    auto counts = flood.finish();
    print(prefix, "flood_attempts", double(counts.attempts));
    print(prefix, "flood_checks", double(counts.checks));
  }
  return 0;
}
