#include "devserver/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <future>
#include <thread>
#include <variant>

#include "devserver/session.h"
#include "devserver/util.h"
#include "async/async_sync.h"
#include "proto/frame.h"
#include "proto/net.h"
#include "proto/wire.h"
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
constexpr uint64_t kChunkRefused = 3;  // a chunk stream the server will not serve
constexpr uint64_t kCloseBusy = 4;     // over a limit on connections; the reason names which
constexpr uint64_t kCloseNoSignIn = 5;  // not signed in within the server's time for it
constexpr uint64_t kCloseSignInWait = 6;  // a password or photo sign-in during its address's or account's wait

// The parts in which a ChunkGet is answered: a small first one behind the header, then larger ones.
// The first is read before anything goes out, so it is kept to a few packets' worth: the header and
// the first bytes leave a 64 KiB read after the request, and the next part is read meanwhile.
constexpr uint64_t kFirstPart = 64 * 1024;
constexpr uint64_t kLaterPart = 1024 * 1024;
// Chunks up to this size are handled on the transport's thread where no disk is involved.
constexpr uint64_t kSmallChunk = 256 * 1024;

// The connection's session, set once the Hello has been accepted. Chunk streams that arrive
// before it (a client that does not wait for HelloAck) are refused.
struct SessionSlot {
  explicit SessionSlot(size_t parallelism) : upload_buffers(std::max<size_t>(parallelism, 1)) {}
  std::mutex mu;
  std::shared_ptr<Session> session;
  std::shared_ptr<Session> get() {
    std::lock_guard<std::mutex> l(mu);
    return session;
  }
  // Chunk buffers of this connection's uploads: as many as the parallelism the server announced,
  // so that a client opening more chunk streams than that makes them wait, not the server's memory.
  zembo_proto::Semaphore upload_buffers;
};

}  // namespace

struct DevServer::Shared {
  // Declared first, so destroyed last: fires once the accounts and the storage have let go of the
  // data directory.
  struct Released {
    std::promise<void> fired;
    ~Released() { fired.set_value(); }
  } released;
  explicit Shared(const ServerConfig& c)
      : config(c),
        unauthenticated_by_peer(c.max_unauthenticated_per_address),
        by_account(c.max_connections_per_account),
        backoff(c.signin_backoff),
        checks(c.signin_threads) {}
  ServerConfig config;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Storage> storage;
  std::atomic<size_t> connections{0};      // being served
  std::atomic<size_t> unauthenticated{0};  // of those, not signed in yet
  PlaceCounter<PeerKey, PeerKeyHash> unauthenticated_by_peer;
  PlaceCounter<std::string> by_account;  // signed-in connections per account name
  SignInBackoff backoff;
  // The signed-in connections' sessions, which an account's deletion or new password ends.
  SessionRegistry sessions;
  // Password and photo checks. Shut down by ~DevServer before its last hold on this goes, so no
  // job of it can be the one that destroys it.
  FairPool checks;
};

