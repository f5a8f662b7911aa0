#include "proto/testing/fake_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "async/memory_stream.h"
#include "proto/net.h"
#include "proto/testing/store.h"
#include "proto/wire.h"

namespace zembo_proto::testing {

using zembo_core::ChunkRef;
using zembo_core::Err;

// ---- WorkerExecutor ----

WorkerExecutor::WorkerExecutor() : thread_([this] { loop(); }) {}

WorkerExecutor::~WorkerExecutor() { shutdown(); }

void WorkerExecutor::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (joined_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void WorkerExecutor::shutdown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  std::lock_guard<std::mutex> l(mu_);
  joined_ = true;
  queue_.clear();
}

void WorkerExecutor::loop() {
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

// ---- scripts ----

Step send(Message m) { return Step{Step::Kind::Send, std::move(m), {}, nullptr}; }
Step raw(std::vector<uint8_t> bytes) { return Step{Step::Kind::Raw, std::nullopt, std::move(bytes), nullptr}; }
Step finish() { return Step{Step::Kind::Finish, std::nullopt, {}, nullptr}; }
Step wait(std::shared_ptr<Completion> gate) { return Step{Step::Kind::Wait, std::nullopt, {}, std::move(gate)}; }

namespace {

Task<bool> perform(SendStream& out, Script script) {
  for (Step& step : script) {
    switch (step.kind) {
      case Step::Kind::Send:
        if (!co_await send_message(out, *step.message)) co_return false;
        break;
      case Step::Kind::Raw:
        if (!co_await out.write_all(step.raw)) co_return false;
        break;
      case Step::Kind::Finish:
        if (!co_await out.finish()) co_return false;
        break;
      case Step::Kind::Wait:
        co_await wait_for(step.gate);
        break;
    }
  }
  co_return true;
}

StreamError lost() { return StreamError{StreamError::Kind::ConnectionLost}; }

// Client halves that stop working once their connection is closed, as a QUIC stream would.
class ClosableSend : public SendStream {
 public:
  ClosableSend(std::unique_ptr<SendStream> s, std::shared_ptr<std::atomic<bool>> closed)
      : s_(std::move(s)), closed_(std::move(closed)) {}
  Task<StreamResult> write_all(std::span<const uint8_t> data) override {
    if (closed_->load()) co_return Err{lost()};
    co_return co_await s_->write_all(data);
  }
  Task<StreamResult> finish() override {
    if (closed_->load()) co_return Err{lost()};
    co_return co_await s_->finish();
  }
  void reset(uint64_t code) override { s_->reset(code); }

 private:
  std::unique_ptr<SendStream> s_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

class ClosableRecv : public RecvStream {
 public:
  ClosableRecv(std::unique_ptr<RecvStream> s, std::shared_ptr<std::atomic<bool>> closed)
      : s_(std::move(s)), closed_(std::move(closed)) {}
  Task<StreamResult> read_exact(std::span<uint8_t> buf) override {
    if (closed_->load()) co_return Err{lost()};
    co_return co_await s_->read_exact(buf);
  }
  void stop(uint64_t code) override { s_->stop(code); }

 private:
  std::unique_ptr<RecvStream> s_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

}  // namespace

// ---- MemoryTransport ----

MemoryTransport::MemoryTransport(Executor& client_executor, OnStream on_stream)
    : executor_(client_executor), on_stream_(std::move(on_stream)) {}

std::pair<BiStream, BiStream> MemoryTransport::make_pair() {
  MemoryPipe up = make_memory_pipe();    // client -> server
  MemoryPipe down = make_memory_pipe();  // server -> client
  BiStream client{std::make_unique<ClosableSend>(std::move(up.send), closed_),
                  std::make_unique<ClosableRecv>(std::move(down.recv), closed_)};
  BiStream server{std::move(down.send), std::move(up.recv)};
  return {std::move(client), std::move(server)};
}

Task<zembo_core::Result<BiStream, std::string>> MemoryTransport::open_bi() {
  if (closed_->load()) co_return Err{std::string("connection lost")};
  auto [client, server] = make_pair();
  ++opened_;
  on_stream_(std::move(server));
  co_return std::move(client);
}

void MemoryTransport::close(uint64_t app_error_code, std::string_view reason) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_->exchange(true)) return;
  reason_.emplace(app_error_code, std::string(reason));
}

std::optional<std::pair<uint64_t, std::string>> MemoryTransport::close_reason() const {
  std::lock_guard<std::mutex> l(mu_);
  return reason_;
}

// ---- FakePeer ----

FakePeer::FakePeer(uint16_t parallelism)
    : parallelism_(parallelism),
      client_exec_(std::make_unique<WorkerExecutor>()),
      server_exec_(std::make_unique<WorkerExecutor>()),
      server_tasks_(std::make_unique<TaskSet<bool>>(*server_exec_)) {
  transport_ = std::make_unique<MemoryTransport>(*client_exec_, [this](BiStream s) { spawn(serve_stream(std::move(s))); });
  auto [client, server] = transport_->make_pair();
  spawn(serve_control(std::move(server)));
  control_ = std::make_unique<ControlChannel>(std::move(client), *transport_);
}

FakePeer::~FakePeer() {
  control_.reset();
  // Upload tasks that were aborted are destroyed on the client executor; drain it first.
  client_exec_->shutdown();
  {
    std::lock_guard<std::mutex> l(spawn_mu_);
    server_tasks_.reset();
  }
  server_exec_->shutdown();
}

void FakePeer::spawn(Task<bool> t) {
  std::lock_guard<std::mutex> l(spawn_mu_);
  if (server_tasks_) server_tasks_->spawn(std::move(t));
}

void FakePeer::put_chunk(const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> l(mu_);
  store_.chunks[zembo_core::hash_chunk(data)] = data;
}

void FakePeer::put_object(const std::string& key, const std::vector<uint8_t>& content, int64_t mtime) {
  std::lock_guard<std::mutex> l(mu_);
  store_.put_object(key, content, mtime);
}

std::map<std::string, Manifest> FakePeer::committed() const {
  std::lock_guard<std::mutex> l(mu_);
  return store_.objects;
}

std::optional<std::vector<uint8_t>> FakePeer::object_bytes(const std::string& key) const {
  std::lock_guard<std::mutex> l(mu_);
  return store_.object_bytes(key);
}

std::vector<Message> FakePeer::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<ChunkHash> FakePeer::requested() const {
  std::lock_guard<std::mutex> l(mu_);
  return requested_;
}

bool FakePeer::strike(Fault f) {
  if (fault != f) return false;
  return fault_events_++ >= fault_after;
}

std::vector<ChunkHash> FakePeer::uploaded() const {
  std::lock_guard<std::mutex> l(mu_);
  return uploaded_;
}

int FakePeer::max_concurrent_uploads() const {
  std::lock_guard<std::mutex> l(mu_);
  return max_in_flight_;
}

Task<bool> FakePeer::serve_control(BiStream s) {
  while (true) {
    auto request = co_await recv_message(*s.recv);
    if (!request || !request.value()) co_return true;
    const Message& m = *request.value();
    enum class Cut { None, Finish, InFrame } cut = Cut::None;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(m);
      if (strike(Fault::ControlFinish)) {
        cut = Cut::Finish;
      } else if (strike(Fault::ControlCutInFrame)) {
        cut = Cut::InFrame;
      }
    }
    std::optional<Script> script;
    if (on_control) script = on_control(m);
    if (!script) script = default_answer(m);
    if (cut == Cut::Finish) script = Script{finish()};
    if (cut == Cut::InFrame && !script->empty() && script->front().message) {
      // The length and the first half of the body, then the end of the stream.
      script = Script{raw(half_frame(*script->front().message)), finish()};
    }
    if (!co_await perform(*s.send, std::move(*script))) co_return false;
  }
}

Script FakePeer::default_answer(const Message& request) {
  std::lock_guard<std::mutex> l(mu_);
  const Strike strikes = [this](Fault f) { return strike(f); };
  auto no_such_key = [] { return Script{send(testing::no_such_key())}; };
  if (auto* p = std::get_if<PutManifest>(&request)) return {send(store_.announce(p->manifest, strikes))};
  if (auto* c = std::get_if<CommitManifest>(&request)) return {send(store_.commit(c->key, durability))};
  if (auto* g = std::get_if<GetManifest>(&request)) return {send(store_.manifest(g->key, strikes))};
  if (auto* st = std::get_if<Stat>(&request)) {
    auto it = store_.objects.find(st->key);
    if (it == store_.objects.end()) return no_such_key();
    return {send(StatOk{it->second.size, it->second.mtime, durability})};
  }
  if (auto* d = std::get_if<DeleteManifest>(&request)) {
    if (strike(Fault::DeleteRefused)) return {send(Error{403, "delete refused"})};
    if (store_.objects.erase(d->key) == 0) return no_such_key();
    return {send(Ack{durability})};
  }
  if (auto* li = std::get_if<List>(&request)) {
    if (li->cursor && strike(Fault::ListErrorOnLaterPage)) return {send(Error{503, "page lost"})};
    return {send(store_.list(*li, page_size))};
  }
  if (auto* ml = std::get_if<MakeLink>(&request)) {
    if (store_.objects.count(ml->key) == 0) return no_such_key();
    return {send(LinkOk{"https://share.localhost/" + ml->key, 1000 + static_cast<int64_t>(ml->ttl_secs)})};
  }
  if (auto* sr = std::get_if<SelfRpc>(&request)) return {send(SelfReply{"{\"op\":\"" + sr->op + "\"}"})};
  if (auto* ar = std::get_if<AdminRpc>(&request)) return {send(AdminReply{"{\"op\":\"" + ar->op + "\"}"})};
  return {send(Error{400, "unsupported request"})};
}

Task<bool> FakePeer::serve_stream(BiStream s) {
  // An upload starts with the chunk header's version byte 0; a download with a frame length, which
  // for a ChunkGet is never 0 in its low byte.
  std::array<uint8_t, 1> first{};
  if (!co_await s.recv->read_exact(first)) co_return false;
  if (first[0] == CHUNK_HEADER_VERSION) co_return co_await serve_upload(s, first[0]);
  co_return co_await serve_download(s, first[0]);
}

Task<bool> FakePeer::serve_upload(BiStream& s, uint8_t first) {
  std::array<uint8_t, CHUNK_HEADER_LEN> header{};
  header[0] = first;
  if (!co_await s.recv->read_exact(std::span<uint8_t>(header).subspan(1))) co_return false;
  auto decoded = decode_chunk_header(header);
  if (!decoded) {
    Script refuse{send(Error{400, decoded.error().to_string()}), finish()};
    co_await perform(*s.send, std::move(refuse));
    co_return false;
  }
  const ChunkHash hash = decoded.value().first;
  const uint64_t len = decoded.value().second;
  {
    std::lock_guard<std::mutex> l(mu_);
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  std::vector<uint8_t> data(len);
  bool ok = true;
  if (len > 0) ok = static_cast<bool>(co_await s.recv->read_exact(data));
  std::vector<std::shared_ptr<Completion>> release;
  std::shared_ptr<Completion> gate;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ok) uploaded_.push_back(hash);
    if (ok && ack_barrier > 0) {
      if (++arrived_ >= ack_barrier) {
        release.swap(barrier_waiters_);
      } else {
        gate = std::make_shared<Completion>();
        barrier_waiters_.push_back(gate);
      }
    }
  }
  for (auto& r : release) r->complete();
  if (gate) co_await wait_for(gate);
  Script script;
  if (!ok) {
    script = {finish()};
  } else if (auto hooked = on_chunk_upload ? on_chunk_upload(hash) : std::nullopt) {
    script = std::move(*hooked);
  } else if (!zembo_core::verify_chunk(hash, data)) {
    script = {send(Error{400, "chunk digest mismatch"}), finish()};
  } else {
    std::lock_guard<std::mutex> l(mu_);
    if (strike(Fault::ChunkError)) {
      script = {send(Error{500, "x"}), finish()};
    } else {
      store_.chunks[hash] = std::move(data);
      script = {send(ChunkAck{hash, durability}), finish()};
      if (strike(Fault::ChunkAckOtherDigest)) script = {send(ChunkAck{foreign_digest(), durability}), finish()};
      if (strike(Fault::ChunkFinishNoReply)) script = {finish()};
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    --in_flight_;
  }
  co_return co_await perform(*s.send, std::move(script));
}

Task<bool> FakePeer::serve_download(BiStream& s, uint8_t first) {
  std::array<uint8_t, 4> prefix{first, 0, 0, 0};
  if (!co_await s.recv->read_exact(std::span<uint8_t>(prefix).subspan(1))) co_return false;
  const uint32_t n = uint32_t{prefix[0]} | uint32_t{prefix[1]} << 8 | uint32_t{prefix[2]} << 16 |
                     uint32_t{prefix[3]} << 24;
  if (n > 1024) co_return false;
  std::vector<uint8_t> body(n);
  if (!co_await s.recv->read_exact(body)) co_return false;
  auto m = decode_frame(body);
  if (!m || !std::holds_alternative<ChunkGet>(m.value())) co_return false;
  const ChunkHash hash = std::get<ChunkGet>(m.value()).hash;
  std::optional<std::vector<uint8_t>> stored;
  {
    std::lock_guard<std::mutex> l(mu_);
    requested_.push_back(hash);
    auto it = store_.chunks.find(hash);
    if (it != store_.chunks.end()) stored = it->second;
  }
  Script script;
  if (auto hooked = on_chunk_get ? on_chunk_get(hash, stored ? &*stored : nullptr) : std::nullopt) {
    script = std::move(*hooked);
  } else if (stored) {
    std::lock_guard<std::mutex> l(mu_);
    if (strike(Fault::ChunkStreamEmpty)) {
      script = {finish()};
    } else {
      script = {raw(chunk_answer(hash, std::move(*stored), [this](Fault f) { return strike(f); })), finish()};
    }
  } else {
    script = {finish()};
  }
  co_return co_await perform(*s.send, std::move(script));
}

}  // namespace zembo_proto::testing
