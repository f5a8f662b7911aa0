#include "proto/testing/fault_peer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>

#include "proto/frame.h"
#include "proto/net.h"
#include "proto/quic/runtime.h"
#include "proto/testing/quic_peer.h"
#include "proto/testing/store.h"
#include "proto/wire.h"

namespace zembo_proto::testing {

using zembo_core::ChunkRef;

namespace {

constexpr uint64_t kRefused = 3;  // reset code of a chunk stream the peer will not read

}  // namespace

struct FaultPeer::State {
  FaultPeerOptions options;
  mutable std::mutex mu;
  uint32_t fault_events = 0;  // events the configured fault applies to, so far
  TestStore store;
  std::vector<Message> received;
  std::vector<ChunkHash> chunks_received, chunks_requested;
  size_t commits = 0;
  size_t uploads_now = 0, uploads_most = 0;
  size_t streams = 0;           // chunk streams accepted
  uint32_t uploads_arrived = 0;  // uploads read in full, for the acknowledgement barrier
  std::vector<std::shared_ptr<Completion>> barrier_waiters;
  // Download answers whose data waits for the ChunkGet count to reach the first value.
  std::vector<std::pair<size_t, std::shared_ptr<Completion>>> get_waiters;

  // True when fault f is the configured one and its turn has come. Call with mu held.
  bool strike(Fault f) {
    if (options.fault != f) return false;
    return fault_events++ >= options.fault_after;
  }