namespace {

// One connection's places in the server's counts: taken when its handshake completes (in all, and
// among those signing in, in all and for its address), the ones of signing in given back at sign-in,
// the account's taken just before it, all when the connection's tasks are done.
class Admission {
 public:
  // Nothing when a limit is reached; *refusal then names it.
  static std::shared_ptr<Admission> take(const std::shared_ptr<DevServer::Shared>& srv, const PeerKey& peer,
                                         const char** refusal) {
    if (srv->connections.fetch_add(1) >= srv->config.max_connections) {
      srv->connections.fetch_sub(1);
      *refusal = "server busy: too many connections";
      return nullptr;
    }
    if (!srv->unauthenticated_by_peer.take(peer)) {
      srv->connections.fetch_sub(1);
      *refusal = "too many connections signing in from this address";
      return nullptr;
    }
    if (srv->unauthenticated.fetch_add(1) >= srv->config.max_unauthenticated) {
      srv->unauthenticated.fetch_sub(1);
      srv->unauthenticated_by_peer.give_back(peer);
      srv->connections.fetch_sub(1);
      *refusal = "server busy: too many connections signing in";
      return nullptr;
    }
    return std::shared_ptr<Admission>(new Admission(srv, peer));
  }
  ~Admission() {
    signed_in();
    if (account_) srv_->by_account.give_back(*account_);
    srv_->connections.fetch_sub(1);
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  const PeerKey& peer() const { return peer_; }
  // Takes a place among the account's connections; false at its limit. Once per connection, from
  // the check of its credentials.
  bool admit_account(const std::string& name) {
    if (!srv_->by_account.take(name)) return false;
    account_ = name;
    return true;
  }
  void signed_in() {
    if (signed_in_.exchange(true)) return;
    srv_->unauthenticated.fetch_sub(1);
    srv_->unauthenticated_by_peer.give_back(peer_);
  }
  bool is_signed_in() const { return signed_in_.load(); }
  // Around the server's own check of a Hello's credentials, which is not the peer's time to sign in.
  void checking(bool on) {
    if (!on) answered_ns_.store(quic::now_ns());
    checking_.store(on);
  }
  bool is_checking() const { return checking_.load(); }
  uint64_t answered_ns() const { return answered_ns_.load(); }  // when the last check ended, 0 before

 private:
  Admission(std::shared_ptr<DevServer::Shared> srv, const PeerKey& peer) : srv_(std::move(srv)), peer_(peer) {}
  std::shared_ptr<DevServer::Shared> srv_;
  const PeerKey peer_;
  // Written by the credential check before the connection can end, read when it has.
  std::optional<std::string> account_;
  std::atomic<bool> signed_in_{false};
  std::atomic<bool> checking_{false};
  std::atomic<uint64_t> answered_ns_{0};
};

// Closes a connection that has not signed in by a deadline. Lives among the runtime's timers until
// it fires or has nothing left to watch: the connection signed in, or its tasks are done.
class SignInDeadline final : public quic::Driver {
  static constexpr uint64_t kRecheckNs = 50'000'000;
  static constexpr uint64_t kRefusalGraceNs = 1'000'000'000;

 public:
  SignInDeadline(uint64_t at, std::weak_ptr<quic::Connection> conn, std::weak_ptr<Admission> admission)
      : at_(at), conn_(std::move(conn)), admission_(std::move(admission)) {}
  uint64_t expiry() const override { return at_; }
  void on_expiry(uint64_t now) override {
    auto admission = admission_.lock();
    if (!admission || admission->is_signed_in()) {
      fired_ = true;
      return;
    }
    // A slow check of the credentials (a costly key derivation on a busy machine) is the server's
    // time, not the peer's; and a refusal must reach the peer before the close overtakes it.
    if (admission->is_checking()) {
      at_ = now + kRecheckNs;
      return;
    }
    if (uint64_t answered = admission->answered_ns(); answered != 0 && now < answered + kRefusalGraceNs) {
      at_ = answered + kRefusalGraceNs;
      return;
    }
    fired_ = true;
    if (auto conn = conn_.lock()) conn->close(kCloseNoSignIn, "no sign-in in time");
  }
  void flush() override {}
  bool finished() const override {
    if (fired_) return true;
    auto admission = admission_.lock();
    return !admission || admission->is_signed_in();
  }

