#include "devserver/server.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "devserver/session.h"
#include "proto/net.h"
#include "proto/quic/endpoint.h"
#include "proto/quic/runtime.h"

namespace zembo_devserver {

using zembo_proto::BiStream;
using zembo_proto::Message;
using zembo_proto::Task;
namespace quic = zembo_proto::quic;

namespace {

// Application close codes the server uses for clients that break the protocol.
constexpr uint64_t kCloseProtocolError = 1;
constexpr uint64_t kUnknownStreamCode = 2;

}  // namespace

struct DevServer::Shared {
  ServerConfig config;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Storage> storage;
};

struct DevServer::Listener {
  std::unique_ptr<quic::ServerEndpoint> endpoint;
};

std::vector<std::string> hello_capabilities(const Granted& g) {
  std::vector<std::string> caps = {"identity=" + g.who.email, "token=" + g.token, "home=" + g.who.home};
  if (g.who.admin) caps.push_back("role=admin");
  return caps;
}

namespace {

Task<void> send_and_finish(zembo_proto::SendStream& s, Message m) {
  (void)co_await zembo_proto::send_message(s, m);
  (void)co_await s.finish();
}

// The control stream: Hello first, then one answer per request, in order.
Task<void> serve_control(std::shared_ptr<quic::Connection> conn, BiStream control,
                         std::shared_ptr<DevServer::Shared> srv) {
  auto first = co_await zembo_proto::recv_message(*control.recv);
  if (!first.ok()) {
    conn->close(kCloseProtocolError, "malformed Hello");
    co_return;
  }
  if (!first.value()) {
    (void)co_await control.send->finish();
    co_return;
  }
  const auto* hello = std::get_if<zembo_proto::Hello>(&*first.value());
  if (!hello || hello->version != 0) {
    Message refusal = zembo_proto::Error{400, hello ? "unsupported protocol version" : "expected Hello"};
    co_await send_and_finish(*control.send, std::move(refusal));
    co_return;
  }
  std::function<std::optional<Granted>()> check = [srv, auth = hello->auth] {
    return srv->accounts->authenticate(auth);
  };
  std::optional<Granted> granted = co_await quic::blocking<std::optional<Granted>>(std::move(check));
  if (!granted) {
    // The same answer for every kind of wrong credentials: nothing tells which part was wrong.
    Message refusal = zembo_proto::Error{401, "invalid credentials"};
    co_await send_and_finish(*control.send, std::move(refusal));
    co_return;
  }
  Message ack = zembo_proto::HelloAck{0, hello_capabilities(*granted), srv->config.parallelism};
  if (!(co_await zembo_proto::send_message(*control.send, ack)).ok()) co_return;

  auto session = std::make_shared<Session>(*srv->storage, *srv->accounts, granted->who);
  for (;;) {
    auto request = co_await zembo_proto::recv_message(*control.recv);
    if (!request.ok()) {
      // Out of step for good: nothing more can be read from this stream reliably.
      conn->close(kCloseProtocolError, "malformed request");
      co_return;
    }
    if (!request.value()) {
      (void)co_await control.send->finish();
      co_return;
    }
    std::function<Message()> work = [session, m = std::move(*request.value())] { return session->handle(m); };
    Message answer = co_await quic::blocking<Message>(std::move(work));
    if (!(co_await zembo_proto::send_message(*control.send, answer)).ok()) co_return;
  }
}

Task<void> serve_connection(std::unique_ptr<quic::Connection> c, std::shared_ptr<DevServer::Shared> srv) {
  std::shared_ptr<quic::Connection> conn(std::move(c));
  auto control = co_await conn->accept_bi();
  if (!control) co_return;
  quic::Runtime::get().spawn(serve_control(conn, std::move(*control), srv));
  // Streams after the control stream carry chunks; this server does not take them yet.
  while (auto s = co_await conn->accept_bi()) {
    s->send->reset(kUnknownStreamCode);
    s->recv->stop(kUnknownStreamCode);
  }
}

}  // namespace

zembo_core::Result<std::unique_ptr<DevServer>, std::string> DevServer::start(ServerConfig config) {
  auto shared = std::make_shared<Shared>();
  auto accounts = Accounts::open(config.data_dir, config.accounts);
  if (!accounts.ok()) return zembo_core::Err{"opening accounts: " + accounts.error()};
  auto storage = Storage::open(config.data_dir);
  if (!storage.ok()) return zembo_core::Err{"opening storage: " + storage.error()};
  shared->accounts = std::move(accounts).value();
  shared->storage = std::move(storage).value();
  shared->config = std::move(config);

  quic::ServerOptions opt;
  opt.bind_address = shared->config.bind_address;
  opt.port = shared->config.port;
  opt.cert_file = shared->config.cert_file;
  opt.key_file = shared->config.key_file;
  opt.idle_timeout_ns = shared->config.idle_timeout_ns;
  auto ep = quic::ServerEndpoint::bind(opt, [shared](std::unique_ptr<quic::Connection> c) {
    quic::Runtime::get().spawn(serve_connection(std::move(c), shared));
  });
  if (!ep.ok()) return zembo_core::Err{ep.error().to_string()};
  std::unique_ptr<DevServer> server(new DevServer());
  server->shared_ = std::move(shared);
  server->listener_ = std::make_unique<Listener>();
  server->listener_->endpoint = std::move(ep).value();
  return server;
}

DevServer::~DevServer() {
  // Closing every connection ends their tasks, which hold the accounts and the storage; the data
  // directory is free again only once the last of them (and any key derivation or disk work they
  // started) has let go.
  listener_.reset();
  std::weak_ptr<Shared> left = shared_;
  shared_.reset();
  for (int i = 0; i < 30000 && !left.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!left.expired()) std::fprintf(stderr, "zembo-devserver: connections still running at shutdown\n");
}

uint16_t DevServer::port() const { return listener_->endpoint->port(); }

Accounts& DevServer::accounts() { return *shared_->accounts; }

}  // namespace zembo_devserver