  Message handle(const Message& m);  // one control-stream request after Hello; mu held
};

Message FaultPeer::State::handle(const Message& m) {
  const Strike strikes = [this](Fault f) { return strike(f); };
  if (auto* put = std::get_if<PutManifest>(&m)) return store.announce(put->manifest, strikes);
  if (auto* commit = std::get_if<CommitManifest>(&m)) {
    ++commits;
    return store.commit(commit->key, options.durability);
  }
  if (auto* get = std::get_if<GetManifest>(&m)) return store.manifest(get->key, strikes);
  if (auto* st = std::get_if<Stat>(&m)) {
    auto it = store.objects.find(st->key);
    if (it == store.objects.end()) return no_such_key();
    return StatOk{it->second.size, it->second.mtime, options.durability};
  }
  if (auto* del = std::get_if<DeleteManifest>(&m)) {
    if (strike(Fault::DeleteRefused)) return Error{403, "delete refused"};
    if (store.objects.erase(del->key) == 0) return no_such_key();
    return Ack{options.durability};
  }
  if (auto* list = std::get_if<List>(&m)) {
    if (list->cursor && strike(Fault::ListErrorOnLaterPage)) return Error{503, "page lost"};
    return store.list(*list, options.list_page_size);
  }
  if (auto* link = std::get_if<MakeLink>(&m)) {
    if (!store.objects.count(link->key)) return no_such_key();
    return LinkOk{"https://peer.invalid/" + link->key,
                  static_cast<int64_t>(std::time(nullptr)) + static_cast<int64_t>(link->ttl_secs)};
  }
  return Error{400, std::string("not served by this peer: ") + message_name(m)};
}

namespace {

using StateRef = std::shared_ptr<FaultPeer::State>;

Task<void> send_and_finish(SendStream& s, Message m) {
  (void)co_await send_message(s, m);
  (void)co_await s.finish();
}

Task<void> serve_control(std::shared_ptr<quic::Connection> conn, BiStream s, StateRef st) {
  auto hello = co_await recv_message(*s.recv);
  if (!hello.ok() || !hello.value()) co_return;
  {
    std::lock_guard<std::mutex> l(st->mu);
    st->received.push_back(*hello.value());
  }
  if (!std::holds_alternative<Hello>(*hello.value())) {
    Message refusal = Error{400, "expected Hello"};
    co_await send_and_finish(*s.send, std::move(refusal));
    co_return;
  }
  const Message ack = HelloAck{0, st->options.capabilities, st->options.parallelism};
  if (!(co_await send_message(*s.send, ack)).ok()) co_return;
  for (;;) {
    auto m = co_await recv_message(*s.recv);
    if (!m.ok()) {
      conn->close(1, "malformed request");
      co_return;
    }
    if (!m.value()) {
      (void)co_await s.send->finish();
      co_return;
    }
    if (st->options.on_request) st->options.on_request(*m.value());
    enum class Cut { None, Finish, InFrame } cut = Cut::None;
    Message answer;
    {
      std::lock_guard<std::mutex> l(st->mu);
      st->received.push_back(*m.value());
      if (st->strike(Fault::ControlFinish)) {
        cut = Cut::Finish;
      } else if (st->strike(Fault::ControlCutInFrame)) {
        cut = Cut::InFrame;
      }
      answer = st->handle(*m.value());
    }
    if (cut == Cut::Finish) {
      (void)co_await s.send->finish();
      co_return;
    }
    if (cut == Cut::InFrame) {
      const std::vector<uint8_t> part = half_frame(answer);  // then the end of the stream
      if ((co_await s.send->write_all(part)).ok()) (void)co_await s.send->finish();
      co_return;
    }
    if (!(co_await send_message(*s.send, answer)).ok()) co_return;
  }
}

// Waits for the end of a request stream; false when more bytes or a failure come instead. A peer
// that lets go of the receiving side before the client's end of stream arrives asks the client to
// stop sending, which can fail the client's finish() that is still on its way, so every answer
// waits for this first.
Task<bool> at_end(RecvStream& r) {
  uint8_t extra = 0;
  auto end = co_await r.read_exact(std::span<uint8_t>(&extra, 1));
  co_return !end.ok() && end.error().kind == StreamError::Kind::FinishedEarly;
}

void refuse(BiStream& s) {
  s.send->reset(kRefused);
  s.recv->stop(kRefused);
}

// An upload: the chunk header (its version byte already read) and the data, answered with one frame.
Task<void> serve_upload(BiStream s, StateRef st) {
  std::array<uint8_t, CHUNK_HEADER_LEN> header{};
  header[0] = CHUNK_HEADER_VERSION;
  if (!(co_await s.recv->read_exact(std::span<uint8_t>(header).subspan(1))).ok()) co_return refuse(s);
  auto decoded = decode_chunk_header(header);
  if (!decoded.ok()) {
    Message refusal = Error{400, decoded.error().to_string()};
    co_await send_and_finish(*s.send, std::move(refusal));
    co_return;
  }
  const auto [hash, len] = decoded.value();
  // Counted from the header until the answer is decided, however the stream ends.
  struct InFlight {
    FaultPeer::State& st;
    bool counted = true;
    explicit InFlight(FaultPeer::State& s) : st(s) {
      std::lock_guard<std::mutex> l(st.mu);
      st.uploads_most = std::max(st.uploads_most, ++st.uploads_now);
    }
    void done_locked() {  // with st.mu held
      if (counted) --st.uploads_now;
      counted = false;
    }
    ~InFlight() {
      std::lock_guard<std::mutex> l(st.mu);
      done_locked();
    }
  } in_flight(*st);
  std::vector<uint8_t> data(len);
  if (len > 0 && !(co_await s.recv->read_exact(data)).ok()) co_return refuse(s);
  if (!co_await at_end(*s.recv)) {
    Message refusal = Error{400, "bytes after the chunk"};
    co_await send_and_finish(*s.send, std::move(refusal));
    co_return;
  }
  std::shared_ptr<Completion> gate;
  std::vector<std::shared_ptr<Completion>> release;
  {
    std::lock_guard<std::mutex> l(st->mu);
    if (st->options.ack_barrier > 0) {
      if (++st->uploads_arrived >= st->options.ack_barrier) {
        release.swap(st->barrier_waiters);
      } else {
        gate = std::make_shared<Completion>();
        st->barrier_waiters.push_back(gate);
      }
    }
  }
  for (auto& r : release) r->complete();
  if (gate) co_await wait_for(gate);
  std::optional<Message> answer;  // none: the stream is finished without one
  {
    std::lock_guard<std::mutex> l(st->mu);
    in_flight.done_locked();
    st->chunks_received.push_back(hash);
    if (!zembo_core::verify_chunk(hash, data)) {
      answer = Error{400, "chunk does not match its digest"};
    } else if (st->strike(Fault::ChunkError)) {
      answer = Error{500, "x"};
    } else {
      st->store.chunks[hash] = std::move(data);
      answer = ChunkAck{hash, st->options.durability};
      if (st->strike(Fault::ChunkAckOtherDigest)) answer = ChunkAck{foreign_digest(), st->options.durability};
      if (st->strike(Fault::ChunkFinishNoReply)) answer.reset();
    }
  }
  if (answer) {
    co_await send_and_finish(*s.send, std::move(*answer));
  } else {
    (void)co_await s.send->finish();
  }
}

// A download: one ChunkGet frame (the first byte of its length already read), answered with the raw
// header and data; an unknown digest ends the stream at once.
Task<void> serve_download(BiStream s, uint8_t first, StateRef st) {
  std::array<uint8_t, 4> prefix{first, 0, 0, 0};
  if (!(co_await s.recv->read_exact(std::span<uint8_t>(prefix).subspan(1))).ok()) co_return refuse(s);
  const uint32_t n = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 |
                     uint32_t(prefix[3]) << 24;
  if (n > 1024) co_return refuse(s);
  std::vector<uint8_t> body(n);
  if (!(co_await s.recv->read_exact(body)).ok()) co_return refuse(s);
  auto request = decode_frame(body);
  const auto* get = request.ok() ? std::get_if<ChunkGet>(&request.value()) : nullptr;
  if (!get || !co_await at_end(*s.recv)) co_return refuse(s);
  std::vector<uint8_t> out;
  std::shared_ptr<Completion> gate;
  std::vector<std::shared_ptr<Completion>> release;
  {
    std::lock_guard<std::mutex> l(st->mu);
    st->chunks_requested.push_back(get->hash);
    const size_t gets = st->chunks_requested.size();
    std::erase_if(st->get_waiters, [&](auto& w) {
      if (w.first > gets) return false;
      release.push_back(std::move(w.second));
      return true;
    });
    auto it = st->store.chunks.find(get->hash);
    if (it != st->store.chunks.end() && !st->strike(Fault::ChunkStreamEmpty)) {
      out = chunk_answer(get->hash, it->second, [&st](Fault f) { return st->strike(f); });
      if (gets <= st->options.data_after_next_get && out.size() > CHUNK_HEADER_LEN) {
        gate = std::make_shared<Completion>();
        st->get_waiters.emplace_back(gets + 1, gate);
      }
    }
  }
  for (auto& r : release) r->complete();
  std::span<const uint8_t> rest(out);
  if (gate) {
    if (!(co_await s.send->write_all(rest.first(CHUNK_HEADER_LEN))).ok()) co_return;
    rest = rest.subspan(CHUNK_HEADER_LEN);
    co_await wait_for(gate);
  }
  if (!rest.empty() && !(co_await s.send->write_all(rest)).ok()) co_return;
  (void)co_await s.send->finish();
}

// Streams after the control stream carry chunks: an upload starts with the chunk header's version
// byte 0, a download with the ChunkGet frame's length, which is never 0.
Task<void> serve_chunk_stream(BiStream s, StateRef st) {
  uint8_t first = 0;
  if (!(co_await s.recv->read_exact(std::span<uint8_t>(&first, 1))).ok()) co_return refuse(s);
  if (first == CHUNK_HEADER_VERSION) {
    co_await serve_upload(std::move(s), st);
  } else {
    co_await serve_download(std::move(s), first, st);
  }
}

Task<void> serve(std::unique_ptr<quic::Connection> c, StateRef st) {
  std::shared_ptr<quic::Connection> conn(std::move(c));
  auto control = co_await conn->accept_bi();
  if (!control) co_return;
  quic::Runtime::get().spawn(serve_control(conn, std::move(*control), st));
  // The connection stays open until the client closes it.
  while (auto s = co_await conn->accept_bi()) {
    {
      std::lock_guard<std::mutex> l(st->mu);
      ++st->streams;
    }
    quic::Runtime::get().spawn(serve_chunk_stream(std::move(*s), st));
  }
}

}  // namespace

FaultPeer::FaultPeer(FaultPeerOptions options)
    : pki_(std::make_unique<TestPki>()), state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  endpoint_ = listen_trusted(
      *pki_, {}, [st = state_](std::unique_ptr<quic::Connection> c) { return serve(std::move(c), st); }, "fault peer");
}

FaultPeer::~FaultPeer() = default;

uint16_t FaultPeer::port() const { return endpoint_->port(); }

std::string FaultPeer::server() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<Message> FaultPeer::received() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->received;
}

std::vector<ChunkHash> FaultPeer::chunks_received() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->chunks_received;
}

std::vector<ChunkHash> FaultPeer::chunks_requested() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->chunks_requested;
}

size_t FaultPeer::commits_received() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->commits;
}

void FaultPeer::put_object(const std::string& key, const std::vector<uint8_t>& data, int64_t mtime) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->store.put_object(key, data, mtime);
}

size_t FaultPeer::most_uploads_at_once() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->uploads_most;
}

bool FaultPeer::has_object(const std::string& key) const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->store.objects.count(key) != 0;
}

}  // namespace zembo_proto::testing

namespace zembo_proto::testing {

size_t FaultPeer::chunk_streams() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->streams;
}

std::optional<std::vector<uint8_t>> FaultPeer::object_bytes(const std::string& key) const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->store.object_bytes(key);
}

}  // namespace zembo_proto::testing