 private:
  uint64_t at_;
  bool fired_ = false;
  std::weak_ptr<quic::Connection> conn_;
  std::weak_ptr<Admission> admission_;
};

}  // namespace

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

// A sign-in refused by closing the connection: the application code and the reason, which names
// the limit.
struct CloseRefusal {
  uint64_t code;
  std::string reason;
};
struct InvalidCredentials {};  // answered with Error 401
using SignInOutcome = std::variant<Granted, InvalidCredentials, CloseRefusal>;

CloseRefusal wait_refusal(const SignInBackoff::Verdict& v, uint64_t now) {
  uint64_t seconds = (v.until_ns - std::min(v.until_ns, now) + 999'999'999) / 1'000'000'000;
  const char* whose = v.hold == SignInBackoff::Hold::Address ? "from this address" : "for this account";
  return CloseRefusal{kCloseSignInWait, std::string("too many failed sign-ins ") + whose + ", retry in " +
                                            std::to_string(std::max<uint64_t>(seconds, 1)) + " s"};
}

// Checks a Hello's credentials. A password or photo is checked on the sign-in pool, in its address's
// turn, and not at all while its address or account waits after failures (answered at once); a
// token, which costs no key derivation and cannot be guessed, goes straight to the blocking pool.
// The account's place is taken before a token is minted.
Task<SignInOutcome> check_credentials(std::shared_ptr<DevServer::Shared> srv, std::shared_ptr<Admission> admission,
                                      std::vector<uint8_t> auth) {
  std::optional<std::string> account = guessable_account(auth);
  auto check = [srv, admission, auth = std::move(auth), account]() -> SignInOutcome {
    const PeerKey& peer = admission->peer();
    bool over_cap = false;
    auto r = srv->accounts->authenticate(auth, [&](const Principal& who) {
      over_cap = !admission->admit_account(who.name);
      return !over_cap;
    });
    if (over_cap) return CloseRefusal{kCloseBusy, "too many connections for this account"};
    if (!r) {
      if (account) srv->backoff.failed(peer, *account, quic::now_ns());
      return InvalidCredentials{};
    }
    srv->backoff.succeeded(peer, ascii_lower(r->who.email), quic::now_ns());
    return std::move(r).value();
  };
  if (!account) co_return co_await quic::blocking<SignInOutcome>(std::move(check));

  const PeerKey peer = admission->peer();
  if (auto v = srv->backoff.check(peer, *account, quic::now_ns()); v.hold != SignInBackoff::Hold::None) {
    co_return wait_refusal(v, quic::now_ns());
  }
  auto done = std::make_shared<zembo_proto::Pending<SignInOutcome>>();
  srv->checks.submit(peer, [srv, peer, account = *account, check = std::move(check), done](bool run) {
    if (!run) {
      done->set(CloseRefusal{kCloseBusy, "server stopping"});
      return;
    }
    // Failures of checks that ran while this one waited count too.
    uint64_t now = quic::now_ns();
    if (auto v = srv->backoff.check(peer, account, now); v.hold != SignInBackoff::Hold::None) {
      done->set(wait_refusal(v, now));
      return;
    }
    done->set(check());
  });
  co_return co_await zembo_proto::wait_value(done);
}

// How a session ends its connection when its account is deleted or its token revoked.
SessionRegistry::Closer close_connection(const std::shared_ptr<quic::Connection>& conn) {
  return [weak = std::weak_ptr<quic::Connection>(conn)](uint64_t code, std::string_view reason) {
    if (auto c = weak.lock()) c->close(code, reason);
  };
}

// The control stream: Hello first, then one answer per request, in order.
Task<void> serve_control(std::shared_ptr<quic::Connection> conn, BiStream control,
                         std::shared_ptr<DevServer::Shared> srv, std::shared_ptr<SessionSlot> slot,
                         std::shared_ptr<Admission> admission) {
  // Nobody is known yet: the Hello alone may not make the server hold much.
  auto first = co_await zembo_proto::recv_message(*control.recv, kHelloLimit);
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
  admission->checking(true);
  SignInOutcome outcome = co_await check_credentials(srv, admission, hello->auth);
  admission->checking(false);
  if (auto* refusal = std::get_if<CloseRefusal>(&outcome)) {
    conn->close(refusal->code, refusal->reason);
    co_return;
  }
  auto* granted = std::get_if<Granted>(&outcome);
  if (!granted) {
    // The same answer for every kind of wrong credentials: nothing tells which part was wrong.
    Message refusal = zembo_proto::Error{401, "invalid credentials"};
    co_await send_and_finish(*control.send, std::move(refusal));
    co_return;
  }
  // The session exists before HelloAck leaves, so the client's first chunk stream finds it.
  auto session = std::make_shared<Session>(*srv->storage, *srv->accounts, *granted, srv->sessions,
                                           close_connection(conn), srv);
  {
    std::lock_guard<std::mutex> l(slot->mu);
    slot->session = session;
  }
  admission->signed_in();
  Message ack = zembo_proto::HelloAck{0, hello_capabilities(*granted), srv->config.parallelism};
  if (!(co_await zembo_proto::send_message(*control.send, ack)).ok()) co_return;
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
    // Lookups in the index are answered here on the transport's thread; the rest may wait for a
    // lock or the disk and go to the blocking pool.
    std::optional<Message> at_once = session->answer_at_once(*request.value());
    Message answer;
    if (at_once) {
      answer = std::move(*at_once);
    } else {
      std::function<Message()> work = [session, m = std::move(*request.value())] { return session->handle(m); };
      answer = co_await quic::blocking<Message>(std::move(work));
    }
    if (!(co_await zembo_proto::send_message(*control.send, answer)).ok()) co_return;
  }
}

