#include "proto/quic/connection.h"

#include "proto/quic/conn_core.h"

namespace zembo_proto::quic {

namespace {
Runtime& rt() { return Runtime::get(); }
}  // namespace

// ------------------------------------------------------------------------------ QuicSendStream

QuicSendStream::QuicSendStream(std::shared_ptr<ConnectionCore> core, int64_t id)
    : core_(std::move(core)), id_(id) {}

QuicSendStream::~QuicSendStream() {
  rt().post([c = core_, id = id_] { c->release_send(id); });
}

Task<StreamResult> QuicSendStream::write_all(std::span<const uint8_t> data) {
  return write_owned(std::vector<uint8_t>(data.begin(), data.end()));
}

Task<StreamResult> QuicSendStream::write_owned(std::vector<uint8_t> data) {
  if (auto failed = settle()) co_return zembo_core::Err{*failed};
  auto buf = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  auto p = std::make_shared<Pending<StreamResult>>();
  // A small write on a stream that is still open is done once posted: the runtime keeps the bytes
  // and sends them in order, and a failure is reported by the next write or finish. The caller goes
  // straight on to read the answer, without waiting for the runtime thread to send first.
  bool eager = !done_ && !core_->is_closed() && buf->size() <= kEagerBytes - eager_bytes_;
  rt().post([c = core_, id = id_, buf, p] { c->start_write(id, buf, false, p); });
  if (eager) {
    eager_bytes_ += buf->size();
    eager_.push_back({p, buf->size()});
    co_return StreamResult();
  }
  co_return co_await wait_value(p);
}

std::optional<StreamError> QuicSendStream::settle() {
  while (!eager_.empty() && eager_.front().done->done()) {
    auto r = eager_.front().done->take();
    eager_bytes_ -= eager_.front().bytes;
    eager_.pop_front();
    if (!r.ok() && !eager_failure_) eager_failure_ = r.error();
  }
  return eager_failure_;
}

Task<StreamResult> QuicSendStream::finish() {
  if (auto failed = settle()) co_return zembo_core::Err{*failed};
  done_ = true;
  auto p = std::make_shared<Pending<StreamResult>>();
  rt().post([c = core_, id = id_, p] { c->start_write(id, nullptr, true, p); });
  co_return co_await wait_value(p);
}

void QuicSendStream::reset(uint64_t code) {
  done_ = true;
  rt().post([c = core_, id = id_, code] { c->reset_stream(id, code); });
}

// ------------------------------------------------------------------------------ QuicRecvStream

QuicRecvStream::QuicRecvStream(std::shared_ptr<ConnectionCore> core, int64_t id)
    : core_(std::move(core)), id_(id), ahead_(std::make_shared<ReadAhead>()) {}

QuicRecvStream::~QuicRecvStream() {
  rt().post([c = core_, id = id_] { c->release_recv(id); });
}

Task<StreamResult> QuicRecvStream::read_exact(std::span<uint8_t> buf) {
  // Bytes that came with the last read first; only what they leave to fill goes to the runtime.
  size_t had = stopped_ ? 0 : ahead_->take(buf);
  if (had == buf.size() && !buf.empty()) co_return StreamResult();
  buf = buf.subspan(had);
  // The runtime writes into buf itself, until this frame ends: a read abandoned mid-way detaches
  // the target on its way out, so buf is never written after its owner may have freed it.
  auto target = std::make_shared<ReadTarget>(buf.data(), buf.size());
  struct Detach {
    std::shared_ptr<ReadTarget> t;
    ~Detach() { t->detach(); }
  } detach{target};
  auto p = std::make_shared<Pending<ReadOutcome>>();
  rt().post([c = core_, id = id_, target, p, ahead = ahead_] { c->start_read(id, target, p, ahead); });
  ReadOutcome out = co_await wait_value(p);
  if (!out.result.ok() && out.result.error().kind == StreamError::Kind::FinishedEarly) {
    co_return zembo_core::Err{StreamError{StreamError::Kind::FinishedEarly, out.result.error().value + had}};
  }
  co_return std::move(out.result);
}

void QuicRecvStream::stop(uint64_t code) {
  stopped_ = true;
  rt().post([c = core_, id = id_, code] { c->stop_stream(id, code); });
}

// --------------------------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

Connection::~Connection() {
  rt().post([c = core_] { c->close_local(0, ""); });
}

Task<zembo_core::Result<BiStream, std::string>> Connection::open_bi() {
  auto core = core_;
  auto p = std::make_shared<Pending<zembo_core::Result<int64_t, std::string>>>();
  rt().post([core, p] { core->start_open(p); });
  auto r = co_await wait_value(p);
  if (!r.ok()) co_return zembo_core::Err{std::move(r).error()};
  int64_t id = r.value();
  co_return BiStream{std::make_unique<QuicSendStream>(core, id), std::make_unique<QuicRecvStream>(core, id)};
}

Task<std::optional<BiStream>> Connection::accept_bi() {
  auto core = core_;
  auto p = std::make_shared<Pending<std::optional<int64_t>>>();
  rt().post([core, p] { core->start_accept(p); });
  auto id = co_await wait_value(p);
  if (!id) co_return std::nullopt;
  co_return BiStream{std::make_unique<QuicSendStream>(core, *id), std::make_unique<QuicRecvStream>(core, *id)};
}

void Connection::close(uint64_t app_error_code, std::string_view reason) {
  rt().post([c = core_, app_error_code, reason = std::string(reason)] { c->close_local(app_error_code, reason); });
}

Executor& Connection::executor() { return rt(); }

bool Connection::is_closed() const { return core_->is_closed(); }
std::string Connection::close_reason() const { return core_->close_text(); }
std::string Connection::peer_close_text() const { return core_->peer_close_text(); }
uint64_t Connection::smoothed_rtt_ns() const { return core_->smoothed_rtt_ns(); }
std::string Connection::tls_description() const { return core_->tls_description(); }
sockaddr_storage Connection::peer_address() const { return core_->remote_address(); }

}  // namespace zembo_proto::quic