void refuse(BiStream& s) {
  s.send->reset(kChunkRefused);
  s.recv->stop(kChunkRefused);
}

// Reads and drops the len bytes of a chunk the session refused, so that the client, which writes all
// of them before it reads, still gets the refusal as an answer. A small piece at a time: the chunk's
// length is the peer's word.
Task<bool> drop_chunk_data(zembo_proto::RecvStream& recv, uint64_t len) {
  std::array<uint8_t, 4096> piece;
  for (uint64_t left = len; left > 0;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    if (!(co_await recv.read_exact(std::span<uint8_t>(piece).first(n))).ok()) co_return false;
    left -= n;
  }
  co_return true;
}

// An upload: the 41-byte chunk header (its first byte, the version 0, already read), the data, then
// one framed answer: ChunkAck, or Error when the session refuses the chunk.
Task<void> serve_upload(BiStream s, uint8_t first, std::shared_ptr<Session> session,
                        std::shared_ptr<SessionSlot> slot) {
  std::array<uint8_t, zembo_proto::CHUNK_HEADER_LEN> header;
  header[0] = first;
  if (!(co_await s.recv->read_exact(std::span<uint8_t>(header).subspan(1))).ok()) co_return refuse(s);
  auto decoded = zembo_proto::decode_chunk_header(header);
  if (!decoded.ok()) {
    // A named message: GCC 12 mishandles braced temporaries passed inside a co_await expression.
    Message refusal = zembo_proto::Error{400, decoded.error().to_string()};
    co_await send_and_finish(*s.send, std::move(refusal));
    co_return;
  }
  auto [hash, len] = decoded.value();
  // A chunk no manifest announced gets no buffer.
  if (std::optional<Message> refusal = session->refuse_chunk(hash, len)) {
    if (!(co_await drop_chunk_data(*s.recv, len))) co_return refuse(s);
    co_await send_and_finish(*s.send, std::move(*refusal));
    s.recv->stop(kChunkRefused);
    co_return;
  }
  zembo_proto::Semaphore::Permit buffer_place = co_await slot->upload_buffers.acquire();
  // A large buffer is made (zero-filled) on the blocking pool: 4 MiB of memset and page faults per
  // chunk are no work for the thread that carries every connection's packets. A small one costs less
  // than the trip there and back.
  std::shared_ptr<std::vector<uint8_t>> data;
  if (len <= kSmallChunk) {
    data = std::make_shared<std::vector<uint8_t>>(len);
  } else {
    std::function<std::shared_ptr<std::vector<uint8_t>>()> make = [len = len] {
      return std::make_shared<std::vector<uint8_t>>(len);
    };
    data = co_await quic::blocking<std::shared_ptr<std::vector<uint8_t>>>(std::move(make));
  }
  if (!(co_await s.recv->read_exact(*data)).ok()) co_return refuse(s);
  // The stream's end comes next. Waiting for it also keeps the receiving half open until the
  // client's FIN is in: dropping it earlier sends STOP_SENDING, which fails the client's finish()
  // whenever its FIN is still queued behind other streams' data.
  uint8_t extra = 0;
  auto end = co_await s.recv->read_exact(std::span<uint8_t>(&extra, 1));
  if (end.ok()) {
    Message refusal = zembo_proto::Error{400, "chunk data longer than its header says"};  // named: see above
    co_await send_and_finish(*s.send, std::move(refusal));
    s.recv->stop(kChunkRefused);
    co_return;
  }
  if (end.error().kind != zembo_proto::StreamError::Kind::FinishedEarly) co_return refuse(s);
  // A small chunk for a store that does not sync is stored here, unless a lock is busy.
  std::optional<Message> at_once = session->put_chunk_at_once(hash, *data);
  Message answer;
  if (at_once) {
    answer = std::move(*at_once);
  } else {
    std::function<Message()> work = [session, hash, data] { return session->put_chunk(hash, *data); };
    answer = co_await quic::blocking<Message>(std::move(work));
  }
  co_await send_and_finish(*s.send, std::move(answer));
}

// A download: one framed ChunkGet (the first byte of its length already read), answered with the
// raw chunk header and data. A chunk that cannot be served ends the stream at once: the client
// reads no framed answer here and sees the stream end.
Task<void> serve_download(BiStream s, uint8_t first, std::shared_ptr<Session> session) {
  std::array<uint8_t, 4> prefix{first, 0, 0, 0};
  if (!(co_await s.recv->read_exact(std::span<uint8_t>(prefix).subspan(1))).ok()) co_return refuse(s);
  uint32_t n = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 | uint32_t(prefix[3]) << 24;
  if (n > 1024) co_return refuse(s);  // a ChunkGet is 34 bytes; nothing larger is read
  std::vector<uint8_t> body(n);
  if (!(co_await s.recv->read_exact(body)).ok()) co_return refuse(s);
  auto request = zembo_proto::decode_frame(body);
  const auto* get = request.ok() ? std::get_if<zembo_proto::ChunkGet>(&request.value()) : nullptr;
  if (!get) co_return refuse(s);
  // The request's end comes next. Waiting for it keeps the receiving half open until the client's
  // FIN is in: dropping it earlier sends STOP_SENDING, which fails the client's finish() whenever
  // its FIN is still on its way after the request's bytes.
  uint8_t extra = 0;
  auto end = co_await s.recv->read_exact(std::span<uint8_t>(&extra, 1));
  if (end.ok() || end.error().kind != zembo_proto::StreamError::Kind::FinishedEarly) co_return refuse(s);
  zembo_core::ChunkHash hash = get->hash;
  // The header and a first small part are read at once, so the answer starts moving early; each later
  // part is read on the blocking pool while the one before it is being sent. Each part's buffer is
  // handed to the stream, not copied.
  using Opened = std::pair<std::shared_ptr<ChunkFile>, std::vector<uint8_t>>;
  std::function<std::variant<Opened, Message>()> open = [session, hash]() -> std::variant<Opened, Message> {
    auto opened = session->open_chunk(hash);
    if (auto* refused = std::get_if<Message>(&opened)) return std::move(*refused);
    auto file = std::get<std::shared_ptr<ChunkFile>>(std::move(opened));
    auto head = file->read(0, kFirstPart, true);
    if (!head.ok()) return Message(zembo_proto::Error{head.error().code, head.error().message});
    return Opened{std::move(file), std::move(head).value()};
  };
  auto head = co_await quic::blocking<std::variant<Opened, Message>>(std::move(open));
  auto* opened = std::get_if<Opened>(&head);
  if (!opened) {
    (void)co_await s.send->finish();
    co_return;
  }
  std::shared_ptr<ChunkFile> file = std::move(opened->first);
  using Part = zembo_core::Result<std::vector<uint8_t>, Refusal>;
  auto read_ahead = [&file](uint64_t at) -> std::shared_ptr<zembo_proto::Pending<Part>> {
    if (at >= file->size()) return nullptr;
    auto p = std::make_shared<zembo_proto::Pending<Part>>();
    quic::Runtime::get().run_blocking([file, p, at] { p->set(file->read(at, kLaterPart)); });
    return p;
  };
  uint64_t at = std::min<uint64_t>(kFirstPart, file->size());
  auto next = read_ahead(at);
  if (!(co_await s.send->write_owned(std::move(opened->second))).ok()) co_return;
  while (next) {
    Part part = co_await zembo_proto::wait_value(std::move(next));
    if (!part.ok()) {
      // The header promised more than can be sent now: the client must not take a cut stream for
      // a whole chunk.
      s.send->reset(kChunkRefused);
      co_return;
    }
    at += part->size();
    next = read_ahead(at);
    if (!(co_await s.send->write_owned(std::move(part).value())).ok()) co_return;
  }
  (void)co_await s.send->finish();
}

// Streams after the control stream carry chunks. The first byte tells them apart: a chunk header
// starts with its version byte 0, while a ChunkGet frame starts with its length (34), never 0.
Task<void> serve_chunk_stream(BiStream s, std::shared_ptr<SessionSlot> slot) {
  std::shared_ptr<Session> session = slot->get();
  if (!session) co_return refuse(s);
  uint8_t first = 0;
  if (!(co_await s.recv->read_exact(std::span<uint8_t>(&first, 1))).ok()) co_return refuse(s);
  if (first == 0) {
    co_await serve_upload(std::move(s), first, std::move(session), std::move(slot));
  } else {
    co_await serve_download(std::move(s), first, std::move(session));
  }
}

Task<void> serve_connection(std::unique_ptr<quic::Connection> c, std::shared_ptr<DevServer::Shared> srv,
                            std::shared_ptr<Admission> admission) {
  std::shared_ptr<quic::Connection> conn(std::move(c));
  quic::Runtime::get().add_driver(
      std::make_shared<SignInDeadline>(quic::now_ns() + srv->config.hello_timeout_ns, conn, admission));
  auto control = co_await conn->accept_bi();
  if (!control) co_return;
  auto slot = std::make_shared<SessionSlot>(srv->config.parallelism);
  quic::Runtime::get().spawn(serve_control(conn, std::move(*control), srv, slot, admission));
  while (auto s = co_await conn->accept_bi()) {
    quic::Runtime::get().spawn(serve_chunk_stream(std::move(*s), slot));
  }
}

}  // namespace

zembo_core::Result<std::unique_ptr<DevServer>, std::string> DevServer::start(ServerConfig config) {
  auto shared = std::make_shared<Shared>(config);
  auto accounts = Accounts::open(config.data_dir, config.accounts);
  if (!accounts.ok()) return zembo_core::Err{"opening accounts: " + accounts.error()};
  auto storage = Storage::open(config.data_dir, config.storage);
  if (!storage.ok()) return zembo_core::Err{"opening storage: " + storage.error()};
  shared->accounts = std::move(accounts).value();
  shared->storage = std::move(storage).value();

  quic::ServerOptions opt;
  opt.bind_address = shared->config.bind_address;
  opt.port = shared->config.port;
  opt.cert_file = shared->config.cert_file;
  opt.key_file = shared->config.key_file;
  opt.idle_timeout_ns = shared->config.idle_timeout_ns;
  auto ep = quic::ServerEndpoint::bind(opt, [shared](std::unique_ptr<quic::Connection> c) {
    const char* refusal = "";
    auto admission = Admission::take(shared, PeerKey::of(c->peer_address()), &refusal);
    if (!admission) {
      c->close(kCloseBusy, refusal);
      return;
    }
    quic::Runtime::get().spawn(serve_connection(std::move(c), shared, std::move(admission)));
  });
  if (!ep.ok()) return zembo_core::Err{ep.error().to_string()};
  // Share links name the port the server actually serves on (the one it was given, or the one it got).
  shared->storage->set_link_base("https://localhost:" + std::to_string(ep.value()->port()) + "/s/");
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
  std::future<void> released = shared_->released.fired.get_future();
  listener_.reset();
  // Checks still queued are answered now rather than run; the ones running finish.
  shared_->checks.shutdown();
  shared_.reset();
  if (released.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    std::fprintf(stderr, "zembo-devserver: connections still running at shutdown\n");
}

uint16_t DevServer::port() const { return listener_->endpoint->port(); }

Accounts& DevServer::accounts() { return *shared_->accounts; }

DevServer::Connections DevServer::connections() const {
  return Connections{shared_->connections.load(), shared_->unauthenticated.load()};
}

}  // namespace zembo_devserver
